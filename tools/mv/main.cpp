// kxmv: renames and moves files and directories within one Minix file system; nothing is
// copied, only directory entries change.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "tools/common/write_tool.h"
#include "tools/common/write_volume.h"

namespace {

// Turns two locations into a single rename: both paths are looked up in the same change, the
// target's parent and name are worked out from what already stands there, and rename_entry then
// alters that change. The volume is opened once, from the first location, so the second must be on
// the same device. commit_change comes last, and every failure before it returns without
// committing.
const write_tool tool{"kxmv", "kxmv <[drive][:path]> <[drive][:path]>", ""};

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxmv  [devname:]minixpath [devname:]minixpath\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3; the second\n");
  std::fprintf(out, "location is on the first one's device when it names none\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename; an existing\n");
  std::fprintf(out, "directory as the second receives the first under its own name\n");
}

int fail(const std::string& where, lib_status st) {
  print_change_failure(tool.name, where, st);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool given[128] = {};
  const std::vector<const char*> args =
      start_write_tool(tool, {tool.name, print_help, "", stdout, false, kx_writing_drives_text}, argc, argv, given);
  if (args.size() != 2) write_tool_usage(tool);
  std::string device, path, to_device, to_path;
  if (const int st = writing_location(tool.name, tool.usage_line, args[0], device, path)) return st;
  std::string named, rest;
  // Whether the argument itself names a device decides below if to_device stands or gives way to
  // the first location's device.
  const bool to_names_device = split_location(args[1], named, rest) == LOC_DEVICE_PATH ||
                               split_location(args[1], named, rest) == LOC_DEVICE_ONLY;
  if (const int st = writing_location(tool.name, tool.usage_line, args[1], to_device, to_path)) return st;
  if (!to_names_device) to_device = device;
  if (to_device != device) {
    std::fprintf(stderr, "%s: %s and %s are different devices\n", tool.name, device.c_str(), to_device.c_str());
    print_hint("kxmv renames within one file system: copy with kxcp, then remove with kxrm");
    return 1;
  }
  write_place place;
  if (const int st = open_write_place(tool.name, device, path, place)) return st;
  if (place.ino == 0) return fail(place.shown, KX_NO_SUCH_FILE);
  // An empty list of names is the root, which has no entry to rename. Past this test names.back()
  // is valid for the source.
  if (place.cut.names.empty()) return fail(place.shown, KX_MOVE_INTO_ITSELF);
  component_list to_cut;
  cut_path(to_path, to_cut);
  const std::string to_shown = device + ":" + to_path;
  uint32_t to_ino = 0, to_parent = 0;
  size_t missing = 0;
  if (const lib_status st = change_lookup(place.change, to_cut.names, to_ino, to_parent, missing)) return fail(to_shown, st);
  std::string to_name;
  minix_inode there{};
  if (to_ino != 0) {
    if (const lib_status st = change_read_inode(place.change, to_ino, there)) return fail(to_shown, st);
  }
  // An existing directory receives the source under its last name: /a/f moved to /d becomes f in
  // /d. Otherwise the target's last name is used, provided it exists or is the only one missing:
  // for /d/x/y with only /d there, missing is 1, and 1 + 1 is not 3, so the move is refused.
  if (to_ino != 0 && is_directory(there.i_mode)) {
    to_parent = to_ino;
    to_name = place.cut.names.back();
  } else if (to_ino != 0 || missing + 1 == to_cut.names.size()) {
    to_name = to_cut.names.back();
  } else {
    return fail(to_shown, KX_NO_SUCH_DIRECTORY);
  }
  if (const lib_status st = rename_entry(place.change, place.parent, place.cut.names.back(), to_parent, to_name)) {
    if (st == KX_NAME_TOO_LONG)
      print_hint("names on this file system are at most " + std::to_string(place.wv.vol.name_len) + " characters long");
    return fail(to_shown, st);
  }
  return commit_change(tool.name, place.wv, place.change);
}
