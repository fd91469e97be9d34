/*
 * Reads Minix file systems of versions 1, 2 and 3 out of an image held in memory, in either byte
 * order, and can turn their byte order round in place. mi_open recognises the magic and derives
 * the geometry in an mi_fs, which the other readers need; mi_filesystems does this for a whole
 * image or for its partitions. From there an inode number leads to an mi_inode, walk_zones turns
 * its zone slots into byte offsets, and file data, directory entries and path lookups are built on
 * those. Reads through mi_get that would pass the end of the image throw std::runtime_error.
 */
#include "tests/support/minix_image.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <stdexcept>

namespace {

constexpr uint16_t I_TYPE = 0170000;
constexpr uint16_t I_DIRECTORY = 0040000;
constexpr uint16_t I_REGULAR = 0100000;
constexpr uint16_t I_SYMLINK = 0120000;

uint32_t get_le(const fx_bytes& b, uint64_t at, int width) {
  if (at + static_cast<uint64_t>(width) > b.size()) throw std::runtime_error("minix_image: read past the image");
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<uint64_t>(i)];
  return v;
}

uint16_t swapped16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

struct variant_of_magic {
  uint16_t magic;
  int version;
  int name_len;
};
// At byte 16 of the superblock; V3's magic lies at byte 24.
constexpr variant_of_magic magics_at_16[] = {{0x137F, 1, 14}, {0x138F, 1, 30}, {0x2468, 2, 14}, {0x2478, 2, 30}};
constexpr uint16_t v3_magic = 0x4D5A;

// Offsets and widths of the superblock's fields.
struct field {
  uint32_t at;
  int width;
};
const std::vector<field> v1_super = {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 2}, {18, 2}};
const std::vector<field> v2_super = {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 2}, {18, 2}, {20, 4}};
const std::vector<field> v3_super = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}, {14, 2}, {16, 4}, {20, 4},
                                     {24, 2}, {26, 2}, {28, 2}};
// Bytes 12 and 13 are absent because V1 keeps the gid and the link count there in one byte each,
// which have no order to turn.
const std::vector<field> v1_inode = {{0, 2}, {2, 2}, {4, 4}, {8, 4}, {14, 2}, {16, 2}, {18, 2}, {20, 2}, {22, 2},
                                     {24, 2}, {26, 2}, {28, 2}, {30, 2}};
const std::vector<field> v2_inode = {{0, 2},  {2, 2},  {4, 2},  {6, 2},  {8, 4},  {12, 4}, {16, 4}, {20, 4}, {24, 4},
                                     {28, 4}, {32, 4}, {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}};

int zone_slots(const mi_fs& fs) { return fs.version == 1 ? 9 : 10; }

// Walks the zone lists of `inode` over its size: `index` gets the byte offset of every index
// zone, `data` the offset of every data zone in order (0 for a hole).
void walk_zones(const fx_bytes& image, const mi_fs& fs, const mi_inode& inode,
                const std::function<void(uint64_t)>& index, const std::function<void(uint64_t)>& data) {
  const uint64_t size = inode.size > 0 ? static_cast<uint64_t>(inode.size) : 0;
  // Rounded up: with 1024-byte zones a size of 1025 gives 2 zones. The walk stops when this
  // reaches zero, so slots beyond the size are not looked at.
  uint64_t left = (size + fs.zone_size - 1) / fs.zone_size;
  const uint64_t per_index = fs.zone_size / fs.zone_width;
  auto zone_at = [&](uint32_t z) {
    const uint64_t at = fs.start + static_cast<uint64_t>(z) * fs.zone_size;
    if (z >= fs.zones || at + fs.zone_size > image.size()) throw std::runtime_error("minix_image: zone past the disk");
    return at;
  };
  // Zones covered by a tree of `level` under one slot.
  auto span = [&](int level) {
    // With 1024-byte zones and 4-byte numbers an index zone holds 256, so levels 0 to 3 span 1,
    // 256, 65536 and 16777216 zones.
    uint64_t n = 1;
    for (int i = 0; i < level; ++i) n *= per_index;
    return n;
  };
  std::function<void(uint32_t, int)> visit = [&](uint32_t z, int level) {
    if (left == 0) return;
    if (z == 0) {
      // A zero at an upper level stands for the whole subtree, cut to what the size still needs.
      // Real zones here have number 1 or more, so offset 0 cannot be mistaken for one.
      const uint64_t skip = std::min(left, span(level));
      for (uint64_t i = 0; i < skip; ++i) data(0);
      left -= skip;
      return;
    }
    const uint64_t at = zone_at(z);
    if (level == 0) {
      data(at);
      --left;
      return;
    }
    index(at);
    for (uint64_t i = 0; i < per_index && left > 0; ++i) {
      visit(mi_get(image, fs, at + i * fs.zone_width, static_cast<int>(fs.zone_width)), level - 1);
    }
  };
  // Slots 0 to 6 point at data; slot 7 is single, slot 8 double and, beyond V1, slot 9 triple
  // indirect.
  for (int slot = 0; slot < zone_slots(fs) && left > 0; ++slot) visit(inode.zones[slot], slot < 7 ? 0 : slot - 6);
}

bool has_signature(const fx_bytes& image, uint64_t sector) {
  const uint64_t at = sector * 512;
  return at + 512 <= image.size() && image[at + 510] == 0x55 && image[at + 511] == 0xAA;
}

}  // namespace

uint32_t mi_get(const fx_bytes& image, const mi_fs& fs, uint64_t at, int width) {
  const uint32_t v = get_le(image, at, width);
  if (!fs.big_endian || width == 1) return v;
  return width == 2 ? swapped16(static_cast<uint16_t>(v)) : __builtin_bswap32(v);
}

void mi_put(fx_bytes& image, const mi_fs& fs, uint64_t at, int width, uint32_t value) {
  if (at + static_cast<uint64_t>(width) > image.size()) throw std::runtime_error("minix_image: write past the image");
  for (int i = 0; i < width; ++i) {
    // For 0x1234 in two bytes, big-endian shifts by 8 and then 0 and stores 12 34; little-endian
    // stores 34 12.
    const int shift = 8 * (fs.big_endian ? width - 1 - i : i);
    image[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> shift);
  }
}

std::optional<mi_fs> mi_open(const fx_bytes& image, uint64_t start) {
  mi_fs fs;
  fs.start = start;
  fs.superblock = start + 1024;
  if (fs.superblock + 32 > image.size()) return std::nullopt;
  const uint16_t at16 = static_cast<uint16_t>(get_le(image, fs.superblock + 16, 2));
  const uint16_t at24 = static_cast<uint16_t>(get_le(image, fs.superblock + 24, 2));
  for (const variant_of_magic& m : magics_at_16) {
    // A magic that matches only when swapped shows a big-endian file system: bytes 7F 13 mean a
    // little-endian V1, 13 7F a big-endian one. mi_get relies on big_endian, so this must be
    // settled before the other fields are read.
    if (at16 == m.magic || at16 == swapped16(m.magic)) {
      fs.version = m.version;
      fs.name_len = m.name_len;
      fs.magic = m.magic;
      fs.big_endian = at16 != m.magic;
    }
  }
  if (fs.version == 0 && (at24 == v3_magic || at24 == swapped16(v3_magic))) {
    fs.version = 3;
    fs.name_len = 60;
    fs.magic = v3_magic;
    fs.big_endian = at24 != v3_magic;
  }
  if (fs.version == 0) return std::nullopt;
  const uint64_t sb = fs.superblock;
  uint16_t log_zone_size = 0;
  if (fs.version == 3) {
    fs.ninodes = mi_get(image, fs, sb, 4);
    fs.imap_blocks = static_cast<uint16_t>(mi_get(image, fs, sb + 6, 2));
    fs.zmap_blocks = static_cast<uint16_t>(mi_get(image, fs, sb + 8, 2));
    log_zone_size = static_cast<uint16_t>(mi_get(image, fs, sb + 12, 2));
    fs.zones = mi_get(image, fs, sb + 20, 4);
    fs.block_size = mi_get(image, fs, sb + 28, 2);
  } else {
    fs.ninodes = mi_get(image, fs, sb, 2);
    fs.imap_blocks = static_cast<uint16_t>(mi_get(image, fs, sb + 4, 2));
    fs.zmap_blocks = static_cast<uint16_t>(mi_get(image, fs, sb + 6, 2));
    log_zone_size = static_cast<uint16_t>(mi_get(image, fs, sb + 10, 2));
    fs.zones = fs.version == 1 ? mi_get(image, fs, sb + 2, 2) : mi_get(image, fs, sb + 20, 4);
  }
  // Keeps zone_size from being zero, which later divisions need, and bounds the shift: a 16-bit
  // block size shifted by 8 still fits in 32 bits.
  if (fs.block_size < 1024 || log_zone_size > 8) return std::nullopt;
  fs.zone_size = fs.block_size << log_zone_size;
  fs.entry_size = static_cast<uint32_t>(fs.name_len) + (fs.version == 3 ? 4 : 2);
  fs.inode_size = fs.version == 1 ? 32 : 64;
  fs.zone_width = fs.version == 1 ? 2 : 4;
  // The boot block and superblock count as two blocks, then come the bitmaps: with one block for
  // each map and 1024-byte blocks the table starts 4096 bytes in.
  fs.inode_table = start + (2ull + fs.imap_blocks + fs.zmap_blocks) * fs.block_size;
  return fs;
}

std::vector<mi_fs> mi_filesystems(const fx_bytes& image) {
  if (auto whole = mi_open(image, 0)) return {*whole};
  std::vector<mi_fs> found;
  std::set<uint64_t> starts;
  auto add = [&](uint64_t sector) {
    // A sub-partition may begin at the same sector as its primary; listing it twice would make
    // mi_swap_byte_order turn it round twice and so undo the change.
    if (!starts.insert(sector).second) return;
    if (auto fs = mi_open(image, sector * 512)) found.push_back(*fs);
  };
  if (!has_signature(image, 0)) return found;
  for (int i = 0; i < 4; ++i) {
    const uint64_t entry = 446 + 16 * static_cast<uint64_t>(i);
    if (image[entry + 4] != 0x81) continue;
    const uint64_t start = get_le(image, entry + 8, 4);
    // A primary may hold a file system itself or a sub-partition table in its first sector, so
    // both are tried. Starts in that table are taken as absolute sectors.
    add(start);
    if (!has_signature(image, start)) continue;
    for (int j = 0; j < 4; ++j) {
      const uint64_t sub = start * 512 + 446 + 16 * static_cast<uint64_t>(j);
      if (image[sub + 4] == 0x81 && get_le(image, sub + 12, 4) != 0) add(get_le(image, sub + 8, 4));
    }
  }
  return found;
}

// Inode numbers start at 1, so inode 3 on V2 lies 128 bytes into the table. The number is not
// compared with ninodes here.
uint64_t mi_inode_at(const mi_fs& fs, uint32_t ino) {
  if (ino == 0) throw std::runtime_error("minix_image: inode 0");
  return fs.inode_table + static_cast<uint64_t>(ino - 1) * fs.inode_size;
}

// The last slot ends with the inode: on V1 slot 8 is at 14 + 16 = 30 of 32 bytes, otherwise slot 9
// is at 24 + 36 = 60 of 64.
uint64_t mi_zone_slot_at(const mi_fs& fs, uint32_t ino, int slot) {
  return mi_inode_at(fs, ino) + (fs.version == 1 ? 14 : 24) + static_cast<uint64_t>(slot) * fs.zone_width;
}

mi_inode mi_read_inode(const fx_bytes& image, const mi_fs& fs, uint32_t ino) {
  const uint64_t at = mi_inode_at(fs, ino);
  mi_inode n;
  auto get = [&](uint32_t off, int width) { return mi_get(image, fs, at + off, width); };
  n.mode = static_cast<uint16_t>(get(0, 2));
  if (fs.version == 1) {
    n.uid = static_cast<uint16_t>(get(2, 2));
    n.size = static_cast<int32_t>(get(4, 4));
    n.atime = n.mtime = n.ctime = get(8, 4);
    n.gid = static_cast<uint16_t>(get(12, 1));
    n.nlinks = static_cast<uint16_t>(get(13, 1));
  } else {
    n.nlinks = static_cast<uint16_t>(get(2, 2));
    n.uid = static_cast<uint16_t>(get(4, 2));
    n.gid = static_cast<uint16_t>(get(6, 2));
    n.size = static_cast<int32_t>(get(8, 4));
    n.atime = get(12, 4);
    n.mtime = get(16, 4);
    n.ctime = get(20, 4);
  }
  for (int slot = 0; slot < zone_slots(fs); ++slot) {
    n.zones[slot] = mi_get(image, fs, mi_zone_slot_at(fs, ino, slot), static_cast<int>(fs.zone_width));
  }
  return n;
}

std::vector<uint64_t> mi_data_zones(const fx_bytes& image, const mi_fs& fs, const mi_inode& inode) {
  std::vector<uint64_t> zones;
  walk_zones(image, fs, inode, [](uint64_t) {}, [&](uint64_t at) { zones.push_back(at); });
  return zones;
}

std::string mi_read_data(const fx_bytes& image, const mi_fs& fs, const mi_inode& inode) {
  std::string out;
  for (uint64_t at : mi_data_zones(image, fs, inode)) {
    if (at == 0) {
      out.append(fs.zone_size, '\0');
    } else {
      out.append(reinterpret_cast<const char*>(image.data() + at), fs.zone_size);
    }
  }
  // Whole zones were appended, so this cuts the tail: 1500 bytes held in two 1024-byte zones
  // shrink from 2048 to 1500.
  out.resize(inode.size > 0 ? static_cast<size_t>(inode.size) : 0);
  return out;
}

// Free slots outside holes come back too, with ino 0, so a caller after names must skip them;
// swap_fs collects their places as well.
std::vector<mi_entry> mi_read_dir(const fx_bytes& image, const mi_fs& fs, const mi_inode& dir) {
  std::vector<mi_entry> entries;
  const uint64_t size = dir.size > 0 ? static_cast<uint64_t>(dir.size) : 0;
  const uint64_t count = size / fs.entry_size;
  const uint32_t per_zone = fs.zone_size / fs.entry_size;
  const int ino_width = fs.version == 3 ? 4 : 2;
  const std::vector<uint64_t> zones = mi_data_zones(image, fs, dir);
  for (uint64_t i = 0; i < count; ++i) {
    // With 16-byte entries and 1024-byte zones, entry 70 is in the second zone at offset 6 * 16 =
    // 96.
    const uint64_t zone = zones.at(i / per_zone);
    if (zone == 0) continue;  // a hole holds only free slots
    mi_entry e;
    e.at = zone + (i % per_zone) * fs.entry_size;
    e.ino = mi_get(image, fs, e.at, ino_width);
    const char* name = reinterpret_cast<const char*>(image.data() + e.at + ino_width);
    // A name that fills its field has no terminator, hence the bound.
    e.name.assign(name, std::find(name, name + fs.name_len, '\0'));
    entries.push_back(e);
  }
  return entries;
}

// Gives 0 when a component is missing or its parent is not a directory; symbolic links are not
// followed. Empty components are skipped, so "/a//b" equals "a/b", and an empty path gives the
// root.
uint32_t mi_lookup(const fx_bytes& image, const mi_fs& fs, const std::string& path) {
  uint32_t ino = 1;
  size_t at = 0;
  while (at < path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) {
      const std::string name = path.substr(at, end - at);
      const mi_inode dir = mi_read_inode(image, fs, ino);
      if ((dir.mode & I_TYPE) != I_DIRECTORY) return 0;
      uint32_t next = 0;
      for (const mi_entry& e : mi_read_dir(image, fs, dir)) {
        if (e.ino != 0 && e.name == name) {
          next = e.ino;
          break;
        }
      }
      if (next == 0) return 0;
      ino = next;
    }
    at = end + 1;
  }
  return ino;
}

namespace {

void reverse_bytes(fx_bytes& image, uint64_t at, uint32_t width) {
  const auto first = image.begin() + static_cast<std::ptrdiff_t>(at);
  std::reverse(first, first + width);
}

void reverse_fields(fx_bytes& image, uint64_t base, const std::vector<field>& list) {
  for (const field& f : list) reverse_bytes(image, base + f.at, static_cast<uint32_t>(f.width));
}

// Finds, reading the file system in its present order, every index zone and directory entry
// reached from the root; then turns their numbers round, and those of every inode and of
// the superblock. Each place is turned once, however often it is reached.
void swap_fs(fx_bytes& image, const mi_fs& fs) {
  // Sets, because reversing a place a second time would restore the old order. Nothing is changed
  // until the walk ends, as the readers still expect the order recorded in fs.
  std::set<uint64_t> index_zones, entries;
  std::set<uint32_t> seen = {1};
  std::vector<uint32_t> queue = {1};
  while (!queue.empty()) {
    const uint32_t ino = queue.back();
    queue.pop_back();
    const mi_inode n = mi_read_inode(image, fs, ino);
    const uint16_t type = n.mode & I_TYPE;
    // Other types, such as devices, may keep something other than zone numbers in their slots.
    if (type != I_DIRECTORY && type != I_REGULAR && type != I_SYMLINK) continue;
    walk_zones(image, fs, n, [&](uint64_t index) { index_zones.insert(index); }, [](uint64_t) {});
    if (type != I_DIRECTORY) continue;
    for (const mi_entry& e : mi_read_dir(image, fs, n)) {
      entries.insert(e.at);
      // The seen set ends the loops that "." and ".." make and has a hard-linked inode walked
      // once.
      if (e.ino != 0 && e.ino <= fs.ninodes && seen.insert(e.ino).second) queue.push_back(e.ino);
    }
  }
  for (uint64_t zone : index_zones) {
    for (uint64_t at = zone; at < zone + fs.zone_size; at += fs.zone_width) reverse_bytes(image, at, fs.zone_width);
  }
  for (uint64_t at : entries) reverse_bytes(image, at, fs.version == 3 ? 4 : 2);
  // Inodes that are free or not reached from the root are turned too. fs was filled before the
  // change, so its numbers stay valid throughout.
  for (uint32_t ino = 1; ino <= fs.ninodes; ++ino) {
    reverse_fields(image, mi_inode_at(fs, ino), fs.version == 1 ? v1_inode : v2_inode);
  }
  reverse_fields(image, fs.superblock, fs.version == 1 ? v1_super : fs.version == 2 ? v2_super : v3_super);
}

}  // namespace

void mi_swap_byte_order(fx_bytes& image) {
  // The file systems are located before the first one is changed. The partition tables are left as
  // they are, little-endian.
  const std::vector<mi_fs> all = mi_filesystems(image);
  if (all.empty()) throw std::runtime_error("minix_image: no Minix file system in the image");
  for (const mi_fs& fs : all) swap_fs(image, fs);
}
