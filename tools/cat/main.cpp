// kxcat: writes regular files of Minix file systems to standard output, one after another.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "tools/common/file_sink.h"
#include "tools/common/open_file.h"
#include "tools/common/report.h"
#include "platform/dos/dos_start.h"
#include "tools/common/std_output.h"
#include "tools/common/tool_help.h"

namespace {

const char* const usage_line = "kxcat [-a] <[drive][:path]>";

[[noreturn]] void usage(const std::string& hint = "see kxcat --help") {
  std::fprintf(stderr, "%s\n", usage_line);
  print_hint(hint);
  std::exit(1);
}

const char* const more_options =
    "  kxcat [-a] [--] [devname:]minixpath ...\n"
    "               several files are written one after another; a path without a device\n"
    "               is read on the device named last\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcat  [-a] [devname:]minixpath \n");
  std::fprintf(out, "'-a' translates LF to CRLF, binary otherwise\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
}

// A failure's status joined to those before it: 2 (a path that is not absolute) only while
// no other failure has happened.
int worse(int status, int failed) { return failed == 2 && status != 1 ? 2 : 1; }

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  report_disk_notices();
  // A large buffer, set before anything is written: the blocks reach the system in few
  // writes. Nothing is translated on the way beyond what -a asks.
  static char out_buffer[1 << 18];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (answer_help({"kxcat", print_help, more_options, stdout, false}, argc, argv)) return 0;
  std::vector<const char*> args(argv + 1, argv + argc);
  uint8_t translate = 0;
  if (!args.empty() && std::strncmp(args[0], "-a", 2) == 0) {
    translate = 1;
    args.erase(args.begin());
  }
  // A lone file may begin with "-a" (it always could); before several files only "--" may.
  if (!args.empty() && is_end_of_options(args[0])) {
    args.erase(args.begin());
  } else if (!args.empty() && args[0][0] == '-' && (args[0][1] != 'a' || args.size() > 1)) {
    usage(std::string(args[0]) + " is no option of kxcat: see kxcat --help");
  }
  if (args.empty()) usage();
  // A mistyped argument stops the run before anything is written.
  for (const char* arg : args) {
    std::string device, path;
    const int r = split_location(arg, device, path);
    if (r == LOC_EMPTY || r == LOC_DEVICE_ONLY) usage();
  }

  // Every file is written in turn; one that fails is reported and the rest follow. A path
  // without a device is taken on the device named last, as kxls takes its locations.
  int status = 0;
  std::string named_device;
  for (const char* arg : args) {
    std::string location = arg;
    std::string device, path;
    const int r = split_location(arg, device, path);
    const std::string on = device_named_last(r, device, named_device, "");
    if (r == LOC_NO_COLON && !on.empty()) location = on + ":" + arg;

    minix_file file;
    min2dos_result res{};
    int failed = open_regular_file("kxcat", usage_line, location.c_str(), file);
    if (!failed) {
      res = min2dos(translate, *file.inode, file.vol, stdout);
      if (res.failure.failed()) {
        print_failure(res.failure);
        failed = 1;
      }
    }
    // Each file reaches standard output before the next one's messages reach standard error.
    int write_errno = res.write_errno;
    errno = 0;
    if (std::fflush(stdout) != 0 && !write_errno) write_errno = errno ? errno : EIO;
    if (write_errno) {
      report_output_failure(write_errno);
      return 1;
    }
    if (failed) {
      status = worse(status, failed);
    } else if (res.damage) {
      std::fprintf(stderr, "kxcat: %s: %s\n", shown_err(file.path).c_str(), lib_message(res.damage));
      status = 1;
    }
  }
  return status;
}
