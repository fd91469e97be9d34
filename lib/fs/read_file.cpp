// The file reader, and the whole read of a directory on top of it.
#include <algorithm>
#include <cstring>
#include <new>

#include "lib/fs/fs.h"
#include "lib/fs/zone_walk.h"

namespace {

// The last block of a buffer that ends inside it, one a thread.
thread_local unsigned char partial_block[MAX_BLOCK_SIZE];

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
  if (!kx_fs::start_walk(w, inode, vol, walk_site::read_file)) return w.failure;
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

namespace {

// Counts what the lists name without reading any data: index zones as the walk is about to
// read them, data zones as it meets them.
struct summary_sink {
  zone_summary* out;
  bool before_index(uint32_t zone) {
    met(zone);
    return true;
  }
  bool operator()(uint32_t zone, uint64_t, int) {
    if (zone != 0) met(zone);
    return true;
  }
  void met(uint32_t zone) {
    ++out->zones;
    out->highest = std::max(out->highest, zone);
  }
};

// The index zones one ranged read holds, one per level, each read once however many of the
// blocks asked for it serves.
struct index_path {
  std::unique_ptr<unsigned char[]> bytes[4];
  uint32_t zone[4] = {};
};

}  // namespace

kx_status summarize_zones(const volume& vol, const minix_inode& inode, zone_summary& out) {
  out = zone_summary{};
  kx_fs::zone_walk w;
  if (!kx_fs::start_walk(w, inode, vol, walk_site::read_file)) return w.failure;
  summary_sink sink{&out};
  kx_fs::walk_zones(w, inode, sink);
  const uint64_t size = inode.i_size > 0 ? static_cast<uint64_t>(inode.i_size) : 0;
  out.reach = std::min<uint64_t>(size, w.covered * kx_fs::zone_bytes(w));
  if (w.failure.failed()) return w.failure;
  if (w.repeated) {
    out.damage = KX_REPEATED_ZONE;
  } else if (w.covered < w.needed) {
    out.damage = KX_DAMAGED_FILE;
  }
  return {};
}

kx_status read_file_range(const volume& vol, const minix_inode& inode, uint64_t offset, size_t length, void* buffer,
                          size_t& got) {
  got = 0;
  if (vol.zone_bytes == 0 || vol.zone_bytes > MAX_ZONE_BYTES) return kx_failure("read_file", KX_NOT_MINIX);
  const uint64_t size = inode.i_size > 0 ? static_cast<uint64_t>(inode.i_size) : 0;
  if (offset >= size) return {};
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  unsigned char* dst = static_cast<unsigned char*>(buffer);
  const uint64_t zbytes = vol.zone_bytes;
  const uint64_t entries = vol.index_entries;
  const uint32_t bsize = vol.block_size;
  index_path path;
  while (got < length) {
    const uint64_t pos = offset + got;
    uint64_t k = pos / zbytes;  // the zone's place in the file
    const uint64_t within = pos % zbytes;
    const size_t here = static_cast<size_t>(std::min<uint64_t>(zbytes - within, length - got));
    // Which tree holds zone k, and its place in that tree.
    int height = 0;
    uint32_t z = 0;
    uint64_t span = 1;  // zones listed under one entry of the level being read
    if (k < DIRECT_ZONES) {
      z = inode.i_zone[k];
    } else {
      k -= DIRECT_ZONES;
      for (height = 1; height <= vol.index_levels; ++height, span *= entries) {
        if (k < span * entries) break;
        k -= span * entries;
      }
      if (height > vol.index_levels) return kx_failure("read_file", KX_DAMAGED_FILE);
      z = inode.i_zone[SINGLE_INDIRECT_SLOT - 1 + height];
      for (int level = height; level >= 1 && z != 0; --level) {
        if (!path.bytes[level] || path.zone[level] != z) {
          if (!path.bytes[level]) path.bytes[level].reset(new (std::nothrow) unsigned char[zbytes]);
          if (!path.bytes[level]) return kx_failure("read_file", KX_NO_MEMORY);
          path.zone[level] = 0;
          const lib_status st = read_blocks(vol, uint64_t{z} * vol.zone_blocks, vol.zone_blocks, path.bytes[level].get());
          if (st) {
            return kx_failure(walk_prefix({walk_site::read_file, walk_read::index, static_cast<uint8_t>(height),
                                           static_cast<uint8_t>(level)}),
                              st);
          }
          path.zone[level] = z;
        }
        const unsigned char* e = path.bytes[level].get() + (k / span) % entries * vol.zone_number_bytes;
        z = vol.zone_number_bytes == 4 ? get32(vol, e) : get16(vol, e);
        span /= entries;
      }
    }
    if (z == 0) {
      std::memset(dst + got, 0, here);
      got += here;
      continue;
    }
    // The zone's blocks: whole ones straight into the caller's buffer in one request, a
    // block cut by the range's ends through the block buffer.
    const uint64_t first_block = uint64_t{z} * vol.zone_blocks;
    size_t done = 0;
    while (done < here) {
      const uint64_t at = within + done;
      const uint32_t block = static_cast<uint32_t>(at / bsize);
      const uint32_t skip = static_cast<uint32_t>(at % bsize);
      lib_status st = 0;
      size_t n = 0;
      if (skip == 0 && here - done >= bsize) {
        const uint32_t whole = static_cast<uint32_t>((here - done) / bsize);
        n = size_t{whole} * bsize;
        st = read_blocks(vol, first_block + block, whole, dst + got + done);
      } else {
        n = std::min<size_t>(bsize - skip, here - done);
        st = read_blocks(vol, first_block + block, 1, partial_block);
        if (!st) std::memcpy(dst + got + done, partial_block + skip, n);
      }
      if (st) {
        got += done;
        return kx_failure(walk_prefix({walk_site::read_file, walk_read::data, static_cast<uint8_t>(height), 0}), st);
      }
      done += n;
    }
    got += here;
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
  const bool be = vol->variant.big_endian;
  const auto name = [&](size_t at) { return reinterpret_cast<const char*>(e + at); };
  if (vol->dir_ino_bytes == dir_entry_v3::d_ino.width) {
    return {read_field(e, dir_entry_v3::d_ino, be), name(dir_entry_v3::d_name), vol->name_len};
  }
  return {read_field(e, dir_entry_v1::d_ino, be), name(dir_entry_v1::d_name), vol->name_len};
}

kx_status read_directory(const minix_inode& dir, const volume& vol, const char* prefix, dir_data& d) {
  d = dir_data{};
  d.vol = &vol;
  if (dir.i_size < 0 || dir.i_size > MAX_DIRECTORY_BYTES) return kx_failure(prefix, KX_DAMAGED_DIRECTORY);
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
