// The file reader, and the whole read of a directory on top of it.
#include <cstring>
#include <new>

#include "lib/fs/fs.h"
#include "lib/fs/zone_walk.h"

namespace {

const kx_fs::walk_prefixes read_prefixes = {
    {
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, "readfile2", nullptr, nullptr},
        {nullptr, "readfile5", "readfile4", nullptr},
        {nullptr, "readfile9", "readfile8", "readfile7"},
    },
    {"readfile1", "readfile3", "readfile6", "readfile10"},
};

// The largest directory taken as sound: far above what any Minix directory holds.
constexpr int32_t max_directory_bytes = 16 * 1024 * 1024;

// Copies the walked zones into the caller's buffer, never past its end.
struct buffer_sink {
  kx_fs::zone_walk* w;
  unsigned char* dst;
  size_t size;
  size_t pos = 0;

  bool operator()(uint32_t zone, uint64_t count, int depth) {
    if (zone == 0) {
      const uint64_t bytes = count * kx_fs::zone_bytes(*w);
      const size_t n = bytes < size - pos ? static_cast<size_t>(bytes) : size - pos;
      std::memset(dst + pos, 0, n);
      pos += n;
      return pos < size;
    }
    for (uint32_t j = 0; j < w->zone_blocks; ++j) {
      if (pos >= size) return false;
      if (size - pos >= 1024) {
        kx_fs::read_block(*w, zone, j, depth, dst + pos);
        pos += 1024;
      } else {
        // The caller's buffer ends inside this block: only the part that fits is copied.
        unsigned char block[1024];
        kx_fs::read_block(*w, zone, j, depth, block);
        std::memcpy(dst + pos, block, size - pos);
        pos = size;
      }
    }
    return pos < size;
  }
};

}  // namespace

void read_file(void* buffer, size_t buffer_size, const minix_inode& inode, const minix_fs& fs) {
  kx_fs::zone_walk w;
  kx_fs::start_walk(w, inode, fs, read_prefixes, "read_file");
  buffer_sink sink{&w, static_cast<unsigned char*>(buffer), buffer_size};
  if (buffer_size == 0) return;
  kx_fs::walk_zones(w, inode, sink);
}

dir_data read_directory(const minix_inode& dir, const minix_fs& fs, const char* prefix) {
  if (dir.i_size < 0 || dir.i_size > max_directory_bytes) report_error(prefix, KX_DAMAGED_DIRECTORY);
  const uint64_t zbytes = static_cast<uint64_t>(zone_blocks(fs)) * 1024;
  const uint64_t size = static_cast<uint64_t>(dir.i_size);
  const size_t whole = static_cast<size_t>((size + zbytes - 1) / zbytes * zbytes);
  dir_data d;
  try {
    d.bytes.assign(whole + sizeof(dir_entry), 0);
  } catch (const std::bad_alloc&) {
    report_error(prefix, KX_NO_MEMORY);
  }
  read_file(d.bytes.data(), whole, dir, fs);
  d.count = static_cast<uint32_t>(size / sizeof(dir_entry));
  return d;
}
