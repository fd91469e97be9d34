// kxrmdir: removes empty directories from Minix file systems.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/disk/shown_text.h"
#include "tools/common/write_tool.h"
#include "tools/common/write_volume.h"

namespace {

// Each argument is handled alone: remove_one opens its volume, takes the last name out of its
// parent directory through remove_directory, and passes the status to finish_change.
const write_tool tool{"kxrmdir", "kxrmdir <[drive][:path]>...", ""};

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxrmdir  [devname:]minixpath ...\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix directory name\n");
}

int remove_one(const char* arg) {
  std::string device, path;
  if (const int st = writing_location(tool.name, tool.usage_line, arg, device, path)) return st;
  write_place place;
  if (const int st = open_write_place(tool.name, device, path, place)) return st;
  // A missing path becomes a status instead of an early return, so it skips the removal and is
  // dealt with by finish_change.
  lib_status st = place.ino == 0 ? KX_NO_SUCH_FILE : 0;
  if (!st && place.cut.names.empty()) {
    std::fprintf(stderr, "%s: %s: the root directory is not removed\n", tool.name, shown_err(place.shown).c_str());
    return 1;
  }
  // Neither the type nor the emptiness of the target is tested here: the status of
  // remove_directory is the only answer. The root test above keeps back() off an empty list.
  if (!st) st = remove_directory(place.change, place.parent, place.cut.names.back());
  return finish_change(tool.name, place, st);
}

}  // namespace

int main(int argc, char** argv) {
  bool given[128] = {};
  const std::vector<const char*> args =
      start_write_tool(tool, {tool.name, print_help, "", stdout, false, kx_writing_drives_text}, argc, argv, given);
  return each_argument(tool, args, remove_one);
}
