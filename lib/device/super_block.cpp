#include "lib/device/super_block.h"

#include <cstddef>

namespace {

struct known_magic {
  uint16_t magic;
  size_t offset;  // in the superblock
  int version;
  uint16_t name_len;
};
// The magics at byte 16 are looked at first: it is where the two oldest formats keep theirs.
constexpr known_magic known_magics[] = {
    {0x137F, 16, 1, 14}, {0x138F, 16, 1, 30}, {0x2468, 16, 2, 14}, {0x2478, 16, 2, 30}, {0x4D5A, 24, 3, 60},
};

// Two exchanged bytes turn a little-endian magic into a big-endian one. Read in the wrong
// order, such a V1/V2 body has an inode bitmap of 256 blocks or more, where no 16-bit inode
// count can use more than 8; a big-endian disk is believed only with a bitmap that fits.
// (V3 has its block size to tell the orders apart.)
bool plausible_big_endian_bitmap(const super_block& sb) {
  constexpr int max_imap_blocks = (0x10000 + MIN_BLOCK_SIZE * 8 - 1) / (MIN_BLOCK_SIZE * 8);
  return sb.s_imap_blocks >= 0 && sb.s_imap_blocks <= max_imap_blocks;
}

uint16_t read16(const unsigned char* p, bool big_endian) { return big_endian ? get_be16(p) : get_le16(p); }
uint32_t read32(const unsigned char* p, bool big_endian) { return big_endian ? get_be32(p) : get_le32(p); }

}  // namespace

super_block decode_super_block(const unsigned char* s, const fs_variant& variant) {
  const bool be = variant.big_endian;
  super_block sb{};
  if (variant.version == 3) {
    sb.s_ninodes = read32(s + 0, be);
    sb.s_imap_blocks = static_cast<int16_t>(read16(s + 6, be));
    sb.s_zmap_blocks = static_cast<int16_t>(read16(s + 8, be));
    sb.s_firstdatazone = read16(s + 10, be);
    sb.s_log_zone_size = static_cast<int16_t>(read16(s + 12, be));
    sb.s_max_size = read32(s + 16, be);
    sb.s_zones = read32(s + 20, be);
    sb.s_magic = read16(s + 24, be);
    sb.s_blocksize = read16(s + 28, be);
    sb.s_disk_version = s[30];
    return sb;
  }
  sb.s_ninodes = read16(s + 0, be);
  sb.s_nzones = read16(s + 2, be);
  sb.s_imap_blocks = static_cast<int16_t>(read16(s + 4, be));
  sb.s_zmap_blocks = static_cast<int16_t>(read16(s + 6, be));
  sb.s_firstdatazone = read16(s + 8, be);
  sb.s_log_zone_size = static_cast<int16_t>(read16(s + 10, be));
  sb.s_max_size = read32(s + 12, be);
  sb.s_magic = read16(s + 16, be);
  sb.s_zones = read32(s + 20, be);
  return sb;
}

fs_variant minix_variant(const unsigned char* s) {
  for (const known_magic& k : known_magics) {
    if (get_le16(s + k.offset) == k.magic) return {k.version, k.name_len, false};
    if (get_be16(s + k.offset) == k.magic) {
      const fs_variant v{k.version, k.name_len, true};
      return k.version == 3 || plausible_big_endian_bitmap(decode_super_block(s, v)) ? v : fs_variant{};
    }
  }
  return {};
}

uint32_t super_block_size(const super_block& sb, const fs_variant& variant) {
  if (variant.version != 3) return MIN_BLOCK_SIZE;
  const uint32_t b = sb.s_blocksize;
  const bool power_of_two = b != 0 && (b & (b - 1)) == 0;
  return power_of_two && b >= MIN_BLOCK_SIZE && b <= MAX_BLOCK_SIZE ? b : 0;
}
