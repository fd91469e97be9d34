// kxrm: removes files, and with -r directories with everything below them, from Minix file
// systems.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/disk/shown_text.h"
#include "tools/common/write_tool.h"
#include "tools/common/write_volume.h"

namespace {

// Each argument is resolved, opened and finished on its own by remove_one, which refuses the root,
// and a directory without -r. A file goes through remove_file, a directory through remove_tree,
// which empties it from the bottom up. Both work on the change held in the argument's write_place,
// and their status goes to finish_change.
const write_tool tool{"kxrm", "kxrm [-r] [-f] <[drive][:path]>...", "rf"};

const char* const more_options =
    "  -r           removes directories with everything below them\n"
    "  -f           a file that is not there is no failure\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxrm  [-r] [-f] [devname:]minixpath ...\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
}

// Removes the children first, calling itself for each directory among them, and the directory's
// own entry last, when nothing listed is left in it. The names are collected before the loop
// because the loop takes entries out of the directory being listed. The first failure ends the
// whole descent and is handed up unchanged.
lib_status remove_tree(fs_change& change, uint32_t parent, const std::string& name, uint32_t ino) {
  std::vector<std::string> names;
  if (const lib_status st = list_names(change, ino, names)) return st;
  for (const std::string& n : names) {
    minix_inode dir{};
    uint32_t child = 0;
    // Read anew for each name, since removing the previous one may have changed this directory's
    // inode.
    if (const lib_status st = change_read_inode(change, ino, dir)) return st;
    if (const lib_status st = change_find_entry(change, dir, n, child)) return st;
    minix_inode node{};
    if (const lib_status st = change_read_inode(change, child, node)) return st;
    const lib_status st = is_directory(node.i_mode) ? remove_tree(change, ino, n, child) : remove_file(change, ino, n);
    if (st) return st;
  }
  return remove_directory(change, parent, name);
}

int remove_one(const char* arg, bool recursive, bool force) {
  std::string device, path;
  if (const int st = writing_location(tool.name, tool.usage_line, arg, device, path)) return st;
  write_place place;
  if (const int st = open_write_place(tool.name, device, path, place)) return st;
  if (place.ino == 0) {
    // Only a missing path is forgiven by -f; a bad location or a volume that does not open has
    // already returned its failure.
    if (force) return 0;
    print_change_failure(tool.name, place.shown, KX_NO_SUCH_FILE);
    return 1;
  }
  if (place.cut.names.empty()) {
    std::fprintf(stderr, "%s: %s: the root directory is not removed\n", tool.name, shown_err(place.shown).c_str());
    return 1;
  }
  minix_inode node{};
  lib_status st = change_read_inode(place.change, place.ino, node);
  // Valid only after the root was turned away above, as its list of names is empty.
  const std::string& name = place.cut.names.back();
  if (!st && is_directory(node.i_mode) && !recursive) {
    print_change_failure(tool.name, place.shown, KX_IS_A_DIRECTORY);
    print_hint("kxrm -r removes a directory with everything below it; kxrmdir an empty one");
    return 1;
  }
  // A failed inode read skips the removal and reaches finish_change as it is.
  if (!st) {
    st = is_directory(node.i_mode) ? remove_tree(place.change, place.parent, name, place.ino)
                                   : remove_file(place.change, place.parent, name);
  }
  return finish_change(tool.name, place, st);
}

}  // namespace

int main(int argc, char** argv) {
  bool given[128] = {};
  const std::vector<const char*> args =
      start_write_tool(tool, {tool.name, print_help, more_options, stdout, false, kx_writing_drives_text}, argc, argv, given);
  return each_argument(tool, args, [&](const char* arg) { return remove_one(arg, option_given(given, 'r'), option_given(given, 'f')); });
}
