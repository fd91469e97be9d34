/*
 * Changes a Minix file system in memory: each block an operation needs is read once into the map
 * of an fs_change, edited there and marked dirty, and nothing here writes to the volume. A caller
 * starts with begin_change, runs the operations on files, links and directories, and takes the
 * result from changed_blocks. Inodes are decoded into copies, so a changed copy counts once
 * change_write_inode has put it back, and a copy read before another operation may be stale. A
 * failure undoes nothing: edits made before it stay in the map, so a change is whole when every
 * step returned 0.
 */
#include "lib/write/write.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace {

// The most links an inode keeps, as Linux's driver allows them.
constexpr uint16_t v1_link_max = 250;
constexpr uint16_t v2_link_max = 65530;

// The count is also the first zone number past the end, which is how the range checks use it.
uint32_t zone_count(const volume& v) { return v.variant.version == 1 ? v.sb.s_nzones : v.sb.s_zones; }
// Both limits fit the field change_write_inode stores the count in: one byte on V1 (250 of 255),
// two bytes otherwise (65530 of 65535).
uint16_t link_max(const volume& v) { return v.variant.version == 1 ? v1_link_max : v2_link_max; }

// Block `b` as the change has it: read from the volume the first time, or, when `fresh`,
// made zeros (a zone just allocated, whose old bytes nothing reads).
lib_status block_at(fs_change& c, uint32_t b, bool fresh, unsigned char*& out, bool will_change) {
  // The pointer handed out leads into the map's own copy, so bytes written through it are the
  // change itself and later calls see them.
  const volume& v = *c.vol;
  // The block must lie below the zone count and, when the volume's length is known (not 0), end
  // within it. With 2 sectors a block and 720 sectors, block 359 ends at 720 and passes, block 360
  // does not.
  if (b >= zone_count(v) || (v.sectors != 0 && (uint64_t{b} + 1) * v.block_sectors > v.sectors)) return KX_BEYOND_DISK;
  auto it = c.blocks.find(b);
  if (it == c.blocks.end()) {
    std::vector<unsigned char> data;
    try {
      data.assign(v.block_size, 0);
    } catch (const std::bad_alloc&) {
      return KX_NO_MEMORY;
    }
    if (!fresh) {
      // A failed read returns before the block enters the map, so no block of zeros is later taken
      // for its contents.
      if (const lib_status st = read_blocks(v, b, 1, data.data())) return st;
    }
    it = c.blocks.emplace(b, std::move(data)).first;
  } else if (fresh) {
    // A zone freed and allocated again within one change is still in the map with its old bytes,
    // and a fresh block has to be zeros.
    std::fill(it->second.begin(), it->second.end(), 0);
  }
  // The mark stays: a later call without `will_change` does not take it back.
  if (will_change) c.dirty[b] = true;
  out = it->second.data();
  return 0;
}

// An allocation map: a run of bits over consecutive blocks, in which a set bit means in use. Bit 0
// stands for nothing that can be allocated, so searches start at bit 1.
struct bitmap {
  uint32_t first_block;
  uint64_t bits;  // bit 0 included
};
// Bit n is inode n, so the map has one bit more than there are inodes.
bitmap inode_map(const volume& v) { return {FIRST_BITMAP_BLOCK, uint64_t{v.sb.s_ninodes} + 1}; }
// Follows the inode map. Bit 1 is the first data zone: with 1440 zones and first data zone 35
// there are 1406 bits, and zone 1439 is bit 1405. The first data zone must lie below the zone
// count, which begin_change checks.
bitmap zone_map(const volume& v) {
  return {FIRST_BITMAP_BLOCK + static_cast<uint32_t>(v.sb.s_imap_blocks), uint64_t{zone_count(v)} - v.sb.s_firstdatazone + 1};
}

// Finds the byte that holds `bit`, whose place in that byte is then bit % 8. With blocks of 1024
// bytes a block holds 8192 bits, so bit 8195 is bit 3 of byte 0 in the map's second block.
lib_status bit_byte(fs_change& c, const bitmap& m, uint64_t bit, unsigned char*& byte, bool will_change) {
  const uint64_t block_bits = uint64_t{c.vol->block_size} * 8;
  unsigned char* block = nullptr;
  if (const lib_status st = block_at(c, static_cast<uint32_t>(m.first_block + bit / block_bits), false, block, will_change))
    return st;
  byte = block + (bit % block_bits) / 8;
  return 0;
}
lib_status get_bit(fs_change& c, const bitmap& m, uint64_t bit, bool& set) {
  unsigned char* byte = nullptr;
  if (const lib_status st = bit_byte(c, m, bit, byte, false)) return st;
  set = (*byte >> (bit % 8)) & 1;
  return 0;
}
// The bit's former state is not looked at: callers find a clear bit with find_clear before setting
// it, or check that it is set before clearing it.
lib_status put_bit(fs_change& c, const bitmap& m, uint64_t bit, bool set) {
  unsigned char* byte = nullptr;
  if (const lib_status st = bit_byte(c, m, bit, byte, true)) return st;
  const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
  *byte = static_cast<unsigned char>(set ? *byte | mask : *byte & ~mask);
  return 0;
}

// The first clear bit from `from` to the map's end, then from bit 1 on; 0 when none is.
lib_status find_clear(fs_change& c, const bitmap& m, uint64_t from, uint64_t& found) {
  found = 0;
  // A hint just past the last zone gives a bit equal to m.bits, and the search then starts over at
  // 1.
  if (from < 1 || from >= m.bits) from = 1;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass covers from `from` to the end, the second from 1 up to `from`, so a full map
    // is gone through once before 0 is returned.
    const uint64_t end = pass == 0 ? m.bits : from;
    for (uint64_t bit = pass == 0 ? from : 1; bit < end;) {
      unsigned char* byte = nullptr;
      if (const lib_status st = bit_byte(c, m, bit, byte, false)) return st;
      // A full byte is skipped whole, but only from its first bit: from the middle, eight bits on
      // would pass over the start of the next byte. A step beyond `end` just ends the pass.
      if (bit % 8 == 0 && *byte == 0xFF) {
        bit += 8;
        continue;
      }
      if (!((*byte >> (bit % 8)) & 1)) {
        found = bit;
        return 0;
      }
      ++bit;
    }
  }
  return 0;
}

// The zone's bit must be set: it is named by an inode in use.
lib_status check_zone_used(fs_change& c, uint32_t zone) {
  const volume& v = *c.vol;
  // The range comes first, since the subtraction below would wrap for a zone under the first data
  // zone. A number outside the data area is damage in the file, not a disagreement with the
  // bitmap.
  if (zone < v.sb.s_firstdatazone || zone >= zone_count(v)) return KX_DAMAGED_FILE;
  bool set = false;
  if (const lib_status st = get_bit(c, zone_map(v), zone - v.sb.s_firstdatazone + 1u, set)) return st;
  return set ? 0 : KX_BITMAP_DISAGREES;
}

// Takes the first free zone from the hint on, so zones allocated one after another tend to lie
// together. The caller must store the number in an inode or index zone, or the bit stays set with
// nothing naming it.
lib_status alloc_zone(fs_change& c, uint32_t& zone, unsigned char*& block) {
  const volume& v = *c.vol;
  const bitmap m = zone_map(v);
  // Turns the hint, a zone number, into a bit number; a hint at or below the first data zone
  // becomes bit 1.
  const uint64_t hint = c.zone_hint > v.sb.s_firstdatazone ? c.zone_hint - v.sb.s_firstdatazone + 1u : 1;
  uint64_t bit = 0;
  if (const lib_status st = find_clear(c, m, hint, bit)) return st;
  if (bit == 0) return KX_NO_SPACE;
  if (const lib_status st = put_bit(c, m, bit, true)) return st;
  zone = static_cast<uint32_t>(v.sb.s_firstdatazone + bit - 1);
  c.zone_hint = zone + 1;
  // The zeros matter to callers: in a new index zone they mean holes, in a directory free entries,
  // and in a file's last block they fill the part after its data.
  return block_at(c, zone, true, block, true);
}

// Clears the bit and leaves the zone's bytes as they are. The check makes a second free of the
// same zone fail with KX_BITMAP_DISAGREES.
lib_status free_zone(fs_change& c, uint32_t zone) {
  if (const lib_status st = check_zone_used(c, zone)) return st;
  const volume& v = *c.vol;
  return put_bit(c, zone_map(v), zone - v.sb.s_firstdatazone + 1u, false);
}

// Inode numbers start at 1, hence n - 1: with 32 inodes a block, inode 33 is the first record of
// the table's second block.
lib_status inode_place(fs_change& c, uint32_t n, unsigned char*& at, bool will_change) {
  const volume& v = *c.vol;
  if (n < 1 || n > v.sb.s_ninodes) return KX_BAD_INODE;
  unsigned char* block = nullptr;
  if (const lib_status st = block_at(c, v.inode_table_block + (n - 1) / v.inodes_per_block, false, block, will_change))
    return st;
  at = block + ((n - 1) % v.inodes_per_block) * v.inode_size;
  return 0;
}

uint32_t get_zone_number(const volume& v, const unsigned char* p) {
  return v.zone_number_bytes == 2 ? get16(v, p) : get32(v, p);
}
void put_zone_number(const volume& v, unsigned char* p, uint32_t z) {
  if (v.zone_number_bytes == 2) {
    put16(v, p, static_cast<uint16_t>(z));
  } else {
    put32(v, p, z);
  }
}

// The zone that holds block `k` of the file, allocating it and the index zones on the way
// to it when `allocate` is set (0: a hole, with nothing allocated).
lib_status map_block(fs_change& c, minix_inode& inode, uint64_t k, bool allocate, uint32_t& zone) {
  // Zones are single blocks here, as begin_change demands, so a zone number serves as a block
  // number. New zones go into `inode` in memory, and the caller has to write it back.
  const volume& v = *c.vol;
  zone = 0;
  if (k < DIRECT_ZONES) {
    if (inode.i_zone[k] == 0 && allocate) {
      unsigned char* b = nullptr;
      if (const lib_status st = alloc_zone(c, inode.i_zone[k], b)) return st;
    }
    zone = inode.i_zone[k];
    return 0;
  }
  k -= DIRECT_ZONES;
  const uint64_t per = v.index_entries;
  uint64_t span = per;
  // Each tree that is too small for `k` is taken off it. With 512 entries per index zone, block
  // 600 becomes 593 after the direct zones and 81 after the single-indirect tree, so it is found
  // through slot 8.
  for (int level = 1; level <= v.index_levels; ++level, span *= per) {
    if (k >= span) {
      k -= span;
      continue;
    }
    uint32_t* slot = &inode.i_zone[DIRECT_ZONES - 1 + level];
    if (*slot == 0) {
      if (!allocate) return 0;
      unsigned char* b = nullptr;
      if (const lib_status st = alloc_zone(c, *slot, b)) return st;
    }
    uint32_t z = *slot;
    // `below` is how many data zones one entry of the current index zone covers. For place 81 in a
    // double-indirect tree it is 512, giving entry 0, then 1, giving entry 81, which names the
    // data zone.
    for (uint64_t below = span / per;; below /= per) {
      unsigned char* index = nullptr;
      // Fetched as unchanged, and asked for again as changed when an entry is filled in, so a mere
      // lookup adds nothing to the blocks to be written.
      if (const lib_status st = block_at(c, z, false, index, false)) return st;
      unsigned char* entry = index + (k / below) % per * v.zone_number_bytes;
      uint32_t next = get_zone_number(v, entry);
      if (next == 0) {
        // A zero entry at any level makes all the blocks below it a hole.
        if (!allocate) return 0;
        unsigned char* b = nullptr;
        if (const lib_status st = alloc_zone(c, next, b)) return st;
        // The allocation may have moved the map's blocks, never this one's place.
        if (const lib_status st = block_at(c, z, false, index, true)) return st;
        put_zone_number(v, index + (k / below) % per * v.zone_number_bytes, next);
      } else if (const lib_status st = check_zone_used(c, next)) {
        return st;
      }
      z = next;
      if (below == 1) break;
    }
    zone = z;
    return 0;
  }
  // The place lies past the largest tree this version has.
  return KX_FILE_TOO_LARGE;
}

// The bytes a file's zone lists reach.
uint64_t reach(const volume& v) {
  uint64_t blocks = DIRECT_ZONES, span = 1;
  for (int level = 1; level <= v.index_levels; ++level) {
    span *= v.index_entries;
    blocks += span;
  }
  // With blocks of 1024 bytes, 512 entries and two levels this is 7 + 512 + 262144 = 262663
  // blocks, or 268966912 bytes. The superblock's own limit lowers it, unless that is 0.
  const uint64_t bytes = blocks * v.block_size;
  return v.sb.s_max_size != 0 ? std::min<uint64_t>(bytes, v.sb.s_max_size) : bytes;
}

// Frees a zone and what it lists; `depth` is 0 for a data zone and the number of index levels
// otherwise. The zone itself goes last, and a zone named a second time after being freed is found
// with its bit clear, which ends the work with KX_BITMAP_DISAGREES.
lib_status free_index(fs_change& c, uint32_t zone, int depth) {
  if (const lib_status st = check_zone_used(c, zone)) return st;
  const volume& v = *c.vol;
  if (depth > 0) {
    unsigned char* index = nullptr;
    if (const lib_status st = block_at(c, zone, false, index, false)) return st;
    // Copied: freeing below may read other blocks into the map.
    const std::vector<unsigned char> entries(index, index + v.block_size);
    for (uint32_t i = 0; i < v.index_entries; ++i) {
      const uint32_t z = get_zone_number(v, entries.data() + size_t{i} * v.zone_number_bytes);
      if (z != 0) {
        if (const lib_status st = free_index(c, z, depth - 1)) return st;
      }
    }
  }
  return free_zone(c, zone);
}

lib_status free_all_zones(fs_change& c, minix_inode& inode) {
  // The number of slots depends on the version's inode record.
  const int slots = c.vol->variant.version == 1 ? inode_v1::zone_slots : inode_v2::zone_slots;
  for (int i = 0; i < slots; ++i) {
    if (inode.i_zone[i] == 0) continue;
    // Slots 0 to 6 are data zones (depth 0); slots 7, 8 and 9 head trees of depth 1, 2 and 3.
    if (const lib_status st = free_index(c, inode.i_zone[i], i < DIRECT_ZONES ? 0 : i - DIRECT_ZONES + 1)) return st;
    // Cleared so that map_block allocates anew if the file is written again. The caller stores the
    // inode.
    inode.i_zone[i] = 0;
  }
  return 0;
}

// For names about to be created. The length is counted in bytes, and a name of exactly name_len is
// allowed: it fills the field with no NUL after it.
lib_status check_name(const volume& v, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return KX_FILE_EXISTS;
  return name.size() > v.name_len ? KX_NAME_TOO_LONG : 0;
}

lib_status check_inode_used(fs_change& c, uint32_t n) {
  bool set = false;
  if (const lib_status st = get_bit(c, inode_map(*c.vol), n, set)) return st;
  return set ? 0 : KX_BITMAP_DISAGREES;
}

// Takes the lowest free inode and sets its bit. The record keeps its old contents until the caller
// writes the new inode.
lib_status alloc_inode(fs_change& c, uint32_t& n) {
  const bitmap m = inode_map(*c.vol);
  uint64_t bit = 0;
  if (const lib_status st = find_clear(c, m, 1, bit)) return st;
  if (bit == 0) return KX_NO_FREE_INODE;
  minix_inode old{};
  if (const lib_status st = change_read_inode(c, static_cast<uint32_t>(bit), old)) return st;
  // A record with both a mode and links looks like an inode in use although its bit is clear;
  // taking it would overwrite a file, so the allocation stops before the bit is set.
  if (old.i_mode != 0 && old.i_nlinks != 0) return KX_BITMAP_DISAGREES;
  if (const lib_status st = put_bit(c, m, bit, true)) return st;
  n = static_cast<uint32_t>(bit);
  return 0;
}

// Gives the place of the entry at byte `offset` of the directory, or null with status 0 for a hole
// when `allocate` is not set. With `allocate` it may add zones to `dir`, which the caller must
// then write back. An entry has to lie within one block, as just its start is returned.
lib_status entry_at(fs_change& c, minix_inode& dir, uint64_t offset, bool allocate, bool will_change, unsigned char*& at) {
  at = nullptr;
  const volume& v = *c.vol;
  uint32_t zone = 0;
  if (const lib_status st = map_block(c, dir, offset / v.block_size, allocate, zone)) return st;
  if (zone == 0) return 0;
  unsigned char* block = nullptr;
  if (const lib_status st = block_at(c, zone, false, block, will_change)) return st;
  at = block + offset % v.block_size;
  return 0;
}

uint32_t entry_ino(const volume& v, const unsigned char* e) { return v.dir_ino_bytes == 2 ? get16(v, e) : get32(v, e); }

void put_entry(const volume& v, unsigned char* e, uint32_t ino, const std::string& name) {
  if (v.dir_ino_bytes == 2) {
    put16(v, e, static_cast<uint16_t>(ino));
  } else {
    put32(v, e, ino);
  }
  // The whole field is cleared first, so nothing of a longer name that had this slot remains after
  // a shorter one.
  std::memset(e + v.dir_ino_bytes, 0, v.name_len);
  std::memcpy(e + v.dir_ino_bytes, name.data(), std::min<size_t>(name.size(), v.name_len));
}

std::string_view entry_name(const volume& v, const unsigned char* e) {
  const char* stored = reinterpret_cast<const char*>(e + v.dir_ino_bytes);
  // A name that fills its field has no NUL, so the search for one is bounded by name_len.
  return {stored, strnlen(stored, v.name_len)};
}

// Hands each entry within the directory's size (holes left out) to `visit(offset, entry)`
// until it returns true; `found` tells whether it did.
template <class F>
lib_status each_entry(fs_change& c, minix_inode& dir, F visit, bool& found) {
  found = false;
  const volume& v = *c.vol;
  // A negative size would become a huge one in the unsigned comparison below.
  if (dir.i_size < 0 || dir.i_size > MAX_DIRECTORY_BYTES) return KX_DAMAGED_DIRECTORY;
  // A part of an entry at the end is not visited: with entries of 16 bytes and a size of 40, the
  // offsets are 0 and 16.
  for (uint64_t off = 0; off + v.dir_entry_size <= static_cast<uint64_t>(dir.i_size); off += v.dir_entry_size) {
    unsigned char* e = nullptr;
    if (const lib_status st = entry_at(c, dir, off, false, false, e)) return st;
    if (e && visit(off, e)) {
      found = true;
      return 0;
    }
  }
  return 0;
}

// The offset of the entry in use named `name`.
lib_status find_named(fs_change& c, minix_inode& dir, const std::string& name, uint64_t& at, uint32_t& ino) {
  // A name that is not there is no failure: the status is 0, `ino` is 0 and `at` is left as it
  // was.
  const volume& v = *c.vol;
  bool found = false;
  ino = 0;
  const lib_status st = each_entry(
      c, dir,
      [&](uint64_t off, const unsigned char* e) {
        // The number is tested first because a removed entry keeps its name and loses just its
        // inode number.
        if (entry_ino(v, e) == 0 || entry_name(v, e) != name) return false;
        at = off;
        ino = entry_ino(v, e);
        return true;
      },
      found);
  return st;
}

// Puts the entry into the first free slot, or else at the directory's end. Both ways write `dir`
// back, so link counts and times the caller has changed in it are stored too.
lib_status add_entry(fs_change& c, uint32_t dir_ino, minix_inode& dir, const std::string& name, uint32_t ino) {
  const volume& v = *c.vol;
  uint64_t free_at = 0;
  bool found = false;
  if (const lib_status st = each_entry(
          c, dir, [&](uint64_t off, const unsigned char* e) { return entry_ino(v, e) == 0 && (free_at = off, true); }, found))
    return st;
  if (found) {
    unsigned char* e = nullptr;
    if (const lib_status st = entry_at(c, dir, free_at, false, true, e)) return st;
    put_entry(v, e, ino, name);
    return change_write_inode(c, dir_ino, dir);
  }
  const uint64_t size = static_cast<uint64_t>(dir.i_size);
  // A size that is no whole number of entries ends with a part of one, which is left as it is.
  const uint64_t off = (size + v.dir_entry_size - 1) / v.dir_entry_size * v.dir_entry_size;
  // The new entry must end within what the zone lists reach and within the largest directory that
  // each_entry accepts, or it could not be found again.
  if (off + v.dir_entry_size > std::min<uint64_t>(reach(v), MAX_DIRECTORY_BYTES)) return KX_FILE_TOO_LARGE;
  unsigned char* e = nullptr;
  if (const lib_status st = entry_at(c, dir, off, true, true, e)) return st;
  put_entry(v, e, ino, name);
  // For a size of 40 and entries of 16 bytes the entry goes to offset 48 and the size becomes 64.
  dir.i_size = static_cast<int32_t>(off + v.dir_entry_size);
  return change_write_inode(c, dir_ino, dir);
}

// The directory `parent`, checked to be one in use, and no entry `name` in it yet.
lib_status open_parent(fs_change& c, uint32_t parent, const std::string& name, minix_inode& dir, uint32_t& existing) {
  if (const lib_status st = check_name(*c.vol, name)) return st;
  if (const lib_status st = check_inode_used(c, parent)) return st;
  if (const lib_status st = change_read_inode(c, parent, dir)) return st;
  if (!is_directory(dir.i_mode)) return KX_NOT_A_DIRECTORY;
  // A name already there is not refused here: `existing` gets its inode number, or 0. write_node
  // may replace such a file, while make_directory and add_link fail.
  return change_find_entry(c, dir, name, existing);
}

minix_inode new_inode(uint16_t type, const new_inode_meta& meta) {
  minix_inode n{};
  // The type comes from `type` alone; type bits in meta.mode are dropped. Links, size and zones
  // start at 0 for the caller to fill in.
  n.i_mode = static_cast<uint16_t>(type | (meta.mode & ~I_TYPE));
  n.i_uid = meta.uid;
  n.i_gid = meta.gid;
  n.i_atime = meta.atime;
  n.i_mtime = meta.mtime;
  n.i_ctime = meta.ctime;
  return n;
}

}  // namespace

const char* write_message(lib_status code) {
  switch (code) {
    case KX_NO_SPACE:
      return "No space left on the Minix file system";
    case KX_NO_FREE_INODE:
      return "No free inode left on the Minix file system";
    case KX_NAME_TOO_LONG:
      return "File name too long for the Minix file system";
    case KX_FILE_EXISTS:
      return "File exists";
    case KX_NOT_A_DIRECTORY:
      return "Not a directory";
    case KX_BITMAP_DISAGREES:
      return "The file system's bitmaps disagree with its inodes";
    case KX_FILE_TOO_LARGE:
      return "File too large for the Minix file system";
    case KX_UNWRITABLE_FORMAT:
      return "File systems with zones of several blocks are not written";
    case KX_IS_A_DIRECTORY:
      return "Is a directory";
    case KX_TOO_MANY_LINKS:
      return "Too many links";
    case KX_NO_SUCH_DIRECTORY:
      return "No such directory";
    case KX_NO_LINKS_ON_V1:
      return "Symbolic links are not kept on a V1 file system";
    case KX_NO_SUCH_FILE:
      return "No such file or directory";
    case KX_DIRECTORY_NOT_EMPTY:
      return "Directory not empty";
    case KX_MOVE_INTO_ITSELF:
      return "A directory cannot be moved into itself";
    default:
      // Codes not listed here get the library's general text.
      return lib_message(code);
  }
}

lib_status begin_change(const volume& vol, fs_change& out) {
  out = fs_change{};
  // The volume is kept by pointer and must outlive the change.
  out.vol = &vol;
  // The code above uses zone numbers as block numbers, which holds only for zones of one block.
  if (vol.zone_blocks != 1) return KX_UNWRITABLE_FORMAT;
  // Zones are made without reading them first: the image must hold the file system's last
  // block, so that none of them lies past its end.
  const uint32_t zones = zone_count(vol);
  // Without a data zone the size of the zone map, a subtraction of these two, would be
  // meaningless.
  if (zones == 0 || zones <= vol.sb.s_firstdatazone) return KX_NO_SPACE;
  unsigned char* last = nullptr;
  return block_at(out, zones - 1, false, last, false);
}

// Gives each dirty block with its byte offset in the file system. The contents are pointers into
// `change`, so the list must be used before the change is altered or destroyed.
std::vector<changed_block> changed_blocks(const fs_change& change) {
  std::vector<changed_block> out;
  for (const auto& [b, is_dirty] : change.dirty) {
    if (!is_dirty) continue;
    out.push_back({uint64_t{b} * change.vol->block_size, &change.blocks.at(b)});
  }
  return out;
}

// Reads through the change's blocks, so an inode written earlier in the same change is seen in its
// new state.
lib_status change_read_inode(fs_change& c, uint32_t n, minix_inode& out) {
  unsigned char* p = nullptr;
  if (const lib_status st = inode_place(c, n, p, false)) return st;
  out = minix_inode{};
  decode_inode(*c.vol, p, out);
  return 0;
}

lib_status change_write_inode(fs_change& c, uint32_t n, const minix_inode& in) {
  unsigned char* p = nullptr;
  if (const lib_status st = inode_place(c, n, p, true)) return st;
  const volume& v = *c.vol;
  // A V1 record has one time, the modification time, so access and change times are not stored.
  // Group and link count take one byte each, of which the low eight bits are kept.
  if (v.variant.version == 1) {
    using f = inode_v1;
    put16(v, p + f::i_mode.offset, in.i_mode);
    put16(v, p + f::i_uid.offset, in.i_uid);
    put32(v, p + f::i_size.offset, static_cast<uint32_t>(in.i_size));
    put32(v, p + f::i_mtime.offset, in.i_mtime);
    p[f::i_gid.offset] = static_cast<unsigned char>(in.i_gid);
    p[f::i_nlinks.offset] = static_cast<unsigned char>(in.i_nlinks);
    for (int i = 0; i < f::zone_slots; ++i) put16(v, p + element(f::i_zone, i).offset, static_cast<uint16_t>(in.i_zone[i]));
    return 0;
  }
  using f = inode_v2;
  const std::pair<field<uint16_t>, uint16_t> halves[] = {
      {f::i_mode, in.i_mode}, {f::i_nlinks, in.i_nlinks}, {f::i_uid, in.i_uid}, {f::i_gid, in.i_gid}};
  for (const auto& [at, x] : halves) put16(v, p + at.offset, x);
  const std::pair<field<uint32_t>, uint32_t> words[] = {{f::i_size, static_cast<uint32_t>(in.i_size)},
                                                        {f::i_atime, in.i_atime},
                                                        {f::i_mtime, in.i_mtime},
                                                        {f::i_ctime, in.i_ctime}};
  for (const auto& [at, x] : words) put32(v, p + at.offset, x);
  for (int i = 0; i < f::zone_slots; ++i) put32(v, p + element(f::i_zone, i).offset, in.i_zone[i]);
  return 0;
}

lib_status change_find_entry(fs_change& c, const minix_inode& dir_in, const std::string& name, uint32_t& ino) {
  // The search takes an inode it could add zones to. It allocates nothing here, and the copy lets
  // callers pass a const one.
  minix_inode dir = dir_in;
  uint64_t at = 0;
  return find_named(c, dir, name, at, ino);
}

// Follows the components from the root, without following symbolic links: one in the middle gives
// KX_NOT_A_DIRECTORY. When all are there, `missing` is their number. For a/b/c with a present and
// b not, `ino` is 0, `parent` is the inode of a and `missing` is 1, which tells the caller whether
// just the last name is lacking. No components give the root, as its own parent.
lib_status change_lookup(fs_change& c, const std::vector<std::string>& components, uint32_t& ino, uint32_t& parent,
                         size_t& missing) {
  uint32_t at = ROOT_INODE;
  parent = ROOT_INODE;
  missing = components.size();
  for (size_t i = 0; i < components.size(); ++i) {
    minix_inode dir{};
    if (const lib_status st = change_read_inode(c, at, dir)) return st;
    if (!is_directory(dir.i_mode)) return KX_NOT_A_DIRECTORY;
    uint32_t next = 0;
    if (const lib_status st = change_find_entry(c, dir, components[i], next)) return st;
    if (next == 0) {
      parent = at;
      missing = i;
      ino = 0;
      return 0;
    }
    parent = at;
    at = next;
  }
  ino = at;
  return 0;
}

lib_status make_directory(fs_change& c, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                          uint32_t& made) {
  const volume& v = *c.vol;
  minix_inode dir{};
  uint32_t existing = 0;
  if (const lib_status st = open_parent(c, parent, name, dir, existing)) return st;
  if (existing) return KX_FILE_EXISTS;
  // Checked before anything is allocated, since the new directory's ".." will be one more link to
  // the parent.
  if (dir.i_nlinks >= link_max(v)) return KX_TOO_MANY_LINKS;
  uint32_t n = 0;
  if (const lib_status st = alloc_inode(c, n)) return st;
  minix_inode node = new_inode(I_DIRECTORY, meta);
  // One link is the entry in the parent, the other the directory's own ".".
  node.i_nlinks = 2;
  unsigned char* block = nullptr;
  if (const lib_status st = alloc_zone(c, node.i_zone[0], block)) return st;
  put_entry(v, block, n, ".");
  put_entry(v, block + v.dir_entry_size, parent, "..");
  node.i_size = 2 * v.dir_entry_size;
  if (const lib_status st = change_write_inode(c, n, node)) return st;
  ++dir.i_nlinks;
  dir.i_mtime = dir.i_ctime = meta.ctime;
  // Also stores the parent's raised link count and new times.
  if (const lib_status st = add_entry(c, parent, dir, name, n)) return st;
  made = n;
  return 0;
}

namespace {

// A new inode of `type` with `data`, or an existing regular file's data replaced when the
// type is regular.
lib_status write_node(fs_change& c, uint32_t parent, const std::string& name, uint16_t type, const new_inode_meta& meta,
                      bool replace_meta, const unsigned char* data, size_t size, uint32_t& written) {
  const volume& v = *c.vol;
  // Tested before any edit. i_size is a signed 32-bit number, so INT32_MAX bounds the size
  // whatever the zone lists reach.
  if (size > reach(v) || size > static_cast<size_t>(INT32_MAX)) return KX_FILE_TOO_LARGE;
  minix_inode dir{};
  uint32_t n = 0;
  if (const lib_status st = open_parent(c, parent, name, dir, n)) return st;
  minix_inode node{};
  if (n != 0) {
    if (const lib_status st = check_inode_used(c, n)) return st;
    if (const lib_status st = change_read_inode(c, n, node)) return st;
    if (is_directory(node.i_mode)) return KX_IS_A_DIRECTORY;
    // Data is replaced just where a regular file meets a regular file; a symbolic link never takes
    // the place of an existing name.
    if (!is_regular(node.i_mode) || type != I_REGULAR) return KX_FILE_EXISTS;
    // The old zones are freed before new ones are taken, so a file can be rewritten on a full file
    // system when its new data needs no more zones than it had.
    if (const lib_status st = free_all_zones(c, node)) return st;
    if (replace_meta) {
      // Other names may lead to this inode, so its link count survives the new metadata.
      const uint16_t links = node.i_nlinks;
      node = new_inode(I_REGULAR, meta);
      node.i_nlinks = links;
    } else {
      // Mode, owner, group and access time stay as they were.
      node.i_mtime = meta.mtime;
      node.i_ctime = meta.ctime;
    }
  } else {
    if (const lib_status st = alloc_inode(c, n)) return st;
    node = new_inode(type, meta);
    node.i_nlinks = 1;
    // A new name changes the directory; replacing a file's data leaves the directory alone.
    dir.i_mtime = dir.i_ctime = meta.ctime;
    if (const lib_status st = add_entry(c, parent, dir, name, n)) return st;
  }
  node.i_size = static_cast<int32_t>(size);
  // For 2500 bytes and blocks of 1024, three blocks are written and the last takes 452 bytes. With
  // size 0 no zone is allocated.
  for (uint64_t k = 0; k * v.block_size < size; ++k) {
    uint32_t zone = 0;
    if (const lib_status st = map_block(c, node, k, true, zone)) return st;
    unsigned char* block = nullptr;
    // The inode has no zones left at this point, so map_block has just allocated this one as
    // zeros, and what follows the data in the last block stays zero.
    if (const lib_status st = block_at(c, zone, false, block, true)) return st;
    const size_t from = static_cast<size_t>(k * v.block_size);
    std::memcpy(block, data + from, std::min<size_t>(v.block_size, size - from));
  }
  // Written after the loop, because map_block has been filling in the zone slots of `node`.
  if (const lib_status st = change_write_inode(c, n, node)) return st;
  written = n;
  return 0;
}

}  // namespace

lib_status write_regular_file(fs_change& c, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                              bool replace_meta, const unsigned char* data, size_t size, uint32_t& written) {
  return write_node(c, parent, name, I_REGULAR, meta, replace_meta, data, size, written);
}

lib_status write_symbolic_link(fs_change& c, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                               const std::string& target, uint32_t& written) {
  if (c.vol->variant.version == 1) return KX_NO_LINKS_ON_V1;
  // The target must fit in one block with at least one zero byte after it.
  if (target.empty() || target.size() >= c.vol->block_size) return KX_NAME_TOO_LONG;
  return write_node(c, parent, name, I_SYMBOLIC_LINK, meta, false, reinterpret_cast<const unsigned char*>(target.data()),
                    target.size(), written);
}

namespace {

// The entry of `name` in `dir`, for changing: its place, null when none.
lib_status find_slot(fs_change& c, minix_inode& dir, const std::string& name, unsigned char*& slot) {
  slot = nullptr;
  uint64_t at = 0;
  uint32_t ino = 0;
  if (const lib_status st = find_named(c, dir, name, at, ino)) return st;
  // The block is marked as changed already here, so callers are expected to write to the slot.
  return ino == 0 ? 0 : entry_at(c, dir, at, false, true, slot);
}

// An inode number of 0 frees the slot. The name stays behind it, and add_entry overwrites both
// when it takes the slot.
void clear_entry(const volume& v, unsigned char* slot) {
  if (v.dir_ino_bytes == 2) {
    put16(v, slot, 0);
  } else {
    put32(v, slot, 0);
  }
}

// Frees inode `n`: its zones, its record and its bit.
lib_status free_inode(fs_change& c, uint32_t n, minix_inode& node) {
  if (const lib_status st = check_inode_used(c, n)) return st;
  if (const lib_status st = free_all_zones(c, node)) return st;
  // The record is cleared along with the bit, so alloc_inode, which refuses a free inode that
  // still looks used, can hand it out again.
  node = minix_inode{};
  if (const lib_status st = change_write_inode(c, n, node)) return st;
  return put_bit(c, inode_map(*c.vol), n, false);
}

// The inode `name` names in `parent`, which must be a directory in use.
lib_status named(fs_change& c, uint32_t parent, const std::string& name, minix_inode& dir, uint32_t& n,
                 minix_inode& node) {
  // "." and ".." cannot be removed or renamed through this; set_dot_dot finds ".." by find_slot
  // instead.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return KX_NO_SUCH_FILE;
  if (const lib_status st = check_inode_used(c, parent)) return st;
  if (const lib_status st = change_read_inode(c, parent, dir)) return st;
  if (!is_directory(dir.i_mode)) return KX_NOT_A_DIRECTORY;
  if (const lib_status st = change_find_entry(c, dir, name, n)) return st;
  if (n == 0) return KX_NO_SUCH_FILE;
  if (const lib_status st = check_inode_used(c, n)) return st;
  return change_read_inode(c, n, node);
}

// Frees the slot and stores `dir` with whatever the caller changed in it. The directory's size
// does not shrink.
lib_status drop_entry(fs_change& c, uint32_t parent, minix_inode& dir, const std::string& name) {
  unsigned char* slot = nullptr;
  if (const lib_status st = find_slot(c, dir, name, slot)) return st;
  if (!slot) return KX_NO_SUCH_FILE;
  clear_entry(*c.vol, slot);
  return change_write_inode(c, parent, dir);
}

lib_status is_empty_directory(fs_change& c, uint32_t n, bool& empty) {
  std::vector<std::string> names;
  if (const lib_status st = list_names(c, n, names)) return st;
  empty = names.empty();
  return 0;
}

// Points the ".." entry of directory `n` at `parent`.
lib_status set_dot_dot(fs_change& c, uint32_t n, uint32_t parent) {
  minix_inode dir{};
  if (const lib_status st = change_read_inode(c, n, dir)) return st;
  unsigned char* slot = nullptr;
  if (const lib_status st = find_slot(c, dir, "..", slot)) return st;
  // Every directory made here has "..", so one without it is reported as damaged.
  if (!slot) return KX_DAMAGED_DIRECTORY;
  const volume& v = *c.vol;
  if (v.dir_ino_bytes == 2) {
    put16(v, slot, static_cast<uint16_t>(parent));
  } else {
    put32(v, slot, parent);
  }
  return 0;
}

// The inode ".." of directory `n` names.
lib_status parent_of(fs_change& c, uint32_t n, uint32_t& parent) {
  minix_inode dir{};
  if (const lib_status st = change_read_inode(c, n, dir)) return st;
  // `parent` is 0, with status 0, when there is no ".." entry; rename_entry treats that as damage.
  return change_find_entry(c, dir, "..", parent);
}

}  // namespace

lib_status list_names(fs_change& c, uint32_t n, std::vector<std::string>& names) {
  names.clear();
  const volume& v = *c.vol;
  minix_inode dir{};
  if (const lib_status st = change_read_inode(c, n, dir)) return st;
  if (!is_directory(dir.i_mode)) return KX_NOT_A_DIRECTORY;
  bool found = false;
  return each_entry(
      c, dir,
      [&](uint64_t, const unsigned char* e) {
        const std::string_view name = entry_name(v, e);
        if (entry_ino(v, e) != 0 && name != "." && name != "..") names.emplace_back(name);
        // Never true, so the walk goes on to the last entry.
        return false;
      },
      found);
}

lib_status remove_file(fs_change& c, uint32_t parent, const std::string& name) {
  minix_inode dir{}, node{};
  uint32_t n = 0;
  if (const lib_status st = named(c, parent, name, dir, n, node)) return st;
  if (is_directory(node.i_mode)) return KX_IS_A_DIRECTORY;
  if (const lib_status st = drop_entry(c, parent, dir, name)) return st;
  // While other names remain the inode lives on with one link less. With the last name gone, its
  // zones, record and bit are freed.
  if (node.i_nlinks > 1) {
    --node.i_nlinks;
    return change_write_inode(c, n, node);
  }
  return free_inode(c, n, node);
}

lib_status remove_directory(fs_change& c, uint32_t parent, const std::string& name) {
  minix_inode dir{}, node{};
  uint32_t n = 0;
  if (const lib_status st = named(c, parent, name, dir, n, node)) return st;
  if (!is_directory(node.i_mode)) return KX_NOT_A_DIRECTORY;
  bool empty = false;
  if (const lib_status st = is_empty_directory(c, n, empty)) return st;
  if (!empty) return KX_DIRECTORY_NOT_EMPTY;
  if (const lib_status st = drop_entry(c, parent, dir, name)) return st;
  // The removed directory's ".." was a link to this one. The test keeps a count of 0 from wrapping
  // to 65535.
  if (dir.i_nlinks > 0) --dir.i_nlinks;
  // drop_entry stored the inode before the count was lowered, so it is written again.
  if (const lib_status st = change_write_inode(c, parent, dir)) return st;
  return free_inode(c, n, node);
}

// Moves the name, not the inode: the number and data stay, and a directory that changes parents
// gets a new ".." and moves one link from the old parent to the new. Inodes are read again after
// each step that may have rewritten them, since both parents can be the same directory.
lib_status rename_entry(fs_change& c, uint32_t from_parent, const std::string& from_name, uint32_t to_parent,
                        const std::string& to_name) {
  const volume& v = *c.vol;
  minix_inode from_dir{}, node{};
  uint32_t n = 0;
  if (const lib_status st = named(c, from_parent, from_name, from_dir, n, node)) return st;
  if (const lib_status st = check_name(v, to_name)) return st;
  const bool moves_dir = is_directory(node.i_mode);
  if (moves_dir) {
    // No directory below itself: the target's parents up to the root must not include it.
    for (uint32_t up = to_parent, steps = 0; up != ROOT_INODE; ++steps) {
      if (up == n) return KX_MOVE_INTO_ITSELF;
      // A chain of parents longer than the number of inodes must run in a circle that never
      // reaches the root.
      if (steps > v.sb.s_ninodes) return KX_DAMAGED_DIRECTORY;
      if (const lib_status st = parent_of(c, up, up)) return st;
      if (up == 0) return KX_DAMAGED_DIRECTORY;
    }
    // Needed for a target in the root, where the loop above does not run at all.
    if (to_parent == n) return KX_MOVE_INTO_ITSELF;
  }
  minix_inode to_dir{};
  uint32_t existing = 0;
  if (const lib_status st = open_parent(c, to_parent, to_name, to_dir, existing)) return st;
  // Both names already lead to the same inode, as hard links or as one and the same entry. As with
  // POSIX rename, nothing changes and both names stay.
  if (existing == n) return 0;
  if (existing != 0) {
    minix_inode there{};
    if (const lib_status st = change_read_inode(c, existing, there)) return st;
    // A directory replaces only a directory, which remove_directory then requires to be empty, and
    // any other inode only one that is no directory.
    if (is_directory(there.i_mode) != moves_dir) return moves_dir ? KX_NOT_A_DIRECTORY : KX_IS_A_DIRECTORY;
    lib_status st = moves_dir ? remove_directory(c, to_parent, to_name) : remove_file(c, to_parent, to_name);
    if (st) return st;
  }
  if (moves_dir && from_parent != to_parent) {
    // Removing the old target may have lowered this directory's link count, so the limit is tested
    // on the current record.
    if (const lib_status st = change_read_inode(c, to_parent, to_dir)) return st;
    if (to_dir.i_nlinks >= link_max(v)) return KX_TOO_MANY_LINKS;
  }
  // The old entry goes first: a rename within one directory may then take its slot.
  if (const lib_status st = change_read_inode(c, from_parent, from_dir)) return st;
  if (const lib_status st = drop_entry(c, from_parent, from_dir, from_name)) return st;
  if (moves_dir && from_parent != to_parent) {
    if (from_dir.i_nlinks > 0) --from_dir.i_nlinks;
    if (const lib_status st = change_write_inode(c, from_parent, from_dir)) return st;
  }
  // Without this read, a rename within one directory would let add_entry write back a copy from
  // before the old entry was dropped.
  if (const lib_status st = change_read_inode(c, to_parent, to_dir)) return st;
  if (moves_dir && from_parent != to_parent) {
    ++to_dir.i_nlinks;
    // The moved directory's ".." now counts as a link to the new parent; the raised count is
    // stored by add_entry below.
    if (const lib_status st = set_dot_dot(c, n, to_parent)) return st;
  }
  return add_entry(c, to_parent, to_dir, to_name, n);
}

lib_status add_link(fs_change& c, uint32_t parent, const std::string& name, uint32_t ino) {
  minix_inode dir{}, node{};
  uint32_t existing = 0;
  if (const lib_status st = open_parent(c, parent, name, dir, existing)) return st;
  if (existing) return KX_FILE_EXISTS;
  if (const lib_status st = check_inode_used(c, ino)) return st;
  if (const lib_status st = change_read_inode(c, ino, node)) return st;
  // Directories get no second name. This also means `ino` is not `parent`, so the copy in `dir` is
  // still current after the inode is written below.
  if (is_directory(node.i_mode)) return KX_IS_A_DIRECTORY;
  if (node.i_nlinks >= link_max(*c.vol)) return KX_TOO_MANY_LINKS;
  ++node.i_nlinks;
  if (const lib_status st = change_write_inode(c, ino, node)) return st;
  return add_entry(c, parent, dir, name, ino);
}
