// kxpwd: shows the current Minix device and directory, the value of KXCWD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "platform/dos/dos_start.h"
#include "tools/common/std_output.h"
#include "tools/common/report.h"
#include "tools/common/tool_help.h"

namespace {

const char* const more_options = "";

void print_help(std::FILE* out) {
  print_banner(out, true);
  std::fprintf(out, "%s\n", "kxpwd");
  std::fprintf(out, "Displays current default Minix device and directory\n");
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  if (answer_help({"kxpwd", print_help, more_options, stdout, false}, argc, argv)) return 0;
  const char* location = std::getenv("KXCWD");
  if (!location) {
    std::printf("kxpwd: %s is not set in environment. Default fd0:/ applies.\n", "KXCWD");
    // The default is only the message's: every tool refuses a location without a device.
    print_hint(std::string("no tool takes fd0:/ by itself: ") + no_device_hint);
    return 1;
  }
  std::printf("%s\n", shown_out(location).c_str());
  return 0;
}
