// The open file system: where it lies, which Minix format it has, and every on-disk quantity
// derived from its superblock, computed once when the superblock is accepted. Everything
// above the device layer reads these quantities from the volume.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "lib/device/device.h"

// The longest name a directory entry holds, in any format.
constexpr uint16_t MAX_NAME_LEN = 60;

// Larger zones than this make no sense on any Minix disk and would make every index zone a
// buffer of unbounded size (on V1 and V2: zones of 256 blocks).
constexpr uint32_t MAX_ZONE_BYTES = 256 * 1024;

struct volume {
  uint16_t drive = 0;
  std::shared_ptr<drive_handle> disk;  // every read of the volume is a request of this handle
  uint16_t part_index = 0;       // the file system's entry in its drive's partition table
  uint32_t first_sector = 0;     // absolute on the drive
  uint32_t sectors = 0;          // of the partition, as its table gives it
  int fs_type = FS_UNKNOWN;      // getfstype's answer
  fs_variant variant;
  // Directory entries: the inode number (dir_ino_bytes wide), then the name.
  uint16_t name_len = 0;
  uint16_t dir_entry_size = 0;
  uint16_t dir_ino_bytes = 0;
  // Blocks and zones, counted from the file system's first sector.
  uint32_t block_size = 0;
  uint32_t block_sectors = 0;
  uint32_t zone_blocks = 0;
  uint32_t zone_bytes = 0;
  uint16_t zone_number_bytes = 0;  // width of a zone number in inodes and index zones
  uint32_t index_entries = 0;      // zone numbers per index zone
  int index_levels = 0;            // 2: single and double indirect; 3: also triple
  // Inodes.
  uint32_t inode_size = 0;
  uint32_t inodes_per_block = 0;
  uint32_t inode_table_block = 0;
  super_block sb{};
};

// Multi-byte fields of the file system in its own byte order.
inline uint16_t get16(const volume& v, const unsigned char* p) { return v.variant.big_endian ? get_be16(p) : get_le16(p); }
inline uint32_t get32(const volume& v, const unsigned char* p) { return v.variant.big_endian ? get_be32(p) : get_le32(p); }
inline void put16(const volume& v, unsigned char* p, uint16_t x) {
  if (!v.variant.big_endian) return put_le16(p, x);
  p[0] = static_cast<unsigned char>(x >> 8);
  p[1] = static_cast<unsigned char>(x);
}
inline void put32(const volume& v, unsigned char* p, uint32_t x) {
  if (!v.variant.big_endian) return put_le32(p, x);
  put16(v, p, static_cast<uint16_t>(x >> 16));
  put16(v, p + 2, static_cast<uint16_t>(x));
}

// The absolute sector of block `block` of the file system; KX_BEYOND_DISK when it lies past
// what a 32-bit sector number reaches.
lib_status block_sector(const volume& v, uint64_t block, uint32_t& sector);
// Reads `count` whole blocks from block `block` on in one request.
lib_status read_blocks(const volume& v, uint64_t block, uint32_t count, void* buffer);

// The prefixes of what recognising a file system fails with: a failed read, and a partition
// that holds no Minix file system.
struct recognition_prefixes {
  const char* read;
  const char* not_minix;
};
constexpr recognition_prefixes init_fs_prefixes = {"init_fs:getfstype", "init_fs"};

// Recognises the file system of entry `part_index` of `table` and records where it lies in
// `vol`; `super_sector` (SECTOR_SIZE bytes), when given, receives the sector that holds its
// superblock.
kx_status init_fs(const std::shared_ptr<drive_handle>& drive, uint16_t part_index, const part_table& table, volume& vol,
                  const recognition_prefixes& prefixes = init_fs_prefixes, unsigned char* super_sector = nullptr);

// Checks a decoded superblock of `variant` and fills the volume's format and derived
// quantities from it; false when the superblock is not acceptable (vol is then unchanged).
bool accept_super_block(const super_block& sb, const fs_variant& variant, volume& vol);

// Reads the superblock of the recognised file system, accepts it and completes the volume.
// A failed read fails with read_prefix, an unacceptable superblock with prefix and 2003.
kx_status load_super_block(volume& vol, const char* read_prefix, const char* prefix);

// From a device name to its recognised file system, the one way every tool takes: the device
// is set up (name2parms) and its file system recognised (init_fs); the superblock is not
// accepted yet.
kx_status find_volume(const std::string& device, volume& vol, const recognition_prefixes& prefixes = init_fs_prefixes,
                      unsigned char* super_sector = nullptr);

// find_volume, then load_super_block: an open, accepted volume.
kx_status open_volume(const std::string& device, const char* read_prefix, const char* prefix, volume& vol);
