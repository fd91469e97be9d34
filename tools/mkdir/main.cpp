// kxmkdir: makes directories in Minix file systems.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/disk/shown_text.h"
#include "tools/common/write_tool.h"
#include "tools/common/write_volume.h"

namespace {

const write_tool tool{"kxmkdir", "kxmkdir [-p] <[drive][:path]>...", "p"};

const char* const more_options =
    "  -p           makes the missing directories on the way too, and an existing one is no\n"
    "               failure (kxmkdir -p fd0:/ changes nothing: it only rolls back an\n"
    "               interrupted write)\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxmkdir  [-p] [devname:]minixpath ...\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix directory name\n");
}

int make_one(const char* arg, bool parents, const new_inode_meta& meta) {
  std::string device, path;
  if (const int st = writing_location(tool.name, tool.usage_line, arg, device, path)) return st;
  write_place place;
  if (const int st = open_write_place(tool.name, device, path, place)) return st;
  const std::vector<std::string>& names = place.cut.names;
  if (place.ino != 0) return parents ? 0 : finish_change(tool.name, place, KX_FILE_EXISTS);
  if (!parents && place.missing + 1 != names.size()) {
    std::fprintf(stderr, "%s: %s: No such directory\n", tool.name, shown_err(place.shown).c_str());
    print_hint("kxmkdir -p makes the directories on the way too");
    return 1;
  }
  uint32_t parent = place.parent;
  lib_status st = 0;
  for (size_t i = place.missing; i < names.size() && !st; ++i) st = make_directory(place.change, parent, names[i], meta, parent);
  if (st == KX_NAME_TOO_LONG)
    print_hint("names on this file system are at most " + std::to_string(place.wv.vol.name_len) + " characters long");
  return finish_change(tool.name, place, st);
}

}  // namespace

int main(int argc, char** argv) {
  bool given[128] = {};
  const std::vector<const char*> args =
      start_write_tool(tool, {tool.name, print_help, more_options, stdout, false, kx_writing_drives_text}, argc, argv, given);
  const new_inode_meta meta = invoking_meta(0777);
  return each_argument(tool, args, [&](const char* arg) { return make_one(arg, option_given(given, 'p'), meta); });
}
