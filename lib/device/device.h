// Minix device names, partition and sub-partition tables, file-system recognition,
// location texts and the loading of the superblock.
#pragma once
#include <cstdint>
#include <string>

#include "lib/disk/disk.h"

struct part_entry {
  uint32_t start;    // first sector, absolute on the drive
  uint32_t size;     // number of sectors
  int32_t extended;  // 1 for a primary of type 5
  int16_t type;      // partition type byte (0x81 for a floppy holding Minix)
  int16_t parent;    // -1, or the primary index of a sub-partition
};

constexpr int part_table_entries = 16;
struct part_table {
  part_entry entry[part_table_entries];
  part_entry& operator[](int i) { return entry[i]; }
  const part_entry& operator[](int i) const { return entry[i]; }
};

struct minix_fs {
  uint16_t drive;
  uint16_t part_index;
  uint16_t fs_type;        // 4 Minix V1, 5 Minix V2
  int16_t log_zone_size;   // from the superblock
  part_table* table;       // the caller's; not owned
};

// The first 24 bytes of a Minix superblock, as they lie on disk.
struct super_block {
  uint16_t s_ninodes;
  uint16_t s_nzones;
  int16_t s_imap_blocks;
  int16_t s_zmap_blocks;
  uint16_t s_firstdatazone;
  int16_t s_log_zone_size;
  uint32_t s_max_size;
  uint16_t s_magic;
  uint16_t s_pad;
  uint32_t s_zones;
};
static_assert(sizeof(super_block) == 24);

constexpr uint16_t SUPER_MAGIC_V1 = 0x137F;
constexpr uint16_t SUPER_MAGIC_V2 = 0x2468;

enum : int { FS_UNKNOWN = 0, FS_DOS = 2, FS_SWAP = 3, FS_MINIX_V1 = 4, FS_MINIX_V2 = 5 };

// Longest text of each kind that the tools keep (their buffers hold one byte more).
constexpr size_t max_device_text = 9;
constexpr size_t max_location_text = 1023;

int name2parms(uint16_t& drive, uint16_t& part_index, const char* name, part_table& table);
int parms2name(uint16_t drive, uint16_t part_index, char* out, const part_table& table);
lib_status get_part(uint16_t drive, part_table& table);
int getfstype(uint16_t drive, const part_entry& entry);
int init_fs(uint16_t drive, uint16_t part_index, part_table& table, minix_fs& fs);

enum : int {
  LOC_MISSING = 1,
  LOC_EMPTY = 2,
  LOC_NO_COLON = 3,
  LOC_DEVICE_ONLY = 4,
  LOC_DEVICE_PATH = 5
};
int split_location(const char* text, std::string& device, std::string& path);
int get_location(std::string& device, std::string& path);

// The file tools' reading of a location: the current device and path from KXCWD (both empty
// when KXCWD is unset, empty or too long), and a path taken against the current path unless
// it is absolute ("/" is put between them unless the current path ends in one).
void current_location(std::string& device, std::string& path);
std::string combine_path(const std::string& current, const std::string& path);

// Reads the superblock sector of the file system, accepts it and copies s_log_zone_size into
// fs. A failed read is reported with read_prefix, an unacceptable superblock with prefix
// and 2003; both end the program.
void load_super_block(minix_fs& fs, super_block& sb, const char* read_prefix, const char* prefix);

// Little-endian fields of on-disk records.
inline uint16_t get_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
super_block decode_super_block(const unsigned char* sector);
