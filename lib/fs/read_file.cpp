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

// The last block of a buffer that ends inside it.
unsigned char partial_block[MAX_BLOCK_SIZE];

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
    const size_t block_size = w->vol->block_size;
    for (uint32_t j = 0; j < w->zone_blocks; ++j) {
      if (pos >= size) return false;
      if (size - pos >= block_size) {
        if (!kx_fs::read_block(*w, zone, j, depth, dst + pos)) return false;
        pos += block_size;
      } else {
        // The caller's buffer ends inside this block: only the part that fits is copied.
        if (!kx_fs::read_block(*w, zone, j, depth, partial_block)) return false;
        std::memcpy(dst + pos, partial_block, size - pos);
        pos = size;
      }
    }
    return pos < size;
  }
};

}  // namespace

kx_status read_file(void* buffer, size_t buffer_size, const minix_inode& inode, const volume& vol, size_t& got,
                    bool* repeated) {
  got = 0;
  if (repeated) *repeated = false;
  kx_fs::zone_walk w;
  if (!kx_fs::start_walk(w, inode, vol, read_prefixes, "read_file")) return w.failure;
  buffer_sink sink{&w, static_cast<unsigned char*>(buffer), buffer_size};
  if (buffer_size == 0) return {};
  kx_fs::walk_zones(w, inode, sink);
  got = sink.pos;
  if (w.failure.failed()) return w.failure;
  if (w.repeated) {
    if (!repeated) return kx_failure("read_file", KX_REPEATED_ZONE);
    *repeated = true;
  }
  return {};
}

std::string_view dir_slot::name() const {
  size_t n = 0;
  while (n < name_len && d_name[n]) ++n;
  return std::string_view(d_name, n);
}

dir_slot dir_data::entry(uint32_t i) const {
  const unsigned char* e = bytes.data() + static_cast<size_t>(i) * vol->dir_entry_size;
  const uint32_t ino = vol->dir_ino_bytes == 4 ? get32(*vol, e) : get16(*vol, e);
  return {ino, reinterpret_cast<const char*>(e + vol->dir_ino_bytes), vol->name_len};
}

kx_status read_directory(const minix_inode& dir, const volume& vol, const char* prefix, dir_data& d) {
  d = dir_data{};
  d.vol = &vol;
  if (dir.i_size < 0 || dir.i_size > max_directory_bytes) return kx_failure(prefix, KX_DAMAGED_DIRECTORY);
  const uint64_t zbytes = vol.zone_bytes;
  const uint64_t size = static_cast<uint64_t>(dir.i_size);
  const size_t whole = zbytes == 0 ? 0 : static_cast<size_t>((size + zbytes - 1) / zbytes * zbytes);
  try {
    d.bytes.resize(whole + vol.dir_entry_size);
  } catch (const std::bad_alloc&) {
    return kx_failure(prefix, KX_NO_MEMORY);
  }
  // Only what the read leaves unwritten is zero-filled: the spare entry, and whatever zones
  // a damaged inode's lists do not reach.
  bool repeated = false;
  size_t got = 0;
  kx_status st = read_file(d.bytes.data(), whole, dir, vol, got, &repeated);
  if (!st.failed() && repeated) st = kx_failure(prefix, KX_REPEATED_ZONE);
  if (st.failed()) {
    d.bytes.clear();
    return st;
  }
  std::memset(d.bytes.data() + got, 0, d.bytes.size() - got);
  d.count = static_cast<uint32_t>(size / vol.dir_entry_size);
  return {};
}
