// kxcwd: sets the current Minix device and directory, kept as KXCWD in the environment of
// the command shell.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "lib/env/env.h"
#include "lib/fs/path.h"
#include "tools/common/wrong_type.h"
#include "platform/dos/dos_start.h"
#include "tools/common/std_output.h"
#include "tools/common/report.h"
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

// The returned 1 is the exit status, so a caller can report and leave main in one return
// statement. `limit` is the greatest length still accepted, not the first one refused.
int refuse_longer(const char* what, size_t limit) {
  std::fprintf(stderr, "kxcwd: %s longer than %zu characters\n", what, limit);
  return 1;
}

int path_too_long() { return refuse_longer("Minix path", MAX_PATH_TEXT); }

int failed(const kx_status& st) {
  print_failure(st);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  report_disk_notices();
  if (answer_help({"kxcwd", print_help, more_options, stdout, false}, argc, argv)) return 0;
  // The tool has no options; "--" lets a location that begins with "-" follow.
  char** const original_argv = argv;
  // Dropping "--" moves argv on by one, so the location is argv[1] either way and the count test
  // below holds for both forms. "--" alone leaves argc at 1 and gets the usage line.
  if (argc > 1 && is_end_of_options(argv[1])) {
    --argc;
    ++argv;
  }
  std::string device;
  std::string current_path;
  // The current location supplies the defaults: its device stands unless the argument names one,
  // and its path is what the argument's path is combined with.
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
  if (kx_status st = find_volume(device, vol); st.failed()) return failed(st);
  // An empty combined path ends here too, since its first character reads as NUL. This is the one
  // refusal with exit status 2; the others return 1.
  if (combined[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }
  if (kx_status st = load_super_block(vol, "kxcwd:readdisk", "kxcwd"); st.failed()) return failed(st);

  // The root too must be a directory, also when the path names it by slashes alone.
  component_list parts;
  cut_path(combined, parts);
  uint32_t inum = ROOT_INODE;
  inode_ptr found;
  kx_status failure;
  // Only LOOKUP_FOUND breaks out of the switch; the other listed outcomes return, so `found` can
  // be dereferenced after it.
  switch (lookup_path(vol, parts, true, found, inum, failure)) {
    case LOOKUP_FOUND:
      break;
    case LOOKUP_MISSING:
    case LOOKUP_OVER_LIMITS:  // no limits are given
      std::fprintf(stderr, "No such Minix device or directory '%s'\n", shown_err(combined).c_str());
      // argv still equals original_argv only when no "--" was given, so a location put after "--"
      // never gets the hint about options.
      if (argv[1][0] == '-' && argv == original_argv) {
        print_hint(std::string(argv[1]) + " is no option of kxcwd: see kxcwd --help");
      }
      return 1;
    case LOOKUP_LINK_LOOP:
      std::fprintf(stderr, LINK_LOOP_MESSAGE, shown_err(combined).c_str());
      return 1;
    case LOOKUP_PATH_TOO_LONG:
      return path_too_long();
    case LOOKUP_FAILED:
      return failed(failure);
  }
  if (!is_directory(found->i_mode)) {
    std::fprintf(stderr, "Minix file '%s' is not a directory\n", shown_err(combined).c_str());
    print_hint(not_a_directory_hint("kxcwd", combined, found->i_mode));
    return 1;
  }

  // Folding can add a "/".
  std::vector<char> path(combined.c_str(), combined.c_str() + combined.size() + 1);
  // The copy already holds the ending NUL; this spare byte makes room for the added "/".
  // "/usr/ast" takes 9 bytes with its NUL, and "/usr/ast/" needs all 10.
  path.push_back('\0');
  try {
    // Folding works on the text alone and comes after the lookup, so the path was looked up with
    // its dots still in it. The root is left out, being already in its final form.
    if (const char* refusal = combined != "/" ? normalize(path.data(), path.size()) : nullptr) {
      std::printf("%s\n", refusal);
      return 1;
    }
  } catch (const std::bad_alloc&) {
    print_error("kxcwd:normalize:", KX_NO_MEMORY);
    return 1;
  }

  std::string location = device;
  // Testing for empty first keeps back() off an empty string. Device "hda3" and path "/usr/" give
  // "hda3:/usr/", and a device that already ends in a colon gets no second one.
  if (location.empty() || location.back() != ':') location += ':';
  location += path.data();
  // The device, the colon and a "/" from folding have lengthened the text, so a path that passed
  // the earlier check can still be refused here.
  if (location.size() > MAX_PATH_TEXT) return refuse_longer("location", MAX_PATH_TEXT);
  if (kx_status st = set_master_env("KXCWD", location.c_str()); st.failed()) {
    // That no parent environment is found is said on standard output.
    if (st.code == KX_NO_PARENT_ENV) {
      std::printf("%s%s\n", lib_message(st.code), st.detail.c_str());
      return 1;
    }
    return failed(st);
  }
  std::printf("cd to %s\n", shown_out(location).c_str());
  return 0;
}
