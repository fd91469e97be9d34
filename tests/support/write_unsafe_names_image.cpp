// Writes the floppy of unsafe names (tests/support/unsafe_names.h) to the file named by the
// one argument.
#include "tests/support/unsafe_names.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fx_fs fs = unsafe_names_fs();
  fx_write_file(argv[1], fx_build(fs));
  return 0;
}
