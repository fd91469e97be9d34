// kxcp: copies one regular file of a Minix file system into a DOS (host) file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/fs/fs.h"
#include "platform/dos_start.h"

namespace {

const char* const usage_line = "kxcp [-a] <[drive][:path]> <path>";
constexpr size_t max_path_text = 271;

[[noreturn]] void usage() {
  std::fprintf(stderr, "%s\n", usage_line);
  kx_exit(1);
}

void print_help() {
  std::printf("kx: tools for reading Minix file systems\n");
  std::printf("Copyright (c) the kx contributors\n");
  std::printf("Version %s\n", "1.01 (January, 1998)");
  std::printf("Usage:   kxcp  [-a] [devname:]minixpath dosfn\n");
  std::printf("'-a' translates LF to CRLF, binary otherwise\n");
  std::printf("'devname' is according to Minix convention, e.g. hda3\n");
  std::printf("'minixpath' is a fully qualified Minix filename\n");
  std::printf("'dosfn' is standard DOS filename\n");
}

[[noreturn]] void path_too_long() {
  std::fprintf(stderr, "kxcp: Minix path is longer than %zu characters\n", max_path_text);
  kx_exit(1);
}

// Cuts the path at "/" into its non-empty components; false when there are more than 128.
bool cut_components(std::string& path, std::vector<char*>& list) {
  list.clear();
  char* p = path.data();
  while (*p) {
    while (*p == '/') *p++ = '\0';
    if (!*p) break;
    if (list.size() == static_cast<size_t>(MAX_COMPONENTS)) return false;
    list.push_back(p);
    while (*p && *p != '/') ++p;
  }
  list.push_back(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  std::vector<const char*> args(argv + 1, argv + argc);
  if (!args.empty() && std::strncmp(args[0], "-?", 2) == 0) {
    print_help();
    return 0;
  }
  uint8_t translate = 0;
  if (!args.empty() && std::strncmp(args[0], "-a", 2) == 0) {
    translate = 1;
    args.erase(args.begin());
  }
  if (!args.empty() && args[0][0] == '-' && args[0][1] != 'a') usage();

  std::string device, current_path;
  current_location(device, current_path);
  if (args.size() != 2) usage();

  std::string arg_device, arg_path;
  const int r = split_location(args[0], arg_device, arg_path);
  if (r == LOC_MISSING) path_too_long();
  if (r == LOC_EMPTY || r == LOC_DEVICE_ONLY) usage();
  if (r == LOC_DEVICE_PATH) device = arg_device;
  if (arg_path.size() > max_path_text) path_too_long();
  std::string path = combine_path(current_path, arg_path);
  if (path.size() > max_path_text) path_too_long();
  const std::string shown = path;  // the combined path, intact, for the messages

  // Everything that the fixed buffers of the tool would not hold is refused before the disk
  // is touched.
  if (device.size() > max_device_text) report_error("name2parms", KX_BAD_DEVICE_NAME);
  std::vector<char*> components;
  std::string cut = path;
  if (!cut_components(cut, components)) {
    std::fprintf(stderr, "kxcp: Minix path has more than %d components\n", MAX_COMPONENTS);
    return 1;
  }

  part_table table;
  uint16_t drive = 0, part = 0;
  name2parms(drive, part, device.c_str(), table);
  minix_fs fs{};
  init_fs(drive, part, table, fs);
  if (path.empty() || path[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }

  super_block sb{};
  load_super_block(fs, sb, "kxcp:readdisk", "kxcp");
  uint16_t inum = ROOT_INODE;
  inode_ptr root = get_inode(fs, sb, inum, nullptr, nullptr);
  inode_ptr file;
  if (components.size() == 1) {
    file = std::move(root);
  } else {
    file = get_inode(fs, sb, inum, root.get(), components.data());
    if (!file) {
      std::fprintf(stderr, "Cannot locate Minix file '%s'\n", shown.c_str());
      return 1;
    }
  }
  if ((file->i_mode & I_TYPE) != I_REGULAR) {
    std::fprintf(stderr, "Minix file '%s' is not a regular file\n", shown.c_str());
    return 1;
  }

  if (file->i_size < 0) {
    std::fprintf(stderr, "kxcp: %s: %s\n", shown.c_str(), "File is damaged: its size is negative");
    return 1;
  }

  // Every check has passed: only now is the DOS file created or emptied.
  const char* dos_name = args[1];
  FILE* dos = std::fopen(dos_name, "wb");
  if (!dos) {
    const int e = errno;
    std::fprintf(stderr, "Cannot open DOS file '%s' due to\n", dos_name);
    std::fprintf(stderr, "%s\n", std::strerror(e));
    return 1;
  }
  static char dos_buffer[1 << 18];
  std::setvbuf(dos, dos_buffer, _IOFBF, sizeof dos_buffer);
  const min2dos_result res = min2dos(translate, *file, fs, dos);
  int write_errno = res.write_errno;
  errno = 0;
  if (std::fclose(dos) != 0 && !write_errno) write_errno = errno ? errno : EIO;
  if (write_errno) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", dos_name, std::strerror(write_errno));
    return 1;
  }
  if (res.unreachable) {
    std::fprintf(stderr, "kxcp: %s: %s\n", shown.c_str(), lib_message(KX_DAMAGED_FILE));
    return 1;
  }
  return 0;
}
