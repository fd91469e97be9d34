// Shared pieces of the fuzz targets: the library's exits become exceptions, so that one input
// that ends a tool ends only its own run, and disks are served from memory by the fake service.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/disk/disk.h"
#include "tests/support/fake_disk.h"

struct fuzz_exit {
  int status;
};

inline void fuzz_throw_exit(int status) { throw fuzz_exit{status}; }

// Installs the throwing exit handler once.
inline void fuzz_init() {
  static bool done = false;
  if (!done) {
    kx_set_exit_handler(fuzz_throw_exit);
    done = true;
  }
}

// Runs `body` and swallows the library's exits.
template <typename F>
void fuzz_run(F body) {
  try {
    body();
  } catch (const fuzz_exit&) {
  }
}

inline std::vector<uint8_t> fuzz_bytes(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }
