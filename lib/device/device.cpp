/*
 * Turns device names such as hd2a into a drive and a partition table entry and back, and tells
 * what file system an entry holds. name2parms parses the text, then setup opens the drive and has
 * get_part fill the caller's table. Primaries keep their slot number as index and sub-partitions
 * follow, grouped by primary; both directions of naming count on that order. Failures carry a hint
 * drawn from the drive or the table. The location functions work on text and touch no drive.
 */
#include "lib/device/device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// A floppy's entry is first given the size of a 1.44 MB disk, and its true size once the drive has answered.
constexpr uint32_t floppy_entry_sectors = 2880;

void clear_table(part_table& table) {
  // Parent -1 marks an entry as no primary's child. With 0, unused entries would pass for
  // sub-partitions of slot 0 when name2parms compares parents.
  for (part_entry& e : table.entry) e = part_entry{0, 0, 0, 0, -1};
  for (lib_status& st : table.slot_status) st = 0;
}

bool has_signature(const unsigned char* s) {
  return read_field(s, part_sector::signature) == part_sector::signature_value;
}

// Entry `slot` of the partition table in sector `s`.
struct part_slot {
  uint8_t status;
  uint8_t type;
  uint32_t start;
  uint32_t size;
};
part_slot read_part_slot(const unsigned char* s, int slot) {
  const unsigned char* p = s + part_sector::table + part_record::bytes * static_cast<size_t>(slot);
  return {read_field(p, part_record::status), read_field(p, part_record::type), read_field(p, part_record::start),
          read_field(p, part_record::size)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the tables of the drive; a device on primary slot `slot` (-1: none) of a fixed disk
// fails when that slot's sub-partition table could not be read.
kx_status setup(uint16_t drive, int slot, part_table& table, std::shared_ptr<drive_handle>& disk) {
  disk = open_drive(drive);
  reset_geometry(*disk);
  lib_status st = get_part(*disk, table, slot);
  // get_part returns 0 even when one slot's sub-table could not be read, so the status of the slot
  // asked for is looked up here; trouble on another slot does not stop this device.
  if (!st && is_fixed_disk(drive) && slot >= 0 && slot < primary_slots) st = table.slot_status[slot];
  if (st) return drive_failure("name2parms:get_part", st, disk);
  return {};
}

kx_status bad_name(lib_status code) { return kx_failure("name2parms", code); }

// A name in Linux's convention (hda3, sdb1, /dev/hda3) or in capitals: the kx name of the
// same partition, when there is one.
std::string other_convention_hint(std::string name) {
  const std::string given = name;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  bool upper = false;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      upper = true;
    }
  }
  // HD3 becomes hd3 and ends here, while HDA3 has a letter in third place and goes on to the Linux
  // test as hda3.
  if (upper && (name.size() == 3 || name.size() == 4) && (name[0] == 'f' || name[0] == 'h') && name[1] == 'd' &&
      is_digit(name[2])) {
    return "device names are written in lower case: " + name;
  }
  if (name.size() < 3 || (name[0] != 'h' && name[0] != 's') || name[1] != 'd' || name[2] < 'a' || name[2] > 'z') {
    return "";
  }
  const std::string digits = name.substr(3);
  for (const char c : digits) {
    if (!is_digit(c)) return "";
  }
  if (name[2] > 'b') return given + " is a Linux name: kx reads the first two fixed disks, hd1 ... hd4 (KXHD0) and hd6 ... hd9 (KXHD5)";
  // Disk a maps to hd1 ... hd4 and disk b to hd6 ... hd9: sdb2 gives base 5 and n 2, hence hd7.
  const int base = name[2] == 'a' ? 0 : 5;
  const std::string first = "hd" + std::to_string(base + 1), last = "hd" + std::to_string(base + 4);
  if (digits.empty()) return given + " is a whole disk in Linux's names: kx names its partitions " + first + " ... " + last;
  // Numbers of two digits count as 0, so hda12, like hda5, falls through to the general hint about
  // sub-partitions.
  const int n = digits.size() == 1 ? digits[0] - '0' : 0;
  if (n >= 1 && n <= 4) {
    return given + " is Linux's name of partition " + digits + " of the " + (base ? "second" : "first") +
           " disk: kx calls it hd" + std::to_string(base + n);
  }
  return given + " is a Linux name: kx names the partitions " + first + " ... " + last + " and their sub-partitions " +
         first + "a ... " + last + "d";
}

kx_status bad_name(const char* name) {
  std::string hint = other_convention_hint(name);
  if (hint.empty()) return bad_name(KX_BAD_DEVICE_NAME);
  return kx_failure("name2parms", KX_BAD_DEVICE_NAME, [hint] { return hint; });
}

// The drive's own sector 2 holds a Minix superblock: a file system without partitions.
bool holds_bare_fs(drive_handle& drive) {
  unsigned char s[SECTOR_SIZE];
  return read_part_sector(drive, 0, SUPER_BLOCK_SECTOR, s) == 0 && minix_variant(s).version != 0;
}

// Sector 0 of the drive is a partition table with a Minix partition in it.
bool holds_partitions(drive_handle& drive) {
  unsigned char s[SECTOR_SIZE];
  if (read_part_sector(drive, 0, 0, s) != 0 || !has_signature(s)) return false;
  bool minix = false;
  for (int i = 0; i < primary_slots; ++i) {
    const part_slot p = read_part_slot(s, i);
    // A boot sector can end in the same signature without holding a table, so a status byte that
    // is neither 0 nor the active mark rules the sector out.
    if (p.status != 0 && p.status != part_record::status_active) return false;
    minix = minix || (p.type == PART_MINIX && p.start != 0 && p.size != 0);
  }
  return minix;
}

std::string bare_fs_hint(drive_handle& drive) {
  return is_fixed_disk(drive.drive) && holds_bare_fs(drive) ? "this is a bare file system: give it as KXFD0" : "";
}

std::string device_name(uint16_t drive, int index, const part_table& table) {
  char name[10];
  parms2name(drive, static_cast<uint16_t>(index), name, table);
  return std::string(name, std::strlen(name) - 1);
}

std::string drive_hint(drive_handle& disk) {
  const uint16_t drive = disk.drive;
  if (disk.variable.empty()) return "";
  if (!disk.variable_set) return "set " + disk.variable + (!is_fixed_disk(drive) ? " to a floppy image or device" : " to a disk image or device");
  return bare_fs_hint(disk);
}

std::string not_minix_hint(drive_handle& disk, uint16_t part_index, const part_table& table) {
  const uint16_t drive = disk.drive;
  if (!is_fixed_disk(drive)) return holds_partitions(disk) ? "this is a partitioned disk: give it as KXHD0" : "";
  if (part_index < primary_slots) {
    int first = -1, last = -1;
    // Sub-partitions of one primary lie next to each other in the table, so first and last
    // describe the whole range, as in "hd2 holds sub-partitions: hd2a ... hd2c".
    for (int i = primary_slots; i < part_table_entries; ++i) {
      if (table[i].type == 0 || table[i].parent != part_index) continue;
      if (first < 0) first = i;
      last = i;
    }
    if (first >= 0) {
      std::string text = device_name(drive, part_index, table) + " holds sub-partitions: " + device_name(drive, first, table);
      if (last != first) text += " ... " + device_name(drive, last, table);
      return text;
    }
  }
  return bare_fs_hint(disk);
}

}  // namespace

lib_status read_part_sector(drive_handle& drive, uint32_t start, uint64_t offset, void* buffer) {
  // Added in 64 bits so that the sum can be tested: start 0xFFFFFFFF with offset 2 gives
  // 0x100000001, which 32 bits would turn into sector 1.
  const uint64_t sector = static_cast<uint64_t>(start) + offset;
  if (sector > 0xFFFFFFFFull) return KX_BEYOND_DISK;
  return readdisk(drive, static_cast<uint32_t>(sector), 1, buffer);
}

kx_status drive_failure(const char* prefix, int code, const std::shared_ptr<drive_handle>& drive) {
  // Capturing the shared pointer by value keeps the drive alive for as long as the hint function
  // exists, even if the caller has let go of its own.
  return kx_failure(prefix, static_cast<lib_status>(code), [drive] { return drive_hint(*drive); });
}

kx_status not_minix_failure(const char* prefix, const std::shared_ptr<drive_handle>& drive, uint16_t part_index,
                            const part_table& table) {
  return kx_failure(prefix, KX_NOT_MINIX,
                    [drive, part_index, table] { return not_minix_hint(*drive, part_index, table); });
}

kx_status name2parms(uint16_t& drive, uint16_t& part_index, const char* name, part_table& table,
                     std::shared_ptr<drive_handle>& disk) {
  const size_t len = std::strlen(name);
  if (len == 0) return kx_failure("name2parms", KX_BAD_DEVICE_NAME, [] { return std::string(no_device_hint); });
  if (len == 3) {
    if (!is_digit(name[2])) return bad_name(name);
    const int n = name[2] - '0';
    if (name[0] == 'f' && name[1] == 'd') {
      drive = static_cast<uint16_t>(n);
      part_index = 0;
    } else if (name[0] == 'h' && name[1] == 'd') {
      // Digits 0 and 5 stand for whole disks. The others split around 5: hd3 is slot 2 of the
      // first fixed disk, hd7 slot 1 of the second.
      if (n == 0 || n == 5) return bad_name(KX_WHOLE_DISK);
      drive = n < 5 ? FIRST_FIXED_DISK : SECOND_FIXED_DISK;
      part_index = static_cast<uint16_t>(n < 5 ? n - 1 : n - 6);
    } else {
      return bad_name(name);
    }
    return setup(drive, part_index, table, disk);
  }
  if (len == 4) {
    if (!is_digit(name[2])) return bad_name(name);
    const int n = name[2] - '0';
    if (n == 0 || n == 5) return bad_name(KX_WHOLE_DISK);
    if (name[0] != 'h' || name[1] != 'd') return bad_name(name);
    const char letter = name[3];
    if (letter < 'a' || letter > 'd') return bad_name(name);
    drive = n < 5 ? FIRST_FIXED_DISK : SECOND_FIXED_DISK;
    const int p = n < 5 ? n - 1 : n - 6;
    if (kx_status st = setup(drive, p, table, disk); st.failed()) return st;
    int first = -1;
    for (int i = 0; i < part_table_entries; ++i) {
      if (table[i].type != 0 && table[i].parent == p) {
        first = i;
        break;
      }
    }
    if (first < 0) return bad_name(KX_NO_PARTITION);
    // For hd2c with the first child of slot 1 at index 6, k is 8. The parent test rejects a letter
    // past the last child, where the entry belongs to a later primary or is unused with parent -1.
    const int k = first + (letter - 'a');
    if (k >= part_table_entries || table[k].parent != p) return bad_name(KX_NO_PARTITION);
    part_index = static_cast<uint16_t>(k);
    return {};
  }
  return bad_name(name);
}

int parms2name(uint16_t drive, uint16_t part_index, char* out, const part_table& table) {
  char name[32];
  if (!is_fixed_disk(drive)) {
    std::snprintf(name, sizeof name, "fd%d:", drive);
  } else {
    // Each further drive number adds 5, which steps over the whole-disk digit: entry 1 is hd2 on
    // the first fixed disk and hd7 on the next drive.
    const int disk = 5 * (drive - FIRST_FIXED_DISK);
    const int parent = table[part_index].parent;
    if (parent == -1) {
      std::snprintf(name, sizeof name, "hd%d:", disk + part_index + 1);
    } else {
      int n = 0;
      // The letter comes from the number of siblings stored just before the entry: entry 6 after 4
      // and 5 of the same parent gives n = 2, so c. The limit of 3 keeps n inside the four
      // letters.
      for (int i = part_index - 1; i >= 0 && table[i].parent == parent && n < 3; --i) ++n;
      std::snprintf(name, sizeof name, "hd%d%c:", disk + parent + 1, "abcd"[n]);
    }
  }
  // The callers give 10 characters; no real name comes near that.
  std::snprintf(out, 10, "%.9s", name);
  return 0;
}

lib_status get_part(drive_handle& drive, part_table& table, int last_slot) {
  clear_table(table);
  if (!is_fixed_disk(drive.drive)) {
    part_entry& e = table[0];
    e.start = 0;
    e.size = floppy_entry_sectors;
    e.type = PART_MINIX;
    // The type is set to PART_MINIX before this call because getfstype looks for a superblock only
    // under that type. A read error comes back negative and clears the type too, so an unreadable
    // floppy yields type 0 with status 0.
    const int r = getfstype(drive, e);
    if (!is_minix(r)) e.type = 0;
    // Once the drive has answered, its geometry is known: the entry gets the disk's true size.
    if (const uint32_t sectors = disk_sectors(drive)) e.size = sectors;
    return 0;
  }
  unsigned char mbr_sector[SECTOR_SIZE];
  unsigned char sub_sector[SECTOR_SIZE];
  lib_status st = readdisk(drive, 0, 1, mbr_sector);
  if (st) return st;
  if (!has_signature(mbr_sector)) return KX_BAD_PARTITIONING;
  for (int i = 0; i < primary_slots; ++i) {
    const part_slot p = read_part_slot(mbr_sector, i);
    // Skipped slots keep their cleared values, so the index stays the slot number even with gaps
    // between partitions.
    if (p.type == PART_EMPTY) continue;
    part_entry& e = table[i];
    e.extended = p.type == PART_EXTENDED ? 1 : 0;
    e.start = p.start;
    e.size = p.size;
    e.type = p.type;
    e.parent = -1;
  }
  // With four primaries in the 16 entries, 12 places are left, which three full sub-tables use up.
  int next = primary_slots;
  // A last_slot of -1 skips this loop and leaves the primaries only.
  for (int i = 0; i < primary_slots && i <= last_slot; ++i) {
    if (read_part_slot(mbr_sector, i).type != PART_MINIX) continue;
    st = readdisk(drive, table[i].start, 1, sub_sector);
    if (st) {
      // One slot past the end of the disk (or unreadable) costs that slot, not the disk.
      table.slot_status[i] = st;
      continue;
    }
    // A Minix primary without a table of its own has no sub-partitions; its slot_status stays 0.
    if (!has_signature(sub_sector)) continue;
    for (int j = 0; j < part_sector::entries; ++j) {
      const part_slot p = read_part_slot(sub_sector, j);
      // Empty records take no entry, so the letters close up: with only records 0 and 2 in use,
      // they become a and b.
      if (p.size == 0) continue;
      if (next >= part_table_entries) break;  // the table is full: the surplus is dropped
      part_entry& e = table[next++];
      e.start = p.start;
      e.size = p.size;
      e.type = p.type;
      e.parent = static_cast<int16_t>(i);
      e.extended = 0;
    }
  }
  return 0;
}

int getfstype(drive_handle& drive, const part_entry& entry, fs_variant* variant, unsigned char* super_sector) {
  if (entry.type == PART_SWAP) return FS_SWAP;
  if (entry.type == PART_DOS) return FS_DOS;
  unsigned char fstype_sector[SECTOR_SIZE];
  lib_status st = read_part_sector(drive, entry.start, SUPER_BLOCK_SECTOR, fstype_sector);
  if (st) return -st;
  // A Minix magic counts only under type 0x81; without one, the partition is still tested for a
  // swap signature below.
  if (entry.type == PART_MINIX) {
    const fs_variant v = minix_variant(fstype_sector);
    if (v.version != 0) {
      // The optional outputs are filled only when a superblock was recognised; on every other
      // return they keep the caller's values.
      if (variant) *variant = v;
      if (super_sector) std::memcpy(super_sector, fstype_sector, SECTOR_SIZE);
      return v.version == 1 ? FS_MINIX_V1 : v.version == 2 ? FS_MINIX_V2 : FS_MINIX_V3;
    }
  }
  st = read_part_sector(drive, entry.start, swap_page::signature_sector, fstype_sector);
  if (st) return -st;
  if (std::memcmp(fstype_sector + swap_page::signature_at, swap_page::signature, swap_page::signature_bytes) == 0) {
    return FS_SWAP;
  }
  return FS_UNKNOWN;
}

lib_status each_minix_device(drive_handle& drive, part_table& table, const std::function<bool(int index)>& visit) {
  reset_geometry(drive);
  if (const lib_status st = get_part(drive, table)) return st;
  // A floppy has just entry 0, whose type get_part has cleared unless it holds Minix.
  const int entries = is_fixed_disk(drive.drive) ? part_table_entries : 1;
  for (int i = 0; i < entries; ++i) {
    if (table[i].type == PART_MINIX && !visit(i)) break;
  }
  return 0;
}

int split_location(const char* text, std::string& device, std::string& path) {
  if (!text) return LOC_MISSING;
  const size_t len = std::strlen(text);
  if (len > max_location_text) return LOC_MISSING;
  if (len == 0) return LOC_EMPTY;
  // The first colon splits, so later ones belong to the path: fd0:/a:b gives fd0 and /a:b. The
  // returns above leave device and path untouched.
  const char* colon = std::strchr(text, ':');
  if (!colon) {
    device = "fd0";
    path = text;
    return LOC_NO_COLON;
  }
  device.assign(text, static_cast<size_t>(colon - text));
  if (colon[1] == '\0') {
    path.assign(1, '/');
    return LOC_DEVICE_ONLY;
  }
  path = colon + 1;
  return LOC_DEVICE_PATH;
}

int get_location(std::string& device, std::string& path) {
  return split_location(std::getenv("KXCWD"), device, path);
}

void current_location(std::string& device, std::string& path) {
  device.clear();
  path.clear();
  const int r = get_location(device, path);
  if (r == LOC_MISSING || r == LOC_EMPTY) {
    device.clear();
    path.clear();
  }
}

std::string combine_path(const std::string& current, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // /usr and bin give /usr/bin, an empty current path gives /bin, and an empty path leaves a
  // trailing slash. Dots are not resolved.
  std::string combined = current;
  if (combined.empty() || combined.back() != '/') combined += '/';
  return combined + path;
}

std::string device_named_last(int split_result, const std::string& named, std::string& last,
                              const std::string& fallback) {
  // A text such as :/etc also counts as naming a device, an empty one, so last is emptied and
  // fallback is returned.
  if (split_result == LOC_DEVICE_ONLY || split_result == LOC_DEVICE_PATH) last = named;
  return last.empty() ? fallback : last;
}
