/*
 * Builds Minix file systems, and disks with partition tables, as byte vectors. A test starts with
 * fx_new_fs, adds nodes and links to the fx_fs, and calls fx_build, which turns that description
 * into an image. Afterwards the put and set functions can damage or change single fields; they
 * find inodes from the same fx_fs, so its layout fields must stay as they were for the build.
 * fx_new_disk and fx_place put images on a partitioned disk, and directories from fx_temp_dir are
 * removed at exit.
 */
#include "tests/support/fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

uint32_t zone_bytes(const fx_fs& fs) { return fs.block_size << fs.log_zone_size; }
// Zone numbers take two bytes in V1 and four in the others, so a 1024-byte index zone lists 512 or
// 256 zones.
uint32_t entries_per_index(const fx_fs& fs) { return zone_bytes(fs) / (fs.version == 1 ? 2 : 4); }

// Zones are handed out in rising order and never given back. Numbers count from the start of the
// file system, so zone z begins at z * zone_bytes; the check wants its end inside the image too.
uint32_t alloc_zone(fx_fs& fs, fx_bytes& img) {
  const uint32_t z = fs.next_zone++;
  if (static_cast<uint64_t>(z + 1) * zone_bytes(fs) > img.size()) {
    throw std::runtime_error("fixture: file system too small for its contents");
  }
  return z;
}

uint8_t* zone_ptr(const fx_fs& fs, fx_bytes& img, uint32_t z) {
  return img.data() + static_cast<size_t>(z) * zone_bytes(fs);
}

// Writes the `bytes` low bytes of v at p in the file system's byte order.
void put_field(const fx_fs& fs, uint8_t* p, int bytes, uint32_t v) {
  // 0x1234 in two bytes is 34 12, or 12 34 when big-endian.
  for (int b = 0; b < bytes; ++b) p[fs.big_endian ? bytes - 1 - b : b] = static_cast<uint8_t>(v >> (8 * b));
}

void put_entry(const fx_fs& fs, uint8_t* index, uint32_t i, uint32_t zone) {
  const int width = fs.version == 1 ? 2 : 4;
  put_field(fs, index + static_cast<size_t>(width) * i, width, zone);
}

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

// Writes zones of `data` starting at zone index `first` (in data zones) and returns the
// zone number of the data zone, or of an index zone of `level` listing the zones below it.
// Returns 0 for a hole.
uint32_t write_level(fx_fs& fs, fx_bytes& img, const fx_node& n, uint64_t& pos, int level) {
  const uint64_t zb = zone_bytes(fs);
  // Past the end of the data there is nothing to list. This lets fx_build call for each slot
  // without knowing the file's length.
  if (pos >= n.data.size()) return 0;
  if (level == 0) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(zb, n.data.size() - pos));
    const char* src = n.data.data() + pos;
    // Moves on by a whole zone even when less was copied. With 1024-byte zones, 1500 bytes copy
    // 1024 and then 476, and pos ends at 2048. The rest of the zone stays zero from the new image.
    pos += zb;
    // A hole takes no zone, but pos has already moved, so later data keeps its place.
    if (n.sparse && all_zero(src, len)) return 0;
    const uint32_t z = alloc_zone(fs, img);
    std::memcpy(zone_ptr(fs, img, z), src, len);
    return z;
  }
  std::vector<uint32_t> list;
  const uint32_t per = entries_per_index(fs);
  bool any = false;
  for (uint32_t i = 0; i < per && pos < n.data.size(); ++i) {
    const uint32_t z = write_level(fs, img, n, pos, level - 1);
    list.push_back(z);
    any = any || z != 0;
  }
  // An index zone that would list only holes becomes a hole itself, at any level.
  if (!any && n.sparse) return 0;
  // The index zone is allocated after the zones it lists, so it has a higher number than they do.
  const uint32_t iz = alloc_zone(fs, img);
  uint8_t* p = zone_ptr(fs, img, iz);
  for (uint32_t i = 0; i < list.size(); ++i) put_entry(fs, p, i, list[i]);
  return iz;
}

// V1 packs an inode into 32 bytes, with one byte each for group and link count, a single time and
// nine 16-bit zones from offset 14. The others use 64 bytes, with three times and ten 32-bit zones
// from offset 24. fx_set_zone and fx_set_size repeat these offsets and must change with them.
void write_inode(const fx_fs& fs, fx_bytes& img, uint32_t ino, const fx_node& n, int32_t size) {
  const size_t off = fx_inode_offset(fs, ino);
  if (fs.version == 1) {
    fx_put16(fs, img, off + 0, n.mode);
    fx_put16(fs, img, off + 2, n.uid);
    fx_put32(fs, img, off + 4, static_cast<uint32_t>(size));
    fx_put32(fs, img, off + 8, static_cast<uint32_t>(n.mtime));
    img[off + 12] = static_cast<uint8_t>(n.gid);
    img[off + 13] = static_cast<uint8_t>(n.nlinks);
    for (int i = 0; i < 9; ++i) fx_put16(fs, img, off + 14 + 2 * i, static_cast<uint16_t>(n.zones[i]));
  } else {
    fx_put16(fs, img, off + 0, n.mode);
    fx_put16(fs, img, off + 2, n.nlinks);
    fx_put16(fs, img, off + 4, n.uid);
    fx_put16(fs, img, off + 6, n.gid);
    fx_put32(fs, img, off + 8, static_cast<uint32_t>(size));
    fx_put32(fs, img, off + 12, static_cast<uint32_t>(n.atime));
    fx_put32(fs, img, off + 16, static_cast<uint32_t>(n.mtime));
    fx_put32(fs, img, off + 20, static_cast<uint32_t>(n.ctime));
    for (int i = 0; i < 10; ++i) fx_put32(fs, img, off + 24 + 4 * i, n.zones[i]);
  }
}

void write_super_block(const fx_fs& fs, fx_bytes& img) {
  // The super block starts at byte 1024 whatever the block size.
  const size_t sb = 1024;
  const uint32_t zones = fs.blocks >> fs.log_zone_size;
  if (fs.version == 3) {
    fx_put32(fs, img, sb + 0, fs.ninodes);
    fx_put16(fs, img, sb + 6, static_cast<uint16_t>(fs.imap_blocks));
    fx_put16(fs, img, sb + 8, static_cast<uint16_t>(fs.zmap_blocks));
    fx_put16(fs, img, sb + 10, static_cast<uint16_t>(fs.first_data_zone));
    fx_put16(fs, img, sb + 12, static_cast<uint16_t>(fs.log_zone_size));
    fx_put32(fs, img, sb + 16, 0x7fffffffu);
    fx_put32(fs, img, sb + 20, zones);
    fx_put16(fs, img, sb + 24, 0x4D5A);
    fx_put16(fs, img, sb + 28, static_cast<uint16_t>(fs.block_size));
    return;
  }
  const bool v1 = fs.version == 1;
  const bool long_names = fs.name_len == 30;
  fx_put16(fs, img, sb + 0, static_cast<uint16_t>(fs.ninodes));
  // V1 holds its zone count in 16 bits here; V2 leaves this zero and uses the 32-bit field at
  // offset 20.
  fx_put16(fs, img, sb + 2, v1 ? static_cast<uint16_t>(zones) : 0);
  fx_put16(fs, img, sb + 4, static_cast<uint16_t>(fs.imap_blocks));
  fx_put16(fs, img, sb + 6, static_cast<uint16_t>(fs.zmap_blocks));
  fx_put16(fs, img, sb + 8, static_cast<uint16_t>(fs.first_data_zone));
  fx_put16(fs, img, sb + 10, static_cast<uint16_t>(fs.log_zone_size));
  fx_put32(fs, img, sb + 12, v1 ? 268966912u : 0x7fffffffu);
  // The magic number tells a reader both the version and the name length, so name_len must be set
  // before the build.
  fx_put16(fs, img, sb + 16, v1 ? (long_names ? 0x138F : 0x137F) : (long_names ? 0x2478 : 0x2468));
  fx_put32(fs, img, sb + 20, v1 ? 0 : zones);
}

std::vector<std::string> temp_dirs;
// Declared after temp_dirs and so destroyed before it, which keeps the list alive while it is
// walked. The error_code form of remove_all reports failure without throwing, as a destructor must
// not.
struct temp_cleanup {
  ~temp_cleanup() {
    for (const std::string& d : temp_dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
} cleanup_at_exit;

}  // namespace

fx_fs fx_new_fs(int version, uint32_t blocks, uint32_t ninodes, int log_zone_size) {
  fx_fs fs;
  fs.version = version;
  fs.name_len = version == 3 ? 60 : 14;
  fs.blocks = blocks;
  fs.ninodes = ninodes;
  fs.log_zone_size = log_zone_size;
  // Slot 0 stays unused, so a node's index is its inode number and the root becomes 1.
  fs.nodes.resize(1);
  fx_node root;
  root.mode = 040755;
  root.nlinks = 2;
  const uint16_t r = fx_new_node(fs, root);
  fx_link(fs, r, ".", r);
  // The root is its own parent.
  fx_link(fs, r, "..", r);
  return fs;
}

// The number comes back in 16 bits; fx_place_node serves inode numbers above 65535.
uint16_t fx_new_node(fx_fs& fs, const fx_node& node) {
  fs.nodes.push_back(node);
  fs.nodes.back().used = true;
  return static_cast<uint16_t>(fs.nodes.size() - 1);
}

// Puts a node at a chosen number at or past the end of the list, filling the gap with default
// nodes. Later nodes from fx_new_node follow after it.
uint32_t fx_place_node(fx_fs& fs, uint32_t ino, const fx_node& node) {
  if (ino < fs.nodes.size()) throw std::runtime_error("fixture: a node is placed below the last one");
  fs.nodes.resize(ino);
  fs.nodes.push_back(node);
  fs.nodes.back().used = true;
  return ino;
}

// The reference is good only until the next node is added, as the vector may then move. An unknown
// number throws.
fx_node& fx_at(fx_fs& fs, uint16_t ino) { return fs.nodes.at(ino); }

// Adds the directory entry only. Link counts are left alone, so a test that makes a second name
// for a file must raise nlinks itself.
void fx_link(fx_fs& fs, uint32_t dir, const std::string& name, uint32_t ino) {
  fs.nodes.at(dir).entries.emplace_back(ino, name);
}

namespace {

fx_node new_dir(uint16_t mode) {
  fx_node d;
  d.mode = mode;
  // Its name in the parent and its own "." make two links.
  d.nlinks = 2;
  return d;
}

void enter_dir(fx_fs& fs, uint32_t parent, const std::string& name, uint32_t ino) {
  fx_link(fs, ino, ".", ino);
  fx_link(fs, ino, "..", parent);
  fx_link(fs, parent, name, ino);
  // The new directory's ".." is one more link to the parent.
  fs.nodes[parent].nlinks++;
}

}  // namespace

uint16_t fx_mkdir(fx_fs& fs, uint16_t parent, const std::string& name, uint16_t mode) {
  const uint16_t ino = fx_new_node(fs, new_dir(mode));
  enter_dir(fs, parent, name, ino);
  return ino;
}

uint32_t fx_place_dir(fx_fs& fs, uint32_t parent, const std::string& name, uint32_t ino) {
  fx_place_node(fs, ino, new_dir(040755));
  enter_dir(fs, parent, name, ino);
  return ino;
}

uint16_t fx_file(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& data, uint16_t mode) {
  fx_node f;
  f.mode = mode;
  f.data = data;
  const uint16_t ino = fx_new_node(fs, f);
  fx_link(fs, dir, name, ino);
  return ino;
}

// Zones of the data that are all zero become holes when the image is built.
uint16_t fx_sparse_file(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& data) {
  const uint16_t ino = fx_file(fs, dir, name, data);
  fs.nodes[ino].sparse = true;
  return ino;
}

// The target is stored as file data, under a symlink mode.
uint16_t fx_symlink(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& target) {
  return fx_file(fs, dir, name, target, 0120777);
}

// Blocks 0 and 1 come first, then the two bitmaps. One block for each bitmap puts the table at
// block 4.
uint32_t fx_inode_table_block(const fx_fs& fs) {
  return 2u + static_cast<uint32_t>(fs.imap_blocks) + static_cast<uint32_t>(fs.zmap_blocks);
}

size_t fx_inode_offset(const fx_fs& fs, uint32_t ino) {
  const size_t isize = fs.version == 1 ? 32 : 64;
  // Inode numbers start at 1. In V2 with 1024-byte blocks and the table at block 4, inode 3 lies
  // at 4096 + 2 * 64 = 4224.
  return static_cast<size_t>(fx_inode_table_block(fs)) * fs.block_size + static_cast<size_t>(ino - 1) * isize;
}

// Gives 16 bytes for names of 14, 32 for names of 30, and 64 in V3 with names of 60.
size_t fx_dir_entry_size(const fx_fs& fs) { return (fs.version == 3 ? 4u : 2u) + fs.name_len; }

fx_bytes fx_build(fx_fs& fs) {
  fx_bytes img(static_cast<size_t>(fs.blocks) * fs.block_size, 0);
  const uint32_t isize = fs.version == 1 ? 32 : 64;
  const uint32_t inode_blocks =
      static_cast<uint32_t>((static_cast<uint64_t>(fs.ninodes) * isize + fs.block_size - 1) / fs.block_size);
  const uint32_t first_free_block = fx_inode_table_block(fs) + inode_blocks;
  const uint32_t zb = 1u << fs.log_zone_size;
  // Rounds up to a whole zone; zb counts blocks here, not bytes. 100 inodes in V2 with 1024-byte
  // blocks fill 7 blocks, so after a table at block 4 the first free block is 11, and with two
  // blocks to a zone the data starts at zone 6, block 12.
  fs.first_data_zone = (first_free_block + zb - 1) / zb;
  fs.next_zone = fs.first_data_zone;
  if (fs.nodes.size() - 1 > fs.ninodes) throw std::runtime_error("fixture: more nodes than inodes");
  // Must follow the lines above, since first_data_zone goes into the super block.
  write_super_block(fs, img);

  const size_t entry_size = fx_dir_entry_size(fs);
  const int ino_bytes = fs.version == 3 ? 4 : 2;
  for (size_t ino = 1; ino < fs.nodes.size(); ++ino) {
    fx_node& n = fs.nodes[ino];
    if (!n.used) continue;
    // A directory's data is made afresh from its entries, replacing what was there. With raw_zones
    // the test's own zone numbers are kept and nothing is written for the node but its inode.
    if ((n.mode & 0xF000) == 0x4000 && !n.raw_zones) {
      n.data.assign(n.entries.size() * entry_size, '\0');
      for (size_t e = 0; e < n.entries.size(); ++e) {
        uint8_t* p = reinterpret_cast<uint8_t*>(n.data.data() + entry_size * e);
        put_field(fs, p, ino_bytes, n.entries[e].first);
        const std::string& name = n.entries[e].second;
        // A name of full length has no terminator, a shorter one is followed by zeros, and a
        // longer one is cut.
        std::memcpy(p + ino_bytes, name.data(), std::min<size_t>(fs.name_len, name.size()));
      }
    }
    if (!n.raw_zones) {
      // pos runs on through all the slots, so they must be filled in file order: seven direct
      // zones, then single, double and triple index zones. V1 has no triple one; with 1024-byte
      // zones it ends at 7 + 512 + 512 * 512 = 262663 zones.
      uint64_t pos = 0;
      for (int i = 0; i < 7; ++i) n.zones[i] = write_level(fs, img, n, pos, 0);
      n.zones[7] = write_level(fs, img, n, pos, 1);
      n.zones[8] = write_level(fs, img, n, pos, 2);
      n.zones[9] = fs.version != 1 ? write_level(fs, img, n, pos, 3) : 0;
      if (pos < n.data.size()) throw std::runtime_error("fixture: file too large for its zone lists");
    }
    // A test can give a size that doesn't agree with the data.
    const int32_t size = n.size_given ? n.size : static_cast<int32_t>(n.data.size());
    write_inode(fs, img, static_cast<uint32_t>(ino), n, size);
  }
  return img;
}

// Without an fx_fs the order is little-endian, as partition tables need even on a disk with a
// big-endian file system. at() throws outside the image.
void fx_put16(fx_bytes& img, size_t off, uint16_t v) {
  img.at(off) = static_cast<uint8_t>(v);
  img.at(off + 1) = static_cast<uint8_t>(v >> 8);
}

void fx_put32(fx_bytes& img, size_t off, uint32_t v) {
  for (int b = 0; b < 4; ++b) img.at(off + b) = static_cast<uint8_t>(v >> (8 * b));
}

uint16_t fx_get16(const fx_bytes& img, size_t off) { return static_cast<uint16_t>(img.at(off) | (img.at(off + 1) << 8)); }

uint32_t fx_get32(const fx_bytes& img, size_t off) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = (v << 8) | img.at(off + b);
  return v;
}

void fx_put16(const fx_fs& fs, fx_bytes& img, size_t off, uint16_t v) {
  // put_field writes through a bare pointer, so the range is checked here, before any byte
  // changes.
  if (off + 2 > img.size()) throw std::out_of_range("fixture: field outside the image");
  put_field(fs, img.data() + off, 2, v);
}

void fx_put32(const fx_fs& fs, fx_bytes& img, size_t off, uint32_t v) {
  if (off + 4 > img.size()) throw std::out_of_range("fixture: field outside the image");
  put_field(fs, img.data() + off, 4, v);
}

uint16_t fx_get16(const fx_fs& fs, const fx_bytes& img, size_t off) {
  const uint16_t v = fx_get16(img, off);
  // The plain version reads little-endian, so a big-endian field needs its bytes swapped.
  return fs.big_endian ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}

uint32_t fx_get32(const fx_fs& fs, const fx_bytes& img, size_t off) {
  const uint32_t v = fx_get32(img, off);
  return fs.big_endian ? __builtin_bswap32(v) : v;
}

// slot runs from 0 to 8 in V1 and to 9 in the others; a higher one would land in the next inode.
void fx_set_zone(const fx_fs& fs, fx_bytes& img, uint32_t ino, int slot, uint32_t zone) {
  const size_t off = fx_inode_offset(fs, ino);
  if (fs.version == 1) {
    fx_put16(fs, img, off + 14 + 2 * slot, static_cast<uint16_t>(zone));
  } else {
    fx_put32(fs, img, off + 24 + 4 * slot, zone);
  }
}

void fx_set_size(const fx_fs& fs, fx_bytes& img, uint32_t ino, int32_t size) {
  const size_t off = fx_inode_offset(fs, ino);
  fx_put32(fs, img, off + (fs.version == 1 ? 4 : 8), static_cast<uint32_t>(size));
}

namespace {
// The four entries of 16 bytes start at byte 446, so the second is at 462. Entries past the fourth
// are ignored, and bytes that aren't set here keep their values. Without signature the last two
// bytes are left as they are.
void put_table(fx_bytes& disk, uint32_t sector, const std::vector<fx_part>& parts, bool signature) {
  const size_t base = static_cast<size_t>(sector) * 512;
  if (base + 512 > disk.size()) throw std::runtime_error("fixture: partition table outside the disk");
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    const size_t e = base + 446 + 16 * i;
    disk[e + 4] = parts[i].type;
    fx_put32(disk, e + 8, parts[i].start);
    fx_put32(disk, e + 12, parts[i].size);
  }
  if (signature) {
    disk[base + 510] = 0x55;
    disk[base + 511] = 0xAA;
  }
}
}  // namespace

fx_bytes fx_new_disk(uint32_t sectors, const std::vector<fx_part>& primaries, bool signature) {
  fx_bytes disk(static_cast<size_t>(sectors) * 512, 0);
  put_table(disk, 0, primaries, signature);
  return disk;
}

// Start sectors are written just as given, with no shift to or from the table's own sector.
void fx_set_subparts(fx_bytes& disk, uint32_t table_sector, const std::vector<fx_part>& subs, bool signature) {
  put_table(disk, table_sector, subs, signature);
}

// The image must hold at least 512 bytes, or the length of the copy would wrap around.
void fx_place(fx_bytes& disk, uint32_t start_sector, const fx_bytes& image) {
  const size_t base = static_cast<size_t>(start_sector) * 512;
  if (base + image.size() > disk.size()) throw std::runtime_error("fixture: file system does not fit the disk");
  // Keep a sub-partition table that may already lie in the first sector of the area.
  std::memcpy(disk.data() + base + 512, image.data() + 512, image.size() - 512);
}

void fx_swap_signature(fx_bytes& disk, uint32_t start_sector) {
  // The mark fills the last ten bytes of the first 4096, without a terminator. The disk must reach
  // that far, as nothing checks it here.
  std::memcpy(disk.data() + static_cast<size_t>(start_sector) * 512 + 4096 - 10, "SWAP-SPACE", 10);
}

int32_t fx_utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // timegm reads the fields as UTC, so the result doesn't depend on the time zone of the machine.
  return static_cast<int32_t>(timegm(&t));
}

void fx_write_file(const std::string& path, const fx_bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("fixture: cannot write " + path);
}

void fx_write_text(const std::string& path, const std::string& text) {
  fx_write_file(path, fx_bytes(text.begin(), text.end()));
}

// A file that can't be opened gives an empty result, not an exception.
fx_bytes fx_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return fx_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fx_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kx-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path, which is noted for
  // removal at exit.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("fixture: mkdtemp failed");
  temp_dirs.push_back(pattern);
  return pattern;
}
