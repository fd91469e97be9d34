// kxpwd: shows the current Minix device and directory, the value of KXCWD.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos_start.h"
#include "platform/std_output.h"

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  if (argc > 1 && std::strncmp(argv[1], "-?", 2) == 0) {
    std::printf("kx: tools for reading Minix file systems\n");
    std::printf("Version %s\n", "1.01 (January, 1998)");
    std::printf("%s\n", "kxpwd");
    std::printf("Displays current default Minix device and directory\n");
    return 0;
  }
  const char* location = std::getenv("KXCWD");
  if (!location) {
    std::printf("kxpwd: %s is not set in environment. Default fd0:/ applies.\n", "KXCWD");
    return 1;
  }
  std::printf("%s\n", location);
  return 0;
}
