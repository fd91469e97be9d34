// kxcwd: sets the current Minix device and directory, kept as KXCWD in the environment of
// the command shell.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/env/env.h"
#include "lib/fs/open_file.h"
#include "platform/dos_start.h"
#include "tools/common/tool_help.h"
#include "tools/cwd/normalize.h"

namespace {

// The longest paths and locations the tool keeps: folding a path can add a "/", and the
// buffer holds that and the terminator.
constexpr size_t max_path = 270;
constexpr size_t max_location = 271;
constexpr size_t path_buffer = 272;

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcwd  [devname:]minixpath \n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
}

int refuse(const char* what) {
  std::fprintf(stderr, "kxcwd: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  if (answer_help({"kxcwd", print_help, stdout, false}, argc, argv)) return 0;
  // The tool has no options; "--" lets a location that begins with "-" follow.
  if (argc > 1 && is_end_of_options(argv[1])) {
    --argc;
    ++argv;
  }
  std::string device;
  std::string current_path;
  current_location(device, current_path);
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "%s\n", "kxcwd <[drive:][path]>");
    return 1;
  }

  std::string arg_device;
  std::string arg_path;
  const int split = split_location(argv[1], arg_device, arg_path);
  if (split == LOC_MISSING) return refuse("location longer than 1023 characters");
  if (split == LOC_DEVICE_ONLY || split == LOC_DEVICE_PATH) device = arg_device;
  const std::string combined = combine_path(current_path, arg_path);
  if (combined.size() > max_path) return refuse("Minix path longer than 270 characters");

  // name2parms refuses names of other lengths than 3 and 4, the overlong ones too.
  part_table table;
  uint16_t drive = 0;
  uint16_t part_index = 0;
  name2parms(drive, part_index, device.c_str(), table);
  minix_fs fs{};
  init_fs(drive, part_index, table, fs);

  if (combined[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }
  component_list parts;
  if (!cut_path(combined, parts)) return refuse("Minix path has more than 128 components");

  super_block sb{};
  load_super_block(fs, sb, "kxcwd:readdisk", "kxcwd");

  char path[path_buffer];
  std::memcpy(path, combined.c_str(), combined.size() + 1);
  if (combined != "/") {
    if (!parts.names.empty()) {
      uint16_t inum = ROOT_INODE;
      const inode_ptr root = get_inode(fs, sb, inum, nullptr, nullptr);
      const inode_ptr found = get_inode(fs, sb, inum, root.get(), parts.list.data());
      if (!found) {
        std::fprintf(stderr, "No such Minix device or directory '%s'\n", combined.c_str());
        return 1;
      }
      if ((found->i_mode & I_TYPE) != I_DIRECTORY) {
        std::fprintf(stderr, "Minix file '%s' is not a directory\n", combined.c_str());
        return 1;
      }
    }
    normalize(path, sizeof path);
  }

  std::string location = device;
  if (location.empty() || location.back() != ':') location += ':';
  location += path;
  if (location.size() > max_location) return refuse("location longer than 271 characters");
  set_master_env("KXCWD", location.c_str());
  std::printf("cd to %s\n", location.c_str());
  return 0;
}
