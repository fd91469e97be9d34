/*
 * Turns a location argument into a loaded inode, ending the program with a message on stderr when
 * a step fails. The argument is merged with the current location, checked for length and cut into
 * components before the device is set up. Then the superblock is loaded and the lookup walks down
 * from the root inode. The regular-file variant runs the same sequence first and then tests the
 * type and size of the inode it left in the record.
 */
#include "lib/fs/open_file.h"

#include <cstdio>

namespace {

constexpr size_t max_path_text = 271;

[[noreturn]] void path_too_long(const char* tool) {
  std::fprintf(stderr, "%s: Minix path is longer than %zu characters\n", tool, max_path_text);
  kx_exit(1);
}

}  // namespace

bool cut_path(const std::string& path, component_list& out) {
  out.names.clear();
  out.list.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "/" gives no names at all.
    if (end > start) {
      // Tested before the push, so exactly MAX_COMPONENTS names still pass; on false, `list` stays
      // empty, without its null entry.
      if (out.names.size() == static_cast<size_t>(MAX_COMPONENTS)) return false;
      out.names.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  // Pointers are taken only once `names` is complete: growing the vector can move the strings and
  // leave earlier pointers dangling. Changing `names` later has the same effect.
  for (const std::string& n : out.names) out.list.push_back(n.c_str());
  out.list.push_back(nullptr);
  return true;
}

void open_minix_file(const char* tool, const char* usage_line, const char* arg, minix_file& out) {
  std::string device, current_path;
  current_location(device, current_path);
  std::string arg_device, arg_path;
  const int r = split_location(arg, arg_device, arg_path);
  if (r == LOC_MISSING) path_too_long(tool);
  if (r == LOC_EMPTY || r == LOC_DEVICE_ONLY) {
    std::fprintf(stderr, "%s\n", usage_line);
    kx_exit(1);
  }
  // Without a device in the argument, the one from the current location stays in force.
  if (r == LOC_DEVICE_PATH) device = arg_device;
  if (arg_path.size() > max_path_text) path_too_long(tool);
  out.path = combine_path(current_path, arg_path);
  if (out.path.size() > max_path_text) path_too_long(tool);

  // Everything that the fixed buffers of the tool would not hold is refused before the disk
  // is touched.
  if (device.size() > max_device_text) report_error("name2parms", KX_BAD_DEVICE_NAME);
  component_list components;
  if (!cut_path(out.path, components)) {
    std::fprintf(stderr, "%s: Minix path has more than %d components\n", tool, MAX_COMPONENTS);
    kx_exit(1);
  }

  uint16_t drive = 0, part = 0;
  name2parms(drive, part, device.c_str(), out.table);
  init_fs(drive, part, out.table, out.fs);
  if (out.path.empty() || out.path[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    kx_exit(2);
  }

  const std::string read_prefix = std::string(tool) + ":readdisk";
  load_super_block(out.fs, out.sb, read_prefix.c_str(), tool);
  // With a null path, get_inode fetches the inode numbered `inum`, here the root; the later lookup
  // overwrites `inum` only when it reaches the last component.
  uint16_t inum = ROOT_INODE;
  inode_ptr root = get_inode(out.fs, out.sb, inum, nullptr, nullptr);
  if (components.names.empty()) {
    out.inode = std::move(root);
  } else {
    out.inode = get_inode(out.fs, out.sb, inum, root.get(), components.list.data());
    if (!out.inode) {
      std::fprintf(stderr, "Cannot locate Minix file '%s'\n", out.path.c_str());
      kx_exit(1);
    }
  }
  out.inum = inum;
}

void open_regular_file(const char* tool, const char* usage_line, const char* arg, minix_file& out) {
  open_minix_file(tool, usage_line, arg, out);
  if ((out.inode->i_mode & I_TYPE) != I_REGULAR) {
    std::fprintf(stderr, "Minix file '%s' is not a regular file\n", out.path.c_str());
    kx_exit(1);
  }
  // Refused here, before kxcp creates or empties its DOS file.
  if (out.inode->i_size < 0) {
    std::fprintf(stderr, "%s: %s: File is damaged: its size is negative\n", tool, out.path.c_str());
    kx_exit(1);
  }
}
