// Writes the image of bench/extract.sh: a fixed disk whose first primary (hd1, from sector
// 2048) holds a Minix V2 file system with /f40 (40 MiB) and /f4 (4 MiB) of pseudo-random
// bytes, and the host copies of both files beside it.
//
// Usage: extract_image DIRECTORY
// Prints shell assignments: f40_offset (byte offset in the image of the first data zone of
// /f40) and the sizes of the two files.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/fixture.h"

namespace {

std::string random_bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extract_image DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  constexpr size_t mib = 1024 * 1024;
  const std::string f40 = random_bytes(40 * mib, 0x9E3779B97F4A7C15ull);
  const std::string f4 = random_bytes(4 * mib, 0xD1B54A32D192ED03ull);

  const uint32_t blocks = 46 * 1024;  // 46 MiB: both files and their index zones
  fx_fs fs = fx_new_fs(2, blocks, 64);
  const uint16_t ino40 = fx_file(fs, 1, "f40", f40);
  fx_file(fs, 1, "f4", f4);
  const fx_bytes image = fx_build(fs);

  constexpr uint32_t start = 2048;
  const uint32_t sectors = blocks * 2;
  fx_bytes disk = fx_new_disk(start + sectors + 4 * 63 * 16, {{0x81, start, sectors}});
  fx_place(disk, start, image);
  fx_write_file(dir + "/disk.img", disk);
  fx_write_text(dir + "/f40.host", f40);
  fx_write_text(dir + "/f4.host", f4);

  const uint64_t offset = static_cast<uint64_t>(start) * 512 + static_cast<uint64_t>(fx_at(fs, ino40).zones[0]) * 1024;
  std::printf("f40_offset=%llu\nf40_size=%zu\nf4_size=%zu\n", static_cast<unsigned long long>(offset), f40.size(),
              f4.size());
  return 0;
}
