// kxcp: copies one regular file of a Minix file system into a DOS (host) file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/fs/open_file.h"
#include "platform/dos_start.h"

namespace {

const char* const usage_line = "kxcp [-a] <[drive][:path]> <path>";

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

  if (args.size() != 2) usage();
  minix_file file;
  open_regular_file("kxcp", usage_line, args[0], file);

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
  const min2dos_result res = min2dos(translate, *file.inode, file.vol, dos);
  int write_errno = res.write_errno;
  errno = 0;
  if (std::fclose(dos) != 0 && !write_errno) write_errno = errno ? errno : EIO;
  if (write_errno) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", dos_name, std::strerror(write_errno));
    return 1;
  }
  if (res.unreachable) {
    std::fprintf(stderr, "kxcp: %s: %s\n", file.path.c_str(), lib_message(KX_DAMAGED_FILE));
    return 1;
  }
  return 0;
}
