#include <algorithm>
#include <new>
#include <vector>

#include "lib/fs/fs.h"

namespace {

// Blocks of a bitmap read at a time: a large disk's zone map runs to megabytes.
constexpr uint32_t bitmap_blocks_at_a_time = 64;

// Zero bits among the first `bits` of a bitmap of `blocks` blocks from `first`, bit i in byte
// i / 8 at i % 8, whichever the machine's byte order, as Linux's driver reads them.
lib_status zero_bits(const volume& vol, uint32_t first, int16_t blocks, uint64_t bits, uint32_t& out,
                     bool& short_map) {
  out = 0;
  const uint64_t block_bits = uint64_t{vol.block_size} * 8;
  if (blocks <= 0 || bits > static_cast<uint64_t>(blocks) * block_bits) {
    short_map = true;
    return 0;
  }
  const uint32_t needed = static_cast<uint32_t>((bits + block_bits - 1) / block_bits);
  std::vector<unsigned char> map;
  try {
    map.resize(size_t{std::min(needed, bitmap_blocks_at_a_time)} * vol.block_size);
  } catch (const std::bad_alloc&) {
    return KX_NO_MEMORY;
  }
  uint64_t set = 0;
  for (uint32_t done = 0; done < needed;) {
    const uint32_t count = std::min(needed - done, bitmap_blocks_at_a_time);
    if (const lib_status st = read_blocks(vol, first + done, count, map.data())) return st;
    const uint64_t from = uint64_t{done} * block_bits;
    const uint64_t upto = std::min(bits, from + uint64_t{count} * block_bits);
    uint64_t b = from;
    for (; b + 8 <= upto; b += 8) set += static_cast<uint64_t>(__builtin_popcount(map[(b - from) / 8]));
    for (; b < upto; ++b) set += (map[(b - from) / 8] >> (b % 8)) & 1;
    done += count;
  }
  // Bit 0 stands for no inode or zone and is always set.
  out = static_cast<uint32_t>(bits - set);
  return 0;
}

}  // namespace

lib_status count_free(const volume& vol, free_counts& out) {
  out = {};
  const super_block& sb = vol.sb;
  const uint32_t zones = vol.variant.version == 1 ? sb.s_nzones : sb.s_zones;
  if (zones < sb.s_firstdatazone) return 0;
  bool short_map = false;
  if (const lib_status st =
          zero_bits(vol, FIRST_BITMAP_BLOCK, sb.s_imap_blocks, uint64_t{sb.s_ninodes} + 1, out.inodes, short_map))
    return st;
  const uint32_t zmap = FIRST_BITMAP_BLOCK + static_cast<uint32_t>(sb.s_imap_blocks);
  if (const lib_status st =
          zero_bits(vol, zmap, sb.s_zmap_blocks, uint64_t{zones} - sb.s_firstdatazone + 1, out.zones, short_map))
    return st;
  out.counted = !short_map;
  if (short_map) out.inodes = out.zones = 0;
  return 0;
}
