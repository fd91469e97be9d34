// kxcp: copies one regular file of a Minix file system into a DOS (host) file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/fs/open_file.h"
#include "platform/dos_start.h"
#include "platform/host_file.h"
#include "platform/std_output.h"
#include "tools/common/tool_help.h"

namespace {

const char* const usage_line = "kxcp [-a] <[drive][:path]> <path>";

[[noreturn]] void usage() {
  std::fprintf(stderr, "%s\n", usage_line);
  kx_exit(1);
}

host_target target;
const char* target_name = "";

// Every failure after the DOS file was opened ends here, also the library's reports: a
// replaced file is left as it was, and the user is told so.
[[noreturn]] void abandon_target(int status) {
  const bool direct = target.direct;
  host_target_abandon(target);
  if (!direct) std::fprintf(stderr, "Nothing was written to DOS file '%s'\n", target_name);
  std::exit(status);
}

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcp  [-a] [devname:]minixpath dosfn\n");
  std::fprintf(out, "'-a' translates LF to CRLF, binary otherwise\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
  std::fprintf(out, "'dosfn' is standard DOS filename\n");
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  std::vector<const char*> args(argv + 1, argv + argc);
  if (answer_help({"kxcp", print_help, stdout, false}, argc, argv)) return 0;
  uint8_t translate = 0;
  if (!args.empty() && std::strncmp(args[0], "-a", 2) == 0) {
    translate = 1;
    args.erase(args.begin());
  }
  if (!args.empty() && is_end_of_options(args[0])) {
    args.erase(args.begin());
  } else if (!args.empty() && args[0][0] == '-' && args[0][1] != 'a') {
    usage();
  }

  if (args.size() != 2) usage();
  minix_file file;
  open_regular_file("kxcp", usage_line, args[0], file);

  // Every check has passed: only now is the DOS file opened. A regular file gets a new file
  // that replaces it once the copy is whole, so a failed copy leaves it as it was.
  const char* dos_name = args[1];
  target_name = dos_name;
  const int open_status = host_target_open(dos_name, target);
  if (open_status) {
    std::fprintf(stderr, "Cannot open DOS file '%s' due to\n", dos_name);
    std::fprintf(stderr, "%s\n", host_target_reason(open_status, target).c_str());
    return 1;
  }
  kx_set_exit_handler(abandon_target);
  static char dos_buffer[1 << 18];
  std::setvbuf(target.stream, dos_buffer, _IOFBF, sizeof dos_buffer);
  const min2dos_result res = min2dos(translate, *file.inode, file.vol, target.stream);
  if (res.write_errno) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", dos_name, std::strerror(res.write_errno));
    abandon_target(1);
  }
  if (res.unreachable) {
    std::fprintf(stderr, "kxcp: %s: %s\n", file.path.c_str(), lib_message(KX_DAMAGED_FILE));
    abandon_target(1);
  }
  kx_set_exit_handler(nullptr);
  if (const int err = host_target_commit(target)) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", dos_name, std::strerror(err));
    if (!target.direct) std::fprintf(stderr, "Nothing was written to DOS file '%s'\n", dos_name);
    return 1;
  }
  return 0;
}
