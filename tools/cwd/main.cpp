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

// The longest path the tool folds: folding can add a "/", and the buffer holds that and the
// terminator.
constexpr size_t max_path = PATH_BUFFER - 2;

const char* const more_options = "";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcwd  [devname:]minixpath \n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
}

const char* const path_too_long = "Minix path longer than 270 characters";
const char* const too_many_components = "Minix path has more than 128 components";

int refuse(const char* what) {
  std::fprintf(stderr, "kxcwd: %s\n", what);
  return 1;
}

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
  if (split == LOC_MISSING) return refuse("location longer than 1023 characters");
  if (split == LOC_DEVICE_ONLY || split == LOC_DEVICE_PATH) device = arg_device;
  const std::string combined = combine_path(current_path, arg_path);
  if (combined.size() > max_path) return refuse(path_too_long);

  // name2parms refuses names of other lengths than 3 and 4, the overlong ones too.
  component_list parts;
  volume vol;
  open_volume(device, "kxcwd:readdisk", "kxcwd", vol, [&] {
    if (combined[0] != '/') {
      std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
      kx_exit(2);
    }
    if (!cut_path(combined, parts)) kx_exit(refuse(too_many_components));
  });

  char path[PATH_BUFFER];
  std::memcpy(path, combined.c_str(), combined.size() + 1);
  if (combined != "/") {
    if (!parts.names.empty()) {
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
          return refuse(path_too_long);
        case LOOKUP_TOO_MANY_COMPONENTS:
          return refuse(too_many_components);
      }
      if ((found->i_mode & I_TYPE) != I_DIRECTORY) {
        std::fprintf(stderr, "Minix file '%s' is not a directory\n", shown_err(combined).c_str());
        print_hint(not_a_directory_hint("kxcwd", combined, found->i_mode));
        return 1;
      }
    }
    normalize(path, sizeof path);
  }

  std::string location = device;
  if (location.empty() || location.back() != ':') location += ':';
  location += path;
  if (location.size() > MAX_PATH_TEXT) return refuse("location longer than 271 characters");
  set_master_env("KXCWD", location.c_str());
  std::printf("cd to %s\n", shown_out(location).c_str());
  return 0;
}
