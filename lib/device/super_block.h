// The Minix superblock: the magics that tell the formats apart, and the superblock's fields
// decoded into host order, whatever the format and byte order.
#pragma once
#include <cstdint>

#include "platform/byte_order.h"

// What a superblock's magic number says about its file system.
struct fs_variant {
  int version = 0;          // 1, 2 or 3; 0: no Minix magic
  uint16_t name_len = 0;    // longest name in a directory entry: 14, 30 or 60
  bool big_endian = false;  // written by a big-endian machine
};

// The variant named by the magic of the superblock whose first bytes are `s`: 0x137F,
// 0x138F, 0x2468 or 0x2478 at byte 16 or 0x4D5A at byte 24, in either byte order.
fs_variant minix_variant(const unsigned char* s);

// The superblock decoded into host order, whatever the format: V1 and V2 keep 16-bit
// s_ninodes and s_nzones on disk, V3 a 32-bit s_ninodes and no s_nzones.
struct super_block {
  uint32_t s_ninodes;
  uint16_t s_nzones;        // V1's zone count; 0 on V3
  int16_t s_imap_blocks;
  int16_t s_zmap_blocks;
  uint16_t s_firstdatazone;
  int16_t s_log_zone_size;
  uint32_t s_max_size;
  uint16_t s_magic;         // as the disk's own byte order gives it
  uint32_t s_zones;         // the zone count of V2 and V3
  uint16_t s_blocksize;     // V3 only; 0 elsewhere
  uint8_t s_disk_version;   // V3 only
};

// Decodes the superblock bytes `s` as the variant lays them out.
super_block decode_super_block(const unsigned char* s, const fs_variant& variant);

constexpr uint32_t MIN_BLOCK_SIZE = 1024;
constexpr uint32_t MAX_BLOCK_SIZE = 32768;
// The block size of the file system the superblock describes: 1024 on V1 and V2; on V3
// s_blocksize when it is a power of two from 1024 to 32768, else 0.
uint32_t super_block_size(const super_block& sb, const fs_variant& variant);
