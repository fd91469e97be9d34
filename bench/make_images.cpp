// Writes the images of the benchmark and their host-side twins into one directory:
//
//   data.img      fixed disk; hd1 is a V2 file system holding /binary (40 MiB of pseudo-random
//                 bytes), /text (40 MiB of text lines of varied length), /plain4 (4 MiB), and
//                 /sparse4 and /sparse400 (4 MiB and 400 MiB, almost all holes). The plain
//                 files lie in contiguous zones, their index zones after their data.
//   big.img       fixed disk; hd1 is a V2 file system holding /big, 1 GiB of pseudo-random
//                 bytes in contiguous zones (no holes), its index zones after its data. Written
//                 piece by piece, never whole in memory.
//   tree2k.img, tree20k.img, tree200k.img
//                 fixed disks; hd1 is a V2 file system holding a tree of 2,000, 20,000 or
//                 200,000 files in a tenth as many directories, with varied names, owners,
//                 modes, sizes and times. The files' data are holes: a listing never reads
//                 them. A V2 file system has at most 65,535 inodes, so in the largest tree the
//                 files past that share inodes as hard links.
//   datatree10k.img, datatree200k.img
//                 the same kind of tree, of 10,000 files of 1 KiB to 1 MiB (as many of each
//                 power of two) and of 200,000 files of 1 to 64 KiB, whose data are
//                 pseudo-random bytes, for the peak memory of a tree copy that reads them.
//   v3tree200k.img  the same with 200,000 files of up to 2 KiB on a V3 file system, each
//                 file its own inode.
//                 None of these three has a host twin.
//   wide2k.img, wide8k.img, wide20k.img
//                 fixed disks; hd1 is a V2 file system whose root holds 2,000, 8,000 or 20,000
//                 empty subdirectories.
//   v3data.img    fixed disk; hd1 is a V3 file system of 4 KiB blocks holding /binary, the
//                 40 MiB of data.img's /binary, in contiguous zones.
//   v3big.img     the same as big.img on a V3 file system of 4 KiB blocks.
//   v3tree2k.img  the same as tree2k.img on a V3 file system of 4 KiB blocks.
//   system.img    fixed disk of 1 GiB, the size of a Minix 3 installation's disk in a VM; hd1 is
//                 a V3 file system of 4 KiB blocks holding /binary (data.img's 40 MiB) among
//                 600 MiB of other files (/usr/f00../usr/f14, 40 MiB of pseudo-random bytes
//                 each), the rest free. The VM disk lines convert it.
//   multi.img     fixed disk with 16 Minix file systems: 4 Minix primaries, each holding a file
//                 system at its start and 3 sub-partitions after it, V1 and V2 mixed.
//   empty.img     a second fixed disk with an empty partition table.
//   host/text     the text of /text; host/tree2k..., host/wide2k..., host/v3tree2k the trees,
//                 extracted onto the host file system (files sparse, of the same sizes).
//
// On standard output it prints shell assignments: where the data of /binary, /text, /big and
// V3's /binary lie in their images (byte offsets, for dd) and their sizes.
//
// Usage: kx_bench_images DIRECTORY [PART...]
//   PART: data, big, v3big, trees, datatrees, wide, v3, system, multi (default: all of them)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

constexpr uint32_t mib = 1024 * 1024;
constexpr uint32_t sectors_per_cylinder = 63 * 16;
constexpr uint32_t partition_start = 2048;  // sector of hd1 on every single-partition disk
constexpr uint32_t max_inodes = 65535;      // what a V2 superblock's 16-bit count holds
// Directory paths of the trees stay below this, well inside what a listing takes.
constexpr size_t max_tree_path = 200;

// A small deterministic generator, so that every run benchmarks the same bytes.
struct rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

uint32_t round_up(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

uint32_t zone_bytes(const fx_fs& fs) { return fs.block_size << fs.log_zone_size; }

uint32_t entries_per_index(const fx_fs& fs) { return zone_bytes(fs) / (fs.version == 1 ? 2 : 4); }

// Zones `first` onwards of a file system, held in memory.
struct zone_space {
  fx_bytes& bytes;
  uint32_t first = 0;
};

uint32_t take_zone(fx_fs& fs, const zone_space& space) {
  const uint32_t z = fs.next_zone++;
  if (z < space.first || (static_cast<uint64_t>(z - space.first) + 1) * zone_bytes(fs) > space.bytes.size()) {
    throw std::runtime_error("bench: file system too small for its contents");
  }
  return z;
}

unsigned char* zone_at(const fx_fs& fs, const zone_space& space, uint32_t z) {
  return space.bytes.data() + static_cast<size_t>(z - space.first) * zone_bytes(fs);
}

void put_entry(const fx_fs& fs, unsigned char* index, uint32_t i, uint32_t zone) {
  if (fs.version == 1) {
    index[2 * i] = static_cast<unsigned char>(zone);
    index[2 * i + 1] = static_cast<unsigned char>(zone >> 8);
  } else {
    for (int b = 0; b < 4; ++b) index[4 * i + b] = static_cast<unsigned char>(zone >> (8 * b));
  }
}

// Builds the index zone of `level` (1 single, 2 double, 3 triple) for the data zones
// zones[pos...], advancing pos; 0 when every zone it would list is a hole.
uint32_t index_level(fx_fs& fs, const zone_space& space, const std::vector<uint32_t>& zones, size_t& pos, int level) {
  if (pos >= zones.size()) return 0;
  if (level == 0) return zones[pos++];
  const uint32_t per = entries_per_index(fs);
  std::vector<uint32_t> list;
  bool any = false;
  for (uint32_t i = 0; i < per && pos < zones.size(); ++i) {
    list.push_back(index_level(fs, space, zones, pos, level - 1));
    any = any || list.back() != 0;
  }
  if (!any) return 0;
  const uint32_t iz = take_zone(fs, space);
  unsigned char* p = zone_at(fs, space, iz);
  for (uint32_t i = 0; i < list.size(); ++i) put_entry(fs, p, i, list[i]);
  return iz;
}

// Gives inode `ino` (built with raw zones and no data) in `img` the zone lists of `zones`,
// one zone number per zone of the file (0: a hole), and the size `size`. Index zones are
// taken from the free zones of `space` after everything already laid out.
void attach_zones(fx_fs& fs, fx_bytes& img, const zone_space& space, uint32_t ino, const std::vector<uint32_t>& zones,
                  int32_t size) {
  size_t pos = 0;
  for (int slot = 0; slot < 7; ++slot) fx_set_zone(fs, img, ino, slot, pos < zones.size() ? zones[pos++] : 0);
  for (int level = 1; level <= (fs.version == 1 ? 2 : 3); ++level) {
    fx_set_zone(fs, img, ino, 6 + level, index_level(fs, space, zones, pos, level));
  }
  if (pos < zones.size()) throw std::runtime_error("bench: file too large for its zone lists");
  fx_set_size(fs, img, ino, size);
}

// Copies `data` into consecutive free zones and returns their numbers.
std::vector<uint32_t> place_contiguous(fx_fs& fs, const zone_space& space, const std::string& data) {
  const size_t zbytes = zone_bytes(fs);
  std::vector<uint32_t> zones;
  for (size_t off = 0; off < data.size(); off += zbytes) {
    const uint32_t z = take_zone(fs, space);
    std::memcpy(zone_at(fs, space, z), data.data() + off, std::min(zbytes, data.size() - off));
    zones.push_back(z);
  }
  return zones;
}

uint16_t raw_file(fx_fs& fs, uint16_t dir, const std::string& name) {
  const uint16_t ino = fx_file(fs, dir, name, "");
  fx_at(fs, ino).raw_zones = true;
  return ino;
}

void set_bitmap_sizes(fx_fs& fs) {
  const uint32_t bits = fs.block_size * 8;
  fs.imap_blocks = static_cast<int16_t>((fs.ninodes + 1u + bits - 1) / bits);
  fs.zmap_blocks = static_cast<int16_t>(((fs.blocks >> fs.log_zone_size) + bits - 1) / bits);
}

void fill_random(char* p, size_t bytes, rng& r) {
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = r.next();
    std::memcpy(p + i, &v, 8);
  }
}

std::string binary_data(uint32_t bytes, uint64_t seed) {
  rng r{seed};
  std::string s(bytes, '\0');
  fill_random(s.data(), bytes, r);
  return s;
}

// Lines of 0 to about 160 characters: words of a small vocabulary, some short lines, some
// empty ones, a few long ones; exactly `bytes` bytes, ending with a newline.
std::string text_data(uint32_t bytes, uint64_t seed) {
  static const char* const words[] = {"the",    "minix",  "file",  "system", "block", "zone",   "inode",
                                      "of",     "a",      "to",    "and",    "read",  "write",  "disk",
                                      "sector", "kernel", "12345", "0x7f",   "path",  "struct", "return",
                                      "{",      "}",      "int",   "char",   "=",     "while",  "if"};
  constexpr size_t nwords = sizeof words / sizeof words[0];
  rng r{seed};
  std::string s;
  s.reserve(bytes);
  while (true) {
    uint32_t target = r.below(100) < 8 ? 0 : r.below(100) < 10 ? 100 + r.below(60) : 10 + r.below(80);
    std::string line;
    if (r.below(3) == 0) line.append(r.below(4) * 2, ' ');
    while (line.size() < target) {
      if (!line.empty() && line.back() != ' ') line += ' ';
      line += words[r.below(nwords)];
    }
    if (s.size() + line.size() + 1 >= bytes) break;
    s += line;
    s += '\n';
  }
  s.append(bytes - 1 - s.size(), 'x');
  s += '\n';
  return s;
}

// A fixed disk whose primaries are listed; its size a whole number of cylinders.
fx_bytes new_disk(uint32_t sectors, const std::vector<fx_part>& primaries) {
  return fx_new_disk(round_up(sectors, sectors_per_cylinder), primaries);
}

// Writes a disk whose one Minix primary, at partition_start, holds the file system `img`.
void write_single_fs_disk(const std::string& path, const fx_fs& fs, const fx_bytes& img) {
  const uint32_t size = fs.blocks * (fs.block_size / 512);
  fx_bytes disk = new_disk(partition_start + size, {{0x81, partition_start, size}});
  fx_place(disk, partition_start, img);
  fx_write_file(path, disk);
}

struct data_layout {
  uint64_t binary_offset, text_offset;
  uint32_t binary_size, text_size;
};

void put_block_pattern(fx_fs& fs, const zone_space& space, uint32_t z, uint32_t seed) {
  unsigned char* p = zone_at(fs, space, z);
  for (uint32_t i = 0; i < zone_bytes(fs); ++i) p[i] = static_cast<unsigned char>(1 + (i * 7 + seed) % 250);
}

// A sparse file of `size` bytes whose only data zones are at the given zone indices.
void sparse_file(fx_fs& fs, fx_bytes& img, uint16_t ino, uint32_t size, const std::vector<uint32_t>& data_at) {
  const zone_space space{img};
  const uint32_t zbytes = zone_bytes(fs);
  std::vector<uint32_t> zones((size + zbytes - 1) / zbytes, 0);
  for (uint32_t i : data_at) {
    zones.at(i) = take_zone(fs, space);
    put_block_pattern(fs, space, zones[i], i);
  }
  attach_zones(fs, img, space, ino, zones, static_cast<int32_t>(size));
}

// The byte offset in the disk of the data of `zones`, which must be consecutive.
uint64_t contiguous_offset(const fx_fs& fs, const std::vector<uint32_t>& zones) {
  for (size_t i = 1; i < zones.size(); ++i) {
    if (zones[i] != zones[0] + i) throw std::runtime_error("bench: data is not contiguous");
  }
  return static_cast<uint64_t>(partition_start) * 512 + static_cast<uint64_t>(zones[0]) * zone_bytes(fs);
}

data_layout write_data_image(const std::string& dir) {
  const uint32_t binary_size = 40 * mib, text_size = 40 * mib, plain_size = 4 * mib;
  fx_fs fs = fx_new_fs(2, (binary_size + text_size + plain_size) / 1024 + 2048, 64, 0);
  set_bitmap_sizes(fs);
  const uint16_t binary = raw_file(fs, 1, "binary");
  const uint16_t text = raw_file(fs, 1, "text");
  const uint16_t plain = raw_file(fs, 1, "plain4");
  const uint16_t sparse4 = raw_file(fs, 1, "sparse4");
  const uint16_t sparse400 = raw_file(fs, 1, "sparse400");
  fx_bytes img = fx_build(fs);
  const zone_space space{img};

  const std::string text_bytes = text_data(text_size, 0x7e57);
  fx_write_text(dir + "/host/text", text_bytes);
  std::vector<uint32_t> text_zones = place_contiguous(fs, space, text_bytes);
  std::vector<uint32_t> binary_zones = place_contiguous(fs, space, binary_data(binary_size, 0xb1a5));
  std::vector<uint32_t> plain_zones = place_contiguous(fs, space, binary_data(plain_size, 0x4444));
  attach_zones(fs, img, space, text, text_zones, static_cast<int32_t>(text_size));
  attach_zones(fs, img, space, binary, binary_zones, static_cast<int32_t>(binary_size));
  attach_zones(fs, img, space, plain, plain_zones, static_cast<int32_t>(plain_size));
  // Data in the direct, single-, double- and (for the larger) triple-indirect reaches, and
  // in the last zone; everything else holes.
  sparse_file(fs, img, sparse4, 4 * mib, {0, 100, 2000, 4 * 1024 - 1});
  sparse_file(fs, img, sparse400, 400 * mib, {0, 100, 2000, 50000, 200000, 400 * 1024 - 1});

  write_single_fs_disk(dir + "/data.img", fs, img);
  return {contiguous_offset(fs, binary_zones), contiguous_offset(fs, text_zones), binary_size, text_size};
}

struct file_layout {
  uint64_t offset;
  uint32_t size;
};

// A V3 file system of 4 KiB blocks holding /binary, the 40 MiB of data.img's /binary in
// contiguous zones, its index zones after its data.
file_layout write_v3_data_image(const std::string& dir) {
  const uint32_t binary_size = 40 * mib;
  fx_fs fs = fx_new_fs(3, 0, 64, 0);
  fs.block_size = 4096;
  fs.blocks = binary_size / fs.block_size + 512;
  set_bitmap_sizes(fs);
  const uint16_t binary = raw_file(fs, 1, "binary");
  fx_bytes img = fx_build(fs);
  const zone_space space{img};
  const std::vector<uint32_t> zones = place_contiguous(fs, space, binary_data(binary_size, 0xb1a5));
  attach_zones(fs, img, space, binary, zones, static_cast<int32_t>(binary_size));
  write_single_fs_disk(dir + "/v3data.img", fs, img);
  return {contiguous_offset(fs, zones), binary_size};
}

// The disk of an installed system: /binary among other files, in a file system that fills a
// 1 GiB disk, so that converting the disk costs what converting a real one does.
file_layout write_system_image(const std::string& dir) {
  const uint32_t binary_size = 40 * mib, disk_bytes = 1024 * mib, others = 15;
  fx_fs fs = fx_new_fs(3, 0, 64, 0);
  fs.block_size = 4096;
  fs.blocks = (disk_bytes - partition_start * 512) / fs.block_size;
  set_bitmap_sizes(fs);
  const uint16_t usr = fx_mkdir(fs, 1, "usr");
  const uint16_t binary = raw_file(fs, 1, "binary");
  std::vector<uint16_t> files;
  for (uint32_t i = 0; i < others; ++i) files.push_back(raw_file(fs, usr, "f" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  fx_bytes img = fx_build(fs);
  const zone_space space{img};
  for (uint32_t i = 0; i < others / 2; ++i) {
    attach_zones(fs, img, space, files[i], place_contiguous(fs, space, binary_data(binary_size, 0x5000 + i)),
                 static_cast<int32_t>(binary_size));
  }
  const std::vector<uint32_t> zones = place_contiguous(fs, space, binary_data(binary_size, 0xb1a5));
  attach_zones(fs, img, space, binary, zones, static_cast<int32_t>(binary_size));
  for (uint32_t i = others / 2; i < others; ++i) {
    attach_zones(fs, img, space, files[i], place_contiguous(fs, space, binary_data(binary_size, 0x5000 + i)),
                 static_cast<int32_t>(binary_size));
  }
  write_single_fs_disk(dir + "/system.img", fs, img);
  return {contiguous_offset(fs, zones), binary_size};
}

void write_at(int fd, const void* p, size_t n, uint64_t offset, const std::string& path) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = pwrite(fd, c, n, static_cast<off_t>(offset));
    if (w <= 0) throw std::runtime_error("bench: cannot write " + path);
    c += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
}

// The file system is laid out as metadata (superblock, bitmaps, inode table, root directory),
// then the file's data zones, then its index zones. Only the metadata and the index zones are
// built in memory; the data are generated and written a few MiB at a time.
// `name` (big.img) holds a V2 file system of 1 KiB blocks, or with `block_size` 4096 a V3
// file system of 4 KiB blocks.
file_layout write_big_image(const std::string& dir, const std::string& name, uint32_t block_size) {
  constexpr uint32_t big_size = 1024 * mib;
  constexpr uint32_t piece = 8 * mib;
  const uint32_t data_zones = big_size / block_size;
  // Index zones of 1 GiB of 1 KiB zones: 1 single, 1 + 256 double, and 1 + 16 + 3840 triple
  // (of 4 KiB zones: 1 single and 1 + 256 double).
  const uint32_t index_room = 8192;
  fx_fs fs = fx_new_fs(block_size == 1024 ? 2 : 3, 0, 16, 0);
  fs.block_size = block_size;
  fs.blocks = data_zones + index_room + 1024;
  set_bitmap_sizes(fs);
  const uint32_t total_blocks = fs.blocks;
  const uint16_t big = raw_file(fs, 1, "big");
  // Built on a file system of the metadata's size; the superblock's zone count is set back
  // to the whole size afterwards.
  fs.blocks = fx_inode_table_block(fs) + 64;
  fx_bytes meta = fx_build(fs);
  fx_put32(meta, 1024 + 20, total_blocks);
  fs.blocks = total_blocks;

  std::vector<uint32_t> zones(data_zones);
  const uint32_t first_data = fs.next_zone;
  if (first_data * uint64_t{block_size} > meta.size()) throw std::runtime_error("bench: metadata larger than its room");
  for (uint32_t i = 0; i < data_zones; ++i) zones[i] = first_data + i;
  fs.next_zone = first_data + data_zones;
  fx_bytes index(static_cast<size_t>(index_room) * block_size, 0);
  const zone_space index_space{index, fs.next_zone};
  attach_zones(fs, meta, index_space, big, zones, static_cast<int32_t>(big_size));
  const uint32_t index_used = fs.next_zone - index_space.first;

  const std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("bench: cannot create " + path);
  const uint64_t fs_offset = static_cast<uint64_t>(partition_start) * 512;
  const uint32_t block_sectors = block_size / 512;
  const uint32_t disk_sectors = round_up(partition_start + total_blocks * block_sectors, sectors_per_cylinder);
  try {
    if (ftruncate(fd, static_cast<off_t>(disk_sectors) * 512) != 0) throw std::runtime_error("bench: cannot size " + path);
    // Only the partition table of the space before the partition is written.
    const fx_bytes table = fx_new_disk(1, {{0x81, partition_start, total_blocks * block_sectors}});
    write_at(fd, table.data(), table.size(), 0, path);
    write_at(fd, meta.data() + 512, static_cast<size_t>(first_data) * block_size - 512, fs_offset + 512, path);
    rng r{0xb16b16};
    std::string buffer(piece, '\0');
    for (uint32_t done = 0; done < big_size; done += piece) {
      fill_random(buffer.data(), piece, r);
      write_at(fd, buffer.data(), piece, fs_offset + (static_cast<uint64_t>(first_data) * block_size + done), path);
    }
    write_at(fd, index.data(), static_cast<size_t>(index_used) * block_size,
             fs_offset + static_cast<uint64_t>(index_space.first) * block_size, path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw std::runtime_error("bench: cannot write " + path);
  return {contiguous_offset(fs, zones), big_size};
}

struct host_node {
  std::string path;  // relative to the tree's top
  bool directory;
  uint16_t mode, uid, gid;
  int32_t atime, mtime;
  uint32_t size;
  size_t link_of;  // for a hard link: the index of the node it shares an inode with
};
constexpr size_t no_link = SIZE_MAX;

// A name of 1 to 14 characters; a few files (never directories: ls -R would not descend
// into them, kxls -R does) get a hidden name.
std::string random_name(rng& r, bool may_hide) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
  const uint32_t len = 1 + (r.below(4) == 0 ? r.below(14) : r.below(9));
  std::string s;
  for (uint32_t i = 0; i < len; ++i) s += chars[r.below(i == 0 ? 62 : sizeof chars - 1)];
  if (may_hide && r.below(30) == 0) s[0] = '.';
  return s;
}

uint32_t random_size(rng& r) {
  const uint32_t k = r.below(100);
  if (k < 5) return 0;
  if (k < 60) return r.below(2048);
  if (k < 95) return r.below(16 * 1024);
  return r.below(400 * 1024);
}

// 1 KiB to 1 MiB, as many files in each power of two.
uint32_t spread_size(rng& r) {
  const uint32_t low = 1024u << r.below(10);
  return low + r.below(low);
}

uint32_t small_size(rng& r) { return 1024 + r.below(63 * 1024); }

uint32_t tiny_size(rng& r) { return r.below(2048); }

constexpr int32_t base_time = 700000000;  // 1992

// A file system under construction and its host twin, node by node.
struct tree_builder {
  rng r;
  fx_fs fs;
  std::vector<uint32_t> dirs{1};
  std::vector<std::string> dir_paths{""};
  std::vector<std::set<std::string>> names = std::vector<std::set<std::string>>(1);
  std::vector<host_node> host;
  std::vector<uint32_t> host_ino;  // the Minix inode of each host node (V3's may pass 65,535)

  uint32_t (*size_of)(rng&) = random_size;

  tree_builder(uint64_t seed, uint32_t inodes, int version, uint32_t block_size)
      : r{seed}, fs(fx_new_fs(version, 1, inodes, 0)) {
    fs.block_size = block_size;
  }

  std::string unique_name(size_t d, bool may_hide) {
    while (true) {
      std::string n = random_name(r, may_hide);
      if (n != "." && n != ".." && names[d].insert(n).second) return n;
    }
  }

  void fill(uint32_t ino, host_node& t) {
    fx_node& n = fs.nodes.at(ino);
    n.uid = t.uid = static_cast<uint16_t>(r.below(11));
    n.gid = t.gid = static_cast<uint16_t>(r.below(11));
    n.mtime = t.mtime = base_time + static_cast<int32_t>(r.below(1000000000));
    n.atime = t.atime = n.mtime + static_cast<int32_t>(r.below(10000000));
    n.ctime = n.mtime;
  }

  void add_dir(size_t parent, const std::string& name) {
    static const uint16_t dir_modes[] = {040755, 040755, 040750, 040700, 040775};
    host_node t{dir_paths[parent] + "/" + name, true, dir_modes[r.below(5)], 0, 0, 0, 0, 0, no_link};
    const uint32_t ino = fx_place_dir(fs, dirs[parent], name, static_cast<uint32_t>(fs.nodes.size()));
    fs.nodes[ino].mode = t.mode;
    fill(ino, t);
    dirs.push_back(ino);
    dir_paths.push_back(t.path);
    names.emplace_back();
    host.push_back(t);
    host_ino.push_back(ino);
  }

  // A file whose data are all holes.
  void add_file(size_t d, const std::string& name) {
    static const uint16_t file_modes[] = {0100644, 0100644, 0100644, 0100755, 0100600, 0100640, 0100444};
    host_node t{dir_paths[d] + "/" + name, false, file_modes[r.below(7)], 0, 0, 0, 0, size_of(r), no_link};
    fx_node f;
    f.mode = t.mode;
    const uint32_t ino = fx_place_node(fs, static_cast<uint32_t>(fs.nodes.size()), f);
    fx_link(fs, dirs[d], name, ino);
    fx_node& n = fs.nodes[ino];
    n.raw_zones = true;
    n.size_given = true;
    n.size = static_cast<int32_t>(t.size);
    fill(ino, t);
    host.push_back(t);
    host_ino.push_back(ino);
  }

  // A second name of the file host[of].
  void add_link(size_t d, const std::string& name, size_t of) {
    host_node t = host[of];
    t.path = dir_paths[d] + "/" + name;
    t.link_of = of;
    const uint32_t ino = host_ino[of];
    fx_link(fs, dirs[d], name, ino);
    fs.nodes.at(ino).nlinks++;
    host.push_back(t);
    host_ino.push_back(ino);
  }

  // Lays the file system out in the blocks it needs and writes the disk and the host twin.
  void write(const std::string& image, const std::string& top) {
    fx_at(fs, 1).mtime = base_time;
    const uint64_t bs = fs.block_size;
    uint64_t dir_blocks = 0;
    for (size_t i = 1; i < fs.nodes.size(); ++i) {
      const fx_node& n = fs.nodes[i];
      if ((n.mode & 0xF000) != 0x4000) continue;
      const uint64_t data = (n.entries.size() * fx_dir_entry_size(fs) + bs - 1) / bs;
      dir_blocks += data + (data > 7 ? data / 128 + 3 : 0);  // and its index zones
    }
    fs.blocks = static_cast<uint32_t>(dir_blocks + (static_cast<uint64_t>(fs.ninodes) * 64 + bs - 1) / bs + 64);
    set_bitmap_sizes(fs);
    fx_bytes img = fx_build(fs);
    write_single_fs_disk(image, fs, img);
    write_host(top);
  }

  // Lays the file system out with pseudo-random data in every file, its zones in the order
  // of the files, and writes the disk (no host twin).
  void write_with_data(const std::string& image) {
    fx_at(fs, 1).mtime = base_time;
    const uint64_t bs = fs.block_size;
    uint64_t blocks = (static_cast<uint64_t>(fs.ninodes) * 64 + bs - 1) / bs + 64;
    for (size_t i = 1; i < fs.nodes.size(); ++i) {
      const fx_node& n = fs.nodes[i];
      const uint64_t bytes = (n.mode & 0xF000) == 0x4000 ? n.entries.size() * fx_dir_entry_size(fs) : n.data.size();
      const uint64_t data = (n.raw_zones ? static_cast<uint64_t>(n.size) : bytes) / bs + 1;
      blocks += data + data / 128 + 4;  // and its index zones
    }
    if (blocks > UINT32_MAX) throw std::runtime_error("bench: tree too large");
    fs.blocks = static_cast<uint32_t>(blocks);
    set_bitmap_sizes(fs);
    fx_bytes img = fx_build(fs);
    const zone_space space{img};
    const uint32_t zbytes = zone_bytes(fs);
    std::vector<bool> done(fs.nodes.size());
    for (size_t i = 0; i < host.size(); ++i) {
      const uint32_t ino = host_ino[i];
      if (host[i].directory || done[ino]) continue;
      done[ino] = true;
      std::vector<uint32_t> zones;
      for (uint32_t off = 0; off < host[i].size; off += zbytes) {
        zones.push_back(take_zone(fs, space));
        fill_random(reinterpret_cast<char*>(zone_at(fs, space, zones.back())), zbytes, r);
      }
      attach_zones(fs, img, space, ino, zones, static_cast<int32_t>(host[i].size));
    }
    // The disk is written around the file system, not copied with it.
    const uint64_t fs_offset = static_cast<uint64_t>(partition_start) * 512;
    const uint32_t sectors = fs.blocks * static_cast<uint32_t>(bs / 512);
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("bench: cannot create " + image);
    const fx_bytes table = fx_new_disk(1, {{0x81, partition_start, sectors}});
    const uint64_t disk_bytes = static_cast<uint64_t>(round_up(partition_start + sectors, sectors_per_cylinder)) * 512;
    try {
      if (ftruncate(fd, static_cast<off_t>(disk_bytes)) != 0) throw std::runtime_error("bench: cannot size " + image);
      write_at(fd, table.data(), table.size(), 0, image);
      write_at(fd, img.data(), img.size(), fs_offset, image);
    } catch (...) {
      close(fd);
      throw;
    }
    if (close(fd) != 0) throw std::runtime_error("bench: cannot write " + image);
  }

  // The host twin: the same names, modes, owners (when allowed), sizes and times.
  void write_host(const std::string& top) {
    std::filesystem::create_directories(top);
    const bool can_chown = geteuid() == 0;
    for (const host_node& t : host) {
      const std::string p = top + t.path;
      if (t.directory) {
        if (mkdir(p.c_str(), 0700) != 0) throw std::runtime_error("bench: mkdir " + p);
      } else if (t.link_of != no_link) {
        if (link((top + host[t.link_of].path).c_str(), p.c_str()) != 0) throw std::runtime_error("bench: link " + p);
      } else {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("bench: create " + p);
        const bool sized = ftruncate(fd, static_cast<off_t>(t.size)) == 0;
        if (close(fd) != 0 || !sized) throw std::runtime_error("bench: write " + p);
      }
    }
    // Modes, owners and times after everything is written (a directory's time would change).
    for (auto it = host.rbegin(); it != host.rend(); ++it) {
      if (it->link_of != no_link) continue;
      const std::string p = top + it->path;
      if (can_chown && lchown(p.c_str(), it->uid, it->gid) != 0) throw std::runtime_error("bench: chown " + p);
      if (chmod(p.c_str(), it->mode & 07777) != 0) throw std::runtime_error("bench: chmod " + p);
      const struct timeval tv[2] = {{it->atime, 0}, {it->mtime, 0}};
      if (utimes(p.c_str(), tv) != 0) throw std::runtime_error("bench: utimes " + p);
    }
    const struct timeval tv[2] = {{base_time, 0}, {base_time, 0}};
    utimes(top.c_str(), tv);
  }
};

// `files` files in files / 10 directories, each directory under one chosen at random. Trees
// of one size are the same on every variant.
// With `size_of`, the files have those sizes and data (no host twin).
void write_tree_image(const std::string& dir, const std::string& name, uint32_t files, int version = 2,
                      uint32_t block_size = 1024, uint32_t (*size_of)(rng&) = nullptr) {
  const uint32_t ndirs = files / 10;
  const uint32_t inodes = version == 3 ? files + ndirs + 8 : std::min<uint32_t>(files + ndirs + 8, max_inodes);
  tree_builder b(0x7733 + files, inodes, version, block_size);
  if (size_of) b.size_of = size_of;
  for (uint32_t i = 1; i < ndirs; ++i) {
    while (true) {
      const size_t parent = b.r.below(static_cast<uint32_t>(b.dirs.size()));
      if (b.dir_paths[parent].size() + 16 > max_tree_path) continue;
      b.add_dir(parent, b.unique_name(parent, false));
      break;
    }
  }
  // Inodes left for files once the directories have theirs; every file past them is a
  // second name of an earlier file.
  const size_t file_inodes = inodes - b.fs.nodes.size() + 1;
  std::vector<size_t> files_made;
  for (uint32_t i = 0; i < files; ++i) {
    const size_t d = b.r.below(static_cast<uint32_t>(b.dirs.size()));
    const std::string file_name = b.unique_name(d, true);
    if (files_made.size() < file_inodes) {
      files_made.push_back(b.host.size());
      b.add_file(d, file_name);
    } else {
      b.add_link(d, file_name, files_made[b.r.below(static_cast<uint32_t>(files_made.size()))]);
    }
  }
  if (size_of) {
    b.write_with_data(dir + "/" + name + ".img");
  } else {
    b.write(dir + "/" + name + ".img", dir + "/host/" + name);
  }
}

// `count` empty subdirectories of the root.
void write_wide_image(const std::string& dir, const std::string& name, uint32_t count) {
  tree_builder b(0x31de + count, count + 8, 2, 1024);
  for (uint32_t i = 0; i < count; ++i) b.add_dir(0, b.unique_name(0, false));
  b.write(dir + "/" + name + ".img", dir + "/host/" + name);
}

// 4 Minix primaries; each holds a file system in its first part and a sub-partition table
// in its first sector listing 3 sub-partitions that follow it: 16 file systems.
void write_multi_image(const std::string& dir) {
  constexpr uint32_t fs_blocks = 360;
  constexpr uint32_t fs_sectors = fs_blocks * 2;
  constexpr uint32_t primary_sectors = 4 * fs_sectors;
  const uint32_t first = 63;
  std::vector<fx_part> primaries;
  for (uint32_t p = 0; p < 4; ++p) primaries.push_back({0x81, first + p * primary_sectors, primary_sectors});
  fx_bytes disk = new_disk(first + 4 * primary_sectors, primaries);
  int n = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t base = primaries[p].start;
    std::vector<fx_part> subs;
    for (uint32_t s = 1; s <= 3; ++s) subs.push_back({0x81, base + s * fs_sectors, fs_sectors});
    fx_set_subparts(disk, base, subs);
    for (uint32_t s = 0; s <= 3; ++s) {
      fx_fs fs = fx_new_fs(n % 3 == 1 ? 1 : 2, fs_blocks, 32, 0);
      fx_file(fs, 1, "file" + std::to_string(n), "file system " + std::to_string(n) + "\n");
      fx_place(disk, base + s * fs_sectors, fx_build(fs));
      ++n;
    }
  }
  fx_write_file(dir + "/multi.img", disk);
  fx_write_file(dir + "/empty.img", new_disk(sectors_per_cylinder, {}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY [data|big|v3big|trees|datatrees|wide|v3|system|multi...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::set<std::string> parts(argv + 2, argv + argc);
  for (const std::string& p : parts) {
    if (p != "data" && p != "big" && p != "trees" && p != "datatrees" && p != "wide" && p != "v3" && p != "v3big" &&
        p != "system" && p != "multi") {
      std::fprintf(stderr, "%s: no part named %s\n", argv[0], p.c_str());
      return 2;
    }
  }
  const auto wanted = [&](const char* p) { return parts.empty() || parts.count(p) != 0; };
  try {
    std::filesystem::create_directories(dir + "/host");
    if (wanted("data")) {
      const data_layout d = write_data_image(dir);
      std::printf("binary_offset=%llu\nbinary_size=%u\ntext_offset=%llu\ntext_size=%u\n",
                  static_cast<unsigned long long>(d.binary_offset), d.binary_size,
                  static_cast<unsigned long long>(d.text_offset), d.text_size);
    }
    if (wanted("big")) {
      const file_layout b = write_big_image(dir, "big.img", 1024);
      std::printf("big_offset=%llu\nbig_size=%u\n", static_cast<unsigned long long>(b.offset), b.size);
    }
    if (wanted("v3big")) {
      const file_layout b = write_big_image(dir, "v3big.img", 4096);
      std::printf("v3big_offset=%llu\nv3big_size=%u\n", static_cast<unsigned long long>(b.offset), b.size);
    }
    if (wanted("trees")) {
      write_tree_image(dir, "tree2k", 2000);
      write_tree_image(dir, "tree20k", 20000);
      write_tree_image(dir, "tree200k", 200000);
    }
    if (wanted("datatrees")) {
      write_tree_image(dir, "datatree10k", 10000, 2, 1024, spread_size);
      write_tree_image(dir, "datatree200k", 200000, 2, 1024, small_size);
      write_tree_image(dir, "v3tree200k", 200000, 3, 1024, tiny_size);
    }
    if (wanted("wide")) {
      write_wide_image(dir, "wide2k", 2000);
      write_wide_image(dir, "wide8k", 8000);
      write_wide_image(dir, "wide20k", 20000);
    }
    if (wanted("v3")) {
      const file_layout v = write_v3_data_image(dir);
      std::printf("v3_binary_offset=%llu\nv3_binary_size=%u\n", static_cast<unsigned long long>(v.offset), v.size);
      write_tree_image(dir, "v3tree2k", 2000, 3, 4096);
    }
    if (wanted("system")) {
      const file_layout v = write_system_image(dir);
      std::printf("system_binary_offset=%llu\nsystem_binary_size=%u\n", static_cast<unsigned long long>(v.offset),
                  v.size);
    }
    if (wanted("multi")) write_multi_image(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
