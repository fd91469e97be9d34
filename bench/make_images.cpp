// Writes the images of the benchmark and their host-side twins into one directory:
//
//   data.img    fixed disk; hd1 is a V2 file system holding /binary (40 MiB of pseudo-random
//               bytes), /text (40 MiB of text lines of varied length), /plain4 (4 MiB), and
//               /sparse4 and /sparse400 (4 MiB and 400 MiB, almost all holes). The plain files
//               lie in contiguous zones, their index zones after their data.
//   tree.img    fixed disk; hd1 is a V2 file system holding a tree of 2,000 files in 200
//               directories with varied names, owners, modes, sizes and times.
//   multi.img   fixed disk with 16 Minix file systems: 4 Minix primaries, each holding a file
//               system at its start and 3 sub-partitions after it, V1 and V2 mixed.
//   empty.img   a second fixed disk with an empty partition table.
//   host/text   the text of /text; host/tree the tree, extracted onto the host file system.
//
// On standard output it prints shell assignments: where the data of /binary and /text lie in
// data.img (byte offsets, for dd) and the sizes.
//
// Usage: kx_bench_images DIRECTORY
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

constexpr uint32_t mib = 1024 * 1024;
constexpr uint32_t sectors_per_cylinder = 63 * 16;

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

uint32_t entries_per_index(const fx_fs& fs) { return (1024u << fs.log_zone_size) / (fs.version == 1 ? 2 : 4); }

uint32_t take_zone(fx_fs& fs, const fx_bytes& img) {
  const uint32_t z = fs.next_zone++;
  if ((static_cast<uint64_t>(z) + 1) * (1024u << fs.log_zone_size) > img.size()) {
    throw std::runtime_error("bench: file system too small for its contents");
  }
  return z;
}

unsigned char* zone_at(const fx_fs& fs, fx_bytes& img, uint32_t z) {
  return img.data() + (static_cast<size_t>(z) << fs.log_zone_size) * 1024;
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
uint32_t index_level(fx_fs& fs, fx_bytes& img, const std::vector<uint32_t>& zones, size_t& pos, int level) {
  if (pos >= zones.size()) return 0;
  if (level == 0) return zones[pos++];
  const uint32_t per = entries_per_index(fs);
  std::vector<uint32_t> list;
  bool any = false;
  for (uint32_t i = 0; i < per && pos < zones.size(); ++i) {
    list.push_back(index_level(fs, img, zones, pos, level - 1));
    any = any || list.back() != 0;
  }
  if (!any) return 0;
  const uint32_t iz = take_zone(fs, img);
  unsigned char* p = zone_at(fs, img, iz);
  for (uint32_t i = 0; i < list.size(); ++i) put_entry(fs, p, i, list[i]);
  return iz;
}

// Gives inode `ino` (built with raw zones and no data) the zone lists of `zones`, one zone
// number per zone of the file (0: a hole), and the size `size`. Index zones are taken from
// the free zones after everything already laid out.
void attach_zones(fx_fs& fs, fx_bytes& img, uint16_t ino, const std::vector<uint32_t>& zones, int32_t size) {
  size_t pos = 0;
  for (int slot = 0; slot < 7; ++slot) fx_set_zone(fs, img, ino, slot, pos < zones.size() ? zones[pos++] : 0);
  for (int level = 1; level <= (fs.version == 2 ? 3 : 2); ++level) {
    fx_set_zone(fs, img, ino, 6 + level, index_level(fs, img, zones, pos, level));
  }
  if (pos < zones.size()) throw std::runtime_error("bench: file too large for its zone lists");
  fx_set_size(fs, img, ino, size);
}

// Copies `data` into consecutive free zones and returns their numbers.
std::vector<uint32_t> place_contiguous(fx_fs& fs, fx_bytes& img, const std::string& data) {
  const size_t zbytes = 1024u << fs.log_zone_size;
  std::vector<uint32_t> zones;
  for (size_t off = 0; off < data.size(); off += zbytes) {
    const uint32_t z = take_zone(fs, img);
    std::memcpy(zone_at(fs, img, z), data.data() + off, std::min(zbytes, data.size() - off));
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
  const uint32_t bits = 8192;
  fs.imap_blocks = static_cast<int16_t>((fs.ninodes + 1u + bits - 1) / bits);
  fs.zmap_blocks = static_cast<int16_t>(((fs.blocks >> fs.log_zone_size) + bits - 1) / bits);
}

std::string binary_data(uint32_t bytes, uint64_t seed) {
  rng r{seed};
  std::string s(bytes, '\0');
  for (uint32_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = r.next();
    std::memcpy(s.data() + i, &v, 8);
  }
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

struct data_layout {
  uint64_t binary_offset, text_offset;
  uint32_t binary_size, text_size;
};

void put_block_pattern(fx_fs& fs, fx_bytes& img, uint32_t z, uint32_t seed) {
  unsigned char* p = zone_at(fs, img, z);
  for (uint32_t i = 0; i < (1024u << fs.log_zone_size); ++i) p[i] = static_cast<unsigned char>(1 + (i * 7 + seed) % 250);
}

// A sparse file of `size` bytes whose only data zones are at the given zone indices.
void sparse_file(fx_fs& fs, fx_bytes& img, uint16_t ino, uint32_t size, const std::vector<uint32_t>& data_at) {
  const uint32_t zbytes = 1024u << fs.log_zone_size;
  std::vector<uint32_t> zones((size + zbytes - 1) / zbytes, 0);
  for (uint32_t i : data_at) {
    zones.at(i) = take_zone(fs, img);
    put_block_pattern(fs, img, zones[i], i);
  }
  attach_zones(fs, img, ino, zones, static_cast<int32_t>(size));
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

  const std::string text_bytes = text_data(text_size, 0x7e57);
  fx_write_text(dir + "/host/text", text_bytes);
  std::vector<uint32_t> text_zones = place_contiguous(fs, img, text_bytes);
  std::vector<uint32_t> binary_zones = place_contiguous(fs, img, binary_data(binary_size, 0xb1a5));
  std::vector<uint32_t> plain_zones = place_contiguous(fs, img, binary_data(plain_size, 0x4444));
  attach_zones(fs, img, text, text_zones, static_cast<int32_t>(text_size));
  attach_zones(fs, img, binary, binary_zones, static_cast<int32_t>(binary_size));
  attach_zones(fs, img, plain, plain_zones, static_cast<int32_t>(plain_size));
  // Data in the direct, single-, double- and (for the larger) triple-indirect reaches, and
  // in the last zone; everything else holes.
  sparse_file(fs, img, sparse4, 4 * mib, {0, 100, 2000, 4 * 1024 - 1});
  sparse_file(fs, img, sparse400, 400 * mib, {0, 100, 2000, 50000, 200000, 400 * 1024 - 1});

  const uint32_t start = 2048;
  const uint32_t size = fs.blocks * 2;
  fx_bytes disk = new_disk(start + size, {{0x81, start, size}});
  fx_place(disk, start, img);
  fx_write_file(dir + "/data.img", disk);

  auto offset_of = [&](const std::vector<uint32_t>& zones) {
    for (size_t i = 1; i < zones.size(); ++i) {
      if (zones[i] != zones[0] + i) throw std::runtime_error("bench: data is not contiguous");
    }
    return static_cast<uint64_t>(start) * 512 + (static_cast<uint64_t>(zones[0]) << fs.log_zone_size) * 1024;
  };
  return {offset_of(binary_zones), offset_of(text_zones), binary_size, text_size};
}

struct tree_file {
  std::string path;  // relative to the tree's top
  bool directory;
  uint16_t mode, uid, gid;
  int32_t atime, mtime;
  std::string data;
};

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
  return r.below(400 * 1024);  // reaches the indirect zones
}

void write_tree_image(const std::string& dir) {
  constexpr int ndirs = 200, nfiles = 2000;
  rng r{0x7733};
  fx_fs fs = fx_new_fs(2, 1, nfiles + ndirs + 8, 0);
  std::vector<uint16_t> dirs{1};
  std::vector<std::string> dir_paths{""};
  std::vector<std::set<std::string>> names(1);
  std::vector<tree_file> host;
  const int32_t base_time = 700000000;  // 1992
  auto unique_name = [&](size_t d, bool may_hide) {
    while (true) {
      std::string n = random_name(r, may_hide);
      if (n != "." && n != ".." && names[d].insert(n).second) return n;
    }
  };
  auto fill = [&](fx_node& n, tree_file& t) {
    n.uid = t.uid = static_cast<uint16_t>(r.below(11));
    n.gid = t.gid = static_cast<uint16_t>(r.below(11));
    n.mtime = t.mtime = base_time + static_cast<int32_t>(r.below(1000000000));
    n.atime = t.atime = n.mtime + static_cast<int32_t>(r.below(10000000));
    n.ctime = n.mtime;
  };
  uint64_t data_bytes = 0;
  for (int i = 1; i < ndirs; ++i) {
    const size_t parent = r.below(static_cast<uint32_t>(dirs.size()));
    const std::string name = unique_name(parent, false);
    static const uint16_t dir_modes[] = {040755, 040755, 040750, 040700, 040775};
    tree_file t{dir_paths[parent] + "/" + name, true, dir_modes[r.below(5)], 0, 0, 0, 0, {}};
    const uint16_t ino = fx_mkdir(fs, dirs[parent], name, t.mode);
    fill(fx_at(fs, ino), t);
    dirs.push_back(ino);
    dir_paths.push_back(t.path);
    names.emplace_back();
    host.push_back(t);
  }
  for (int i = 0; i < nfiles; ++i) {
    const size_t d = r.below(static_cast<uint32_t>(dirs.size()));
    const std::string name = unique_name(d, true);
    static const uint16_t file_modes[] = {0100644, 0100644, 0100644, 0100755, 0100600, 0100640, 0100444};
    tree_file t{dir_paths[d] + "/" + name, false, file_modes[r.below(7)], 0, 0, 0, 0, {}};
    const uint32_t size = random_size(r);
    t.data.resize(size);
    for (uint32_t b = 0; b < size; ++b) t.data[b] = static_cast<char>('a' + (b * 31 + i) % 26);
    const uint16_t ino = fx_file(fs, dirs[d], name, t.data, t.mode);
    fill(fx_at(fs, ino), t);
    data_bytes += size + 2048;
    host.push_back(t);
  }
  fx_at(fs, 1).mtime = base_time;
  fs.blocks = static_cast<uint32_t>(data_bytes / 1024) + 1024;
  set_bitmap_sizes(fs);
  fx_bytes img = fx_build(fs);
  const uint32_t start = 2048;
  const uint32_t size = fs.blocks * 2;
  fx_bytes disk = new_disk(start + size, {{0x81, start, size}});
  fx_place(disk, start, img);
  fx_write_file(dir + "/tree.img", disk);

  // The host twin: the same names, modes, owners (when allowed), sizes and times.
  const std::string top = dir + "/host/tree";
  std::filesystem::create_directories(top);
  const bool can_chown = geteuid() == 0;
  for (const tree_file& t : host) {
    const std::string p = top + t.path;
    if (t.directory) {
      std::filesystem::create_directory(p);
    } else {
      fx_write_text(p, t.data);
    }
  }
  // Modes, owners and times after everything is written (a directory's time would change).
  for (auto it = host.rbegin(); it != host.rend(); ++it) {
    const std::string p = top + it->path;
    if (can_chown && lchown(p.c_str(), it->uid, it->gid) != 0) throw std::runtime_error("bench: chown " + p);
    if (chmod(p.c_str(), it->mode & 07777) != 0) throw std::runtime_error("bench: chmod " + p);
    const struct timeval tv[2] = {{it->atime, 0}, {it->mtime, 0}};
    if (utimes(p.c_str(), tv) != 0) throw std::runtime_error("bench: utimes " + p);
  }
  const struct timeval tv[2] = {{base_time, 0}, {base_time, 0}};
  utimes(top.c_str(), tv);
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  try {
    std::filesystem::create_directories(dir + "/host");
    const data_layout d = write_data_image(dir);
    write_tree_image(dir);
    write_multi_image(dir);
    std::printf("binary_offset=%llu\nbinary_size=%u\ntext_offset=%llu\ntext_size=%u\n",
                static_cast<unsigned long long>(d.binary_offset), d.binary_size,
                static_cast<unsigned long long>(d.text_offset), d.text_size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
