// kxls: lists Minix directories.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/device/volume.h"
#include "lib/disk/shown_text.h"
#include "lib/fs/path.h"
#include "platform/dos_start.h"
#include "platform/std_output.h"
#include "tools/common/report.h"
#include "tools/common/tool_help.h"
#include "tools/ls/complete.h"
#include "tools/ls/format.h"
#include "tools/ls/order.h"
#include "tools/ls/owners.h"
#include "tools/ls/walk.h"

namespace {

const char* const more_options =
    "  -F           also marks symbolic links @, FIFOs | and sockets =\n"
    "  --complete WORD\n"
    "               the locations WORD can grow into, one a line (for the shell's completion)\n"
    "  --complete-escaped WORD\n"
    "               the same with \\\\ for a backslash and \\n for a line end in a name\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "%s\n", "kxls [-acdfilnrstu1FRS] <[drive][:path]> ");
  std::fprintf(out, "'drive' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'path'is a Minix directory name\n");
}

// Applies the letters of one option argument; false at a letter that is not an option.
bool apply_options(const char* letters, uint16_t& flags) {
  for (const char* p = letters; *p; ++p) {
    switch (*p) {
      case 'a':
        flags |= LS_ALL;
        break;
      case 'c':
        flags = static_cast<uint16_t>((flags | LS_SHOW_CTIME | LS_KEY_CTIME) & ~LS_KEY_MTIME);
        break;
      case 'd':
        flags |= LS_DIR_ITSELF;
        break;
      case 'f':
        flags |= LS_UNSORTED;
        break;
      case 'i':
        flags |= LS_INODE;
        break;
      case 'l':
        flags |= LS_LONG;
        break;
      case 'n':
        ls_numeric = true;
        break;
      case 'r':
        ls_reverse = -1;
        break;
      case 's':
        flags |= LS_KBYTES;
        break;
      case 't':
        flags |= LS_BY_TIME | LS_KEY_MTIME;
        break;
      case 'u':
        flags = static_cast<uint16_t>((flags | LS_SHOW_ATIME | LS_KEY_ATIME) & ~LS_KEY_MTIME);
        break;
      case '1':
        flags |= LS_ONE_PER_LINE;
        break;
      case 'F':
        flags |= LS_MARK;
        break;
      case 'R':
        flags |= LS_RECURSIVE;
        break;
      case 'S':
        flags |= LS_BY_SIZE;
        break;
      default:
        std::fprintf(stderr, "Unknown option letter %c\n", *p);
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  tzset();
  // The shell's completion asks what a partly typed location can become.
  if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--complete") == 0) return complete_location(argc == 3 ? argv[2] : "");
  if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--complete-escaped") == 0) {
    return complete_location(argc == 3 ? argv[2] : "", true);
  }
  if (answer_help({"kxls", print_help, more_options, stdout, false}, argc, argv)) return 0;
  load_owner_tables();

  uint16_t flags = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (is_end_of_options(argv[arg])) {
      ++arg;
      break;
    }
    if (!apply_options(argv[arg] + 1, flags)) return 1;
  }

  std::string current_device;
  std::string current_dir;
  current_location(current_device, current_dir);
  if (current_dir.empty() || current_dir.back() != '/') current_dir += '/';
  const bool headers = argc - arg >= 2;

  volume vol;
  bool fs_ready = false;
  std::string named_device;
  int status = 0;
  int i = arg;
  do {
    const char* text = i < argc ? argv[i] : "";
    std::string device;
    std::string path;
    const int r = split_location(text, device, path);
    if (r == LOC_MISSING) {
      std::fprintf(stderr, "Location too long: %s\n", shown_err(text).c_str());
      status = 1;
      continue;
    }
    // The volume open stays open for the locations that name no device.
    const bool no_device = r == LOC_EMPTY || r == LOC_NO_COLON;
    device = device_named_last(r, device, named_device, current_device);
    if (!fs_ready || !no_device) {
      if (kx_status st = open_volume(device, "kxls:readdisk", "kxls", vol); st.failed()) {
        print_failure(st);
        return 1;
      }
      fs_ready = true;
    }
    path = (r == LOC_DEVICE_ONLY || r == LOC_EMPTY) ? current_dir : combine_path(current_dir, path);
    if (path.size() > MAX_PATH_TEXT) {
      std::fprintf(stderr, "Path too long: %s\n", shown_err(path).c_str());
      status = 1;
      continue;
    }
    if (headers) std::printf("\n%s:%s:\n\n", shown_out(device).c_str(), shown_out(path).c_str());
    const int16_t listed = do_ls(path.c_str(), flags, vol);
    if (listed == LS_ENDED) return 1;
    if (listed != 0) status = 1;
  } while (++i < argc);
  return status;
}
