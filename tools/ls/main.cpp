// kxls: lists Minix directories.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/device/volume.h"
#include "lib/disk/shown_text.h"
#include "lib/fs/path.h"
#include "platform/dos/dos_start.h"
#include "tools/common/std_output.h"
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

// What each letter sets.
struct option_letter {
  char letter;
  // A plain function pointer is enough because the lambdas capture nothing, which also lets the
  // table be constexpr.
  void (*apply)(ls_options& opt);
};
constexpr option_letter option_letters[] = {
    {'a', [](ls_options& o) { o.all = true; }},
    {'c',
     [](ls_options& o) {
       o.show_ctime = o.key_ctime = true;
       // Letters act in the order typed, so "-tc" ends with key_ctime alone, while "-ct" ends with
       // key_mtime set as well.
       o.key_mtime = false;
     }},
    {'d', [](ls_options& o) { o.dir_itself = true; }},
    {'f', [](ls_options& o) { o.unsorted = true; }},
    {'i', [](ls_options& o) { o.inode = true; }},
    {'l', [](ls_options& o) { o.long_format = true; }},
    {'n', [](ls_options& o) { o.numeric = true; }},
    {'r', [](ls_options& o) { o.reverse = true; }},
    {'s', [](ls_options& o) { o.kbytes = true; }},
    {'t', [](ls_options& o) { o.by_time = o.key_mtime = true; }},
    {'u',
     [](ls_options& o) {
       o.show_atime = o.key_atime = true;
       // Drops only the key an earlier -t set; key_ctime from an earlier -c stays. With both show
       // fields set, print_long takes the access time.
       o.key_mtime = false;
     }},
    {'1', [](ls_options& o) { o.one_per_line = true; }},
    {'F', [](ls_options& o) { o.mark = true; }},
    {'R', [](ls_options& o) { o.recursive = true; }},
    {'S', [](ls_options& o) { o.by_size = true; }},
};

// Applies the letters of one option argument; false at a letter that is not an option.
bool apply_options(const char* letters, ls_options& opt) {
  for (const char* p = letters; *p; ++p) {
    const option_letter* found = nullptr;
    for (const option_letter& o : option_letters) {
      if (o.letter == *p) found = &o;
    }
    if (!found) {
      std::fprintf(stderr, "Unknown option letter %c\n", *p);
      print_hint(std::string("-") + *p + " is no option of kxls: see kxls --help");
      return false;
    }
    found->apply(opt);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  report_disk_notices();
  tzset();
  // The shell's completion asks what a partly typed location can become.
  if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--complete") == 0) return complete_location(argc == 3 ? argv[2] : "");
  if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--complete-escaped") == 0) {
    return complete_location(argc == 3 ? argv[2] : "", true);
  }
  if (answer_help({"kxls", print_help, more_options, stdout, false}, argc, argv)) return 0;
  load_owner_tables();

  ls_options opt;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (is_end_of_options(argv[arg])) {
      ++arg;
      break;
    }
    if (!apply_options(argv[arg] + 1, opt)) return 1;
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
    const int16_t listed = do_ls(path.c_str(), opt, vol);
    if (listed == LS_ENDED) return 1;
    if (listed != 0) status = 1;
  } while (++i < argc);
  return status;
}
