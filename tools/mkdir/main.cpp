// kxmkdir: makes directories in Minix file systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "lib/fs/path.h"
#include "platform/dos/dos_start.h"
#include "tools/common/report.h"
#include "tools/common/std_output.h"
#include "tools/common/tool_help.h"
#include "tools/common/write_volume.h"

namespace {

const char* const tool = "kxmkdir";
const char* const usage_line = "kxmkdir [-p] <[drive][:path]>...";

[[noreturn]] void usage(const std::string& hint = "see kxmkdir --help") {
  std::fprintf(stderr, "%s\n", usage_line);
  print_hint(hint);
  std::exit(1);
}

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
  std::string device, current;
  current_location(device, current);
  std::string arg_device, arg_path;
  const int r = split_location(arg, arg_device, arg_path);
  if (r == LOC_MISSING) {
    std::fprintf(stderr, "%s: Minix path is longer than %zu characters\n", tool, MAX_PATH_TEXT);
    return 1;
  }
  if (r == LOC_EMPTY || r == LOC_DEVICE_ONLY) usage();
  if (r == LOC_DEVICE_PATH) device = arg_device;
  const std::string path = combine_path(current, arg_path);
  if (path.empty() || path[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }
  write_place place;
  if (const int st = open_write_place(tool, device, path, place)) return st;
  const std::string& shown = place.shown;
  const component_list& cut = place.cut;
  uint32_t parent = place.parent;
  const uint32_t ino = place.ino;
  const size_t missing = place.missing;
  if (ino != 0) {
    if (parents) return 0;
    print_change_failure(tool, shown, KX_FILE_EXISTS);
    return 1;
  }
  if (!parents && missing + 1 != cut.names.size()) {
    std::fprintf(stderr, "%s: %s: No such directory\n", tool, shown_err(shown).c_str());
    print_hint("kxmkdir -p makes the directories on the way too");
    return 1;
  }
  for (size_t i = missing; i < cut.names.size(); ++i) {
    uint32_t made = 0;
    if (const lib_status st = make_directory(place.change, parent, cut.names[i], meta, made)) {
      print_change_failure(tool, shown, st);
      if (st == KX_NAME_TOO_LONG)
        print_hint("names on this file system are at most " + std::to_string(place.wv.vol.name_len) + " characters long");
      return 1;
    }
    parent = made;
  }
  return commit_change(tool, place.wv, place.change);
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  for (const disk_notice& n : take_disk_notices()) print_disk_notice(n);
  listen_to_disk_notices(print_disk_notice);
  if (answer_help({tool, print_help, more_options, stdout, false}, argc, argv)) return 0;
  std::vector<const char*> args(argv + 1, argv + argc);
  bool parents = false;
  size_t first = 0;
  while (first < args.size() && args[first][0] == '-') {
    if (is_end_of_options(args[first])) {
      ++first;
      break;
    }
    if (std::strcmp(args[first], "-p") != 0) usage(std::string(args[first]) + " is no option of kxmkdir: see kxmkdir --help");
    parents = true;
    ++first;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  if (args.empty()) usage();
  new_inode_meta meta;
  const mode_t mask = umask(0);
  umask(mask);
  meta.mode = static_cast<uint16_t>(0777 & ~mask);
  meta.uid = static_cast<uint16_t>(getuid());
  meta.gid = static_cast<uint16_t>(getgid());
  meta.atime = meta.mtime = meta.ctime = static_cast<uint32_t>(std::time(nullptr));
  int status = 0;
  for (const char* arg : args) {
    const int st = make_one(arg, parents, meta);
    if (st > status) status = st;
  }
  return status;
}
