#include "lib/device/super_block.h"

#include <cstddef>

#include "lib/device/layouts.h"

namespace {

struct known_magic {
  uint16_t magic;
  field<uint16_t> at;  // in the superblock
  int version;
  uint16_t name_len;
};
// The magics at byte 16 are looked at first: it is where the two oldest formats keep theirs.
constexpr known_magic known_magics[] = {
    {0x137F, super_block_v1::s_magic, 1, 14}, {0x138F, super_block_v1::s_magic, 1, 30},
    {0x2468, super_block_v1::s_magic, 2, 14}, {0x2478, super_block_v1::s_magic, 2, 30},
    {0x4D5A, super_block_v3::s_magic, 3, 60},
};

// Two exchanged bytes turn a little-endian magic into a big-endian one. Read in the wrong
// order, such a V1/V2 body has an inode bitmap of 256 blocks or more, where no 16-bit inode
// count can use more than 8; a big-endian disk is believed only with a bitmap that fits.
// (V3 has its block size to tell the orders apart.)
bool plausible_big_endian_bitmap(const super_block& sb) {
  constexpr int max_imap_blocks = (0x10000 + MIN_BLOCK_SIZE * 8 - 1) / (MIN_BLOCK_SIZE * 8);
  return sb.s_imap_blocks >= 0 && sb.s_imap_blocks <= max_imap_blocks;
}

// The fields that layout L has, in the given byte order.
template <class L>
super_block decode_fields(const unsigned char* s, bool be) {
  super_block sb{};
  sb.s_ninodes = read_field(s, L::s_ninodes, be);
  if constexpr (requires { L::s_nzones; }) sb.s_nzones = read_field(s, L::s_nzones, be);
  sb.s_imap_blocks = static_cast<int16_t>(read_field(s, L::s_imap_blocks, be));
  sb.s_zmap_blocks = static_cast<int16_t>(read_field(s, L::s_zmap_blocks, be));
  sb.s_firstdatazone = read_field(s, L::s_firstdatazone, be);
  sb.s_log_zone_size = static_cast<int16_t>(read_field(s, L::s_log_zone_size, be));
  sb.s_max_size = read_field(s, L::s_max_size, be);
  sb.s_magic = read_field(s, L::s_magic, be);
  sb.s_zones = read_field(s, L::s_zones, be);
  if constexpr (requires { L::s_blocksize; }) sb.s_blocksize = read_field(s, L::s_blocksize, be);
  if constexpr (requires { L::s_disk_version; }) sb.s_disk_version = read_field(s, L::s_disk_version);
  return sb;
}

}  // namespace

super_block decode_super_block(const unsigned char* s, const fs_variant& variant) {
  return variant.version == 3 ? decode_fields<super_block_v3>(s, variant.big_endian)
                              : decode_fields<super_block_v1>(s, variant.big_endian);
}

fs_variant minix_variant(const unsigned char* s) {
  for (const known_magic& k : known_magics) {
    if (read_field(s, k.at) == k.magic) return {k.version, k.name_len, false};
    if (read_be_field(s, k.at) == k.magic) {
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
