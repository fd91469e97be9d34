// Minix device names, partition and sub-partition tables, file-system recognition and
// location texts.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/device/layouts.h"
#include "lib/device/super_block.h"
#include "lib/disk/disk.h"

// Partition types of a PC partition table and of a Minix sub-partition table.
constexpr int16_t PART_EMPTY = 0;
constexpr int16_t PART_DOS = 6;
constexpr int16_t PART_EXTENDED = 5;
constexpr int16_t PART_MINIX = 0x81;
constexpr int16_t PART_SWAP = 0x82;
// The sector of a file system, counted from its first one, whose first bytes are the superblock.
constexpr uint32_t SUPER_BLOCK_SECTOR = 2;

struct part_entry {
  uint32_t start;    // first sector, absolute on the drive
  uint32_t size;     // number of sectors
  int32_t extended;  // 1 for a primary of type 5
  int16_t type;      // partition type byte (0x81 for a floppy holding Minix)
  int16_t parent;    // -1, or the primary index of a sub-partition
};

constexpr int part_table_entries = 16;
constexpr int primary_slots = part_sector::entries;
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

// Longest text of each kind that the tools take: a Minix path as long as the host's paths
// (PATH_MAX less its terminator), a device name, and a location of both joined by a colon.
constexpr size_t MAX_PATH_TEXT = PATH_MAX - 1;
constexpr size_t max_device_text = 9;
constexpr size_t max_location_text = max_device_text + 1 + MAX_PATH_TEXT;

// The failures of a drive that cannot be used. Their hints tell what can be seen of the
// cause: the drive's variable is not set, a disk image holds a bare file system, a floppy
// image a partitioned disk, a primary slot sub-partitions.
kx_status drive_failure(const char* prefix, int code, const std::shared_ptr<drive_handle>& drive);
// Entry `part_index` holds no Minix file system: `prefix` with 2003.
kx_status not_minix_failure(const char* prefix, const std::shared_ptr<drive_handle>& drive, uint16_t part_index,
                            const part_table& table);
// What to do when no device is named and KXCWD gives none (kxpwd, which links none of the
// library, says it too).
inline constexpr const char* no_device_hint = "name a device, as in fd0:/etc, or set one with kxcwd";

// The drive and the table entry of a device name, with the drive opened into `disk` (once the
// name names one, whatever follows) and its tables read into `table`: "name2parms" with 2007,
// 2008 or 2009 for a name that names none, "name2parms:get_part" with the status of tables
// that cannot be read.
kx_status name2parms(uint16_t& drive, uint16_t& part_index, const char* name, part_table& table,
                     std::shared_ptr<drive_handle>& disk);
int parms2name(uint16_t drive, uint16_t part_index, char* out, const part_table& table);
// Reads the partition table of `drive` and the sub-partition tables of its Minix primaries
// up to slot `last_slot` (the sub-partitions of a slot are numbered after those of the slots
// before it, never after those behind it): a device needs no sector of the slots behind its
// own, which may lie in a part of the image that cannot be read.
lib_status get_part(drive_handle& drive, part_table& table, int last_slot = primary_slots - 1);
// FS_MINIX_V1, V2 or V3 for a type-0x81 entry with a Minix magic (`variant`, when given,
// receives what the magic says, and `super_sector`, SECTOR_SIZE bytes, the sector that holds
// the superblock), FS_DOS, FS_SWAP or FS_UNKNOWN, or minus a read's status.
int getfstype(drive_handle& drive, const part_entry& entry, fs_variant* variant = nullptr,
              unsigned char* super_sector = nullptr);

// The devices of `drive` that can hold a Minix file system, in table order: the floppy's
// entry when it holds one, every entry of type PART_MINIX of a fixed disk. The drive's
// tables are read afresh into `table` first; their status is returned when they cannot be
// read (nothing is visited then). `visit(index)` returns false to end the walk.
lib_status each_minix_device(drive_handle& drive, part_table& table, const std::function<bool(int index)>& visit);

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

// The device of one location among several given one after another (kxls, kxcat): the one it
// names, which becomes `last`; else the one named last; else, before any is named, `fallback`.
// `split_result` and `named` are what split_location gave for the location.
std::string device_named_last(int split_result, const std::string& named, std::string& last,
                              const std::string& fallback);

// Reads the sector `offset` sectors into the area that begins at `start`; a number past what
// 32 bits hold is beyond every disk (cut to 32 bits it would name a sector near the start).
lib_status read_part_sector(drive_handle& drive, uint32_t start, uint64_t offset, void* buffer);
