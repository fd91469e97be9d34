// Minix device names, partition and sub-partition tables, file-system recognition and
// location texts.
#pragma once
#include <climits>
#include <cstddef>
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
constexpr int primary_slots = 4;
struct part_table {
  part_entry entry[part_table_entries];
  // The status of reading the sub-partition table of each Minix primary: not 0, that slot
  // and its sub-partitions cannot be used, and naming one of them reports it. The other
  // slots are read all the same.
  lib_status slot_status[primary_slots];
  part_entry& operator[](int i) { return entry[i]; }
  const part_entry& operator[](int i) const { return entry[i]; }
};

// What getfstype finds in a partition.
enum : int { FS_UNKNOWN = 0, FS_DOS = 2, FS_SWAP = 3, FS_MINIX_V1 = 4, FS_MINIX_V2 = 5, FS_MINIX_V3 = 6 };
inline bool is_minix(int fs_type) {
  return fs_type == FS_MINIX_V1 || fs_type == FS_MINIX_V2 || fs_type == FS_MINIX_V3;
}

// What a superblock's magic number says about its file system.
struct fs_variant {
  int version = 0;          // 1, 2 or 3; 0: no Minix magic
  uint16_t name_len = 0;    // longest name in a directory entry: 14, 30 or 60
  bool big_endian = false;  // written by a big-endian machine
};

// The variant named by the magic of the superblock whose first bytes are `s`: 0x137F,
// 0x138F, 0x2468 or 0x2478 at byte 16 or 0x4D5A at byte 24, in either byte order.
fs_variant minix_variant(const unsigned char* s);

// Longest text of each kind that the tools take: a Minix path as long as the host's paths
// (PATH_MAX less its terminator), a device name, and a location of both joined by a colon.
constexpr size_t MAX_PATH_TEXT = PATH_MAX - 1;
constexpr size_t max_device_text = 9;
constexpr size_t max_location_text = max_device_text + 1 + MAX_PATH_TEXT;

// The reports of a drive that cannot be used, each ending the program. At a terminal a hint
// follows when the cause can be seen: the drive's variable is not set, a disk image holds a
// bare file system, a floppy image a partitioned disk, a primary slot sub-partitions.
[[noreturn]] void report_drive_error(const char* prefix, int code, uint16_t drive);
// Entry `part_index` holds no Minix file system: `prefix` with 2003.
[[noreturn]] void report_not_minix(const char* prefix, uint16_t drive, uint16_t part_index, const part_table& table);
// What to do when no device is named and KXCWD gives none.
extern const char* const no_device_hint;

int name2parms(uint16_t& drive, uint16_t& part_index, const char* name, part_table& table);
int parms2name(uint16_t drive, uint16_t part_index, char* out, const part_table& table);
lib_status get_part(uint16_t drive, part_table& table);
// FS_MINIX_V1, V2 or V3 for a type-0x81 entry with a Minix magic (`variant`, when given,
// receives what the magic says), FS_DOS, FS_SWAP or FS_UNKNOWN, or minus a read's status.
int getfstype(uint16_t drive, const part_entry& entry, fs_variant* variant = nullptr);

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

// Fields of on-disk records: little-endian (the PC's own records), big-endian (file
// systems written by big-endian machines).
inline uint16_t get_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t get_be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         static_cast<uint32_t>(p[3]);
}

// Reads the sector `offset` sectors into the area that begins at `start`; a number past what
// 32 bits hold is beyond every disk (cut to 32 bits it would name a sector near the start).
lib_status read_part_sector(uint16_t drive, uint32_t start, uint64_t offset, void* buffer);
