// kxcwd: sets the current Minix device and directory, kept as KXCWD in the environment of
// the command shell.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "lib/env/env.h"
#include "lib/fs/path.h"
#include "lib/fs/wrong_type.h"
#include "platform/dos_start.h"
#include "platform/std_output.h"
#include "tools/common/tool_help.h"
#include "tools/cwd/normalize.h"

namespace {

const char* const more_options = "";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcwd  [devname:]minixpath \n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
}

int refuse_longer(const char* what, size_t limit) {
  std::fprintf(stderr, "kxcwd: %s longer than %zu characters\n", what, limit);
  return 1;
}

int path_too_long() { return refuse_longer("Minix path", MAX_PATH_TEXT); }

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  if (answer_help({"kxcwd", print_help, more_options, stdout, false}, argc, argv)) return 0;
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
  if (split == LOC_MISSING) return refuse_longer("location", max_location_text);
  if (split == LOC_DEVICE_ONLY || split == LOC_DEVICE_PATH) device = arg_device;
  const std::string combined = combine_path(current_path, arg_path);
  if (combined.size() > MAX_PATH_TEXT) return path_too_long();

  // name2parms refuses names of other lengths than 3 and 4, the overlong ones too.
  volume vol;
  open_volume(device, "kxcwd:readdisk", "kxcwd", vol, [&] {
    if (combined[0] != '/') {
      std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
      kx_exit(2);
    }
  });

  // The root too must be a directory, also when the path names it by slashes alone.
  component_list parts;
  cut_path(combined, parts);
  uint32_t inum = ROOT_INODE;
  inode_ptr found;
  switch (lookup_path(vol, parts, true, found, inum)) {
    case LOOKUP_FOUND:
      break;
    case LOOKUP_MISSING:
    case LOOKUP_OVER_LIMITS:  // no limits are given
      std::fprintf(stderr, "No such Minix device or directory '%s'\n", shown_err(combined).c_str());
      return 1;
    case LOOKUP_LINK_LOOP:
      std::fprintf(stderr, LINK_LOOP_MESSAGE, shown_err(combined).c_str());
      return 1;
    case LOOKUP_PATH_TOO_LONG:
      return path_too_long();
  }
  if ((found->i_mode & I_TYPE) != I_DIRECTORY) {
    std::fprintf(stderr, "Minix file '%s' is not a directory\n", shown_err(combined).c_str());
    print_hint(not_a_directory_hint("kxcwd", combined, found->i_mode));
    return 1;
  }

  // Folding can add a "/".
  std::vector<char> path(combined.c_str(), combined.c_str() + combined.size() + 1);
  path.push_back('\0');
  if (combined != "/") normalize(path.data(), path.size());

  std::string location = device;
  if (location.empty() || location.back() != ':') location += ':';
  location += path.data();
  if (location.size() > MAX_PATH_TEXT) return refuse_longer("location", MAX_PATH_TEXT);
  set_master_env("KXCWD", location.c_str());
  std::printf("cd to %s\n", shown_out(location).c_str());
  return 0;
}
