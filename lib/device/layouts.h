// The on-disk records of the Minix file systems and of the PC partition table, each laid out
// here once: the offset and width of every field kx reads. The readers of the records take
// the byte order from the file system (a partition table is always little-endian).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// The superblock of V1 and V2 (its s_state, at 18, is not read).
struct super_block_v1 {
  static constexpr field<uint16_t> s_ninodes{0}, s_nzones{2}, s_imap_blocks{4}, s_zmap_blocks{6}, s_firstdatazone{8},
      s_log_zone_size{10};
  static constexpr field<uint32_t> s_max_size{12};
  static constexpr field<uint16_t> s_magic{16};
  static constexpr field<uint32_t> s_zones{20};
};

// The superblock of V3: a 32-bit inode count, no 16-bit zone count.
struct super_block_v3 {
  static constexpr field<uint32_t> s_ninodes{0};
  static constexpr field<uint16_t> s_imap_blocks{6}, s_zmap_blocks{8}, s_firstdatazone{10}, s_log_zone_size{12};
  static constexpr field<uint32_t> s_max_size{16}, s_zones{20};
  static constexpr field<uint16_t> s_magic{24};
  static constexpr field<uint16_t> s_blocksize{28};
  static constexpr field<uint8_t> s_disk_version{30};
};

// The blocks before a file system's bitmaps: the boot block and the superblock.
constexpr uint32_t FIRST_BITMAP_BLOCK = 2;

// The 32-byte V1 inode.
struct inode_v1 {
  static constexpr uint32_t bytes = 32;
  static constexpr field<uint16_t> i_mode{0}, i_uid{2};
  static constexpr field<uint32_t> i_size{4}, i_mtime{8};
  static constexpr field<uint8_t> i_gid{12}, i_nlinks{13};
  static constexpr field<uint16_t> i_zone{14};  // the first of zone_slots
  static constexpr int zone_slots = 9;
};

// The 64-byte inode of V2 and V3.
struct inode_v2 {
  static constexpr uint32_t bytes = 64;
  static constexpr field<uint16_t> i_mode{0}, i_nlinks{2}, i_uid{4}, i_gid{6};
  static constexpr field<uint32_t> i_size{8}, i_atime{12}, i_mtime{16}, i_ctime{20};
  static constexpr field<uint32_t> i_zone{24};  // the first of zone_slots
  static constexpr int zone_slots = 10;
};

// A directory entry: the inode number, 16 bits wide on V1 and V2 and 32 on V3, then the name
// (of the variant's name length, NUL-padded).
struct dir_entry_v1 {
  static constexpr field<uint16_t> d_ino{0};
  static constexpr size_t d_name = d_ino.end();
};
struct dir_entry_v3 {
  static constexpr field<uint32_t> d_ino{0};
  static constexpr size_t d_name = d_ino.end();
};

// A sector that holds a partition table: the PC's first sector, and a Minix primary's first
// sector with its sub-partitions.
struct part_sector {
  static constexpr size_t table = 446;
  static constexpr int entries = 4;
  static constexpr field<uint16_t> signature{510};
  static constexpr uint16_t signature_value = 0xAA55;
};

// One entry of a partition table.
struct part_record {
  static constexpr size_t bytes = 16;
  static constexpr field<uint8_t> status{0}, type{4};
  static constexpr field<uint32_t> start{8}, size{12};
  static constexpr uint8_t status_active = 0x80;  // the partition booted; any other status but 0 is damage
};

// Where Linux swap space says what it is: the last bytes of its first 4 KiB page.
struct swap_page {
  static constexpr uint32_t signature_sector = 7;
  static constexpr size_t signature_at = 502;
  static constexpr char signature[] = "SWAP-SPACE";
  static constexpr size_t signature_bytes = sizeof signature - 1;
};
