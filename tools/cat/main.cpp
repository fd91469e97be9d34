// kxcat: writes one regular file of a Minix file system to standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/fs/open_file.h"
#include "platform/dos_start.h"
#include "platform/std_output.h"

namespace {

const char* const usage_line = "kxcat [-a] <[drive][:path]>";

[[noreturn]] void usage() {
  std::fprintf(stderr, "%s\n", usage_line);
  kx_exit(1);
}

void print_help() {
  std::printf("kx: tools for reading Minix file systems\n");
  std::printf("Copyright (c) the kx contributors\n");
  std::printf("Version %s\n", "1.01 (January, 1998)");
  std::printf("Usage:   kxcat  [-a] [devname:]minixpath \n");
  std::printf("'-a' translates LF to CRLF, binary otherwise\n");
  std::printf("'devname' is according to Minix convention, e.g. hda3\n");
  std::printf("'minixpath' is a fully qualified Minix filename\n");
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  // A large buffer, set before anything is written: the blocks reach the system in few
  // writes. Nothing is translated on the way beyond what -a asks.
  static char out_buffer[1 << 18];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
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

  if (args.size() != 1) usage();
  minix_file file;
  open_regular_file("kxcat", usage_line, args[0], file);

  const min2dos_result res = min2dos(translate, *file.inode, file.vol, stdout);
  int write_errno = res.write_errno;
  errno = 0;
  if (std::fflush(stdout) != 0 && !write_errno) write_errno = errno ? errno : EIO;
  if (write_errno) {
    report_output_failure(write_errno);
    return 1;
  }
  if (res.unreachable) {
    std::fprintf(stderr, "kxcat: %s: %s\n", file.path.c_str(), lib_message(KX_DAMAGED_FILE));
    return 1;
  }
  return 0;
}
