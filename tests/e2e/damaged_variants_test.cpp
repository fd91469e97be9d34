// The tools on damaged file systems of the formats beyond 14-character V1 and V2: V3 block
// sizes no file system has, zero counts, inode numbers past the inode table, 32-bit zone
// numbers past the disk, names of the full length at the very end of a directory block, and
// the magic of the other byte order on a little-endian body.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "tests/e2e/damaged_support.h"

namespace {

using namespace damaged;

constexpr uint32_t far_zone = 50000;  // past the end of every disk of these tests

struct format {
  const char* name;
  int version;
  uint16_t name_len;
  uint32_t block_size;
  bool big_endian;
};
constexpr format v1_30 = {"v1_30", 1, 30, 1024, false};
constexpr format v2_30 = {"v2_30", 2, 30, 1024, false};
constexpr format v2_be = {"v2_big_endian", 2, 14, 1024, true};
constexpr format v3_1k = {"v3_1k", 3, 60, 1024, false};
constexpr format v3_4k = {"v3_4k", 3, 60, 4096, false};
constexpr format v3_4k_be = {"v3_4k_big_endian", 3, 60, 4096, true};

// An empty file system of the format on a 1.44 MB floppy.
fx_fs new_fs(const format& f, uint32_t ninodes = 64) {
  fx_fs fs = fx_new_fs(f.version, 1474560 / f.block_size, ninodes);
  fs.name_len = f.name_len;
  fs.block_size = f.block_size;
  fs.big_endian = f.big_endian;
  return fs;
}

// The sample tree of the damaged suite ("file", "dir/inner") in the format.
sample_fs sample_of(const format& f) {
  sample_fs s{new_fs(f)};
  s.file = fx_file(s.fs, 1, "file", file_data());
  s.dir = fx_mkdir(s.fs, 1, "dir");
  s.inner = fx_file(s.fs, s.dir, "inner", inner_data());
  return s;
}

std::string field(const char* name, long value, const char* meaning) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-16s = %ld\t%s\n", name, value, meaning);
  return buf;
}

// Every file tool refuses the superblock as it refuses any other bad one.
std::vector<tool_run> refused_superblock() {
  return {
      {"kxcat", {"fd0:/file"}, 1, exactly(message("kxcat", not_minix))},
      {"kxcp", {"-a", "fd0:/file", "@DOS"}, 1, exactly(message("kxcp", not_minix))},
      {"kxcwd", {"fd0:/dir"}, 1, exactly(message("kxcwd", not_minix))},
      {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(message("kxls", not_minix))},
  };
}

// ---------------------------------------------------------------- superblock fields

// kxsuper refuses a V3 superblock as the other tools do, alone and in the scan of a disk,
// where the file system is passed over as one of another kind is.
void super_refuses(scenario& sc, const fx_bytes& img) {
  sc.runs.push_back({"kxsuper", {"fd0:"}, 1, exactly(message("kxsuper", not_minix))});
  fx_bytes disk = fx_new_disk(static_cast<uint32_t>(img.size() / 512) + 128, {{0x81, 64, static_cast<uint32_t>(img.size() / 512)}});
  fx_place(disk, 64, img);
  sc.drives.push_back(first_disk(disk));
  sc.drives.push_back(empty_second_disk());
  sc.runs.push_back({"kxsuper", {"-a"}, 0, exactly(""), exactly("")});
}

// s_blocksize that is not a power of two from 1024 to 32768.
scenario v3_block_size(const format& f, uint16_t size) {
  sample_fs s = sample_of(f);
  fx_bytes img = fx_build(s.fs);
  fx_put16(s.fs, img, 1024 + 28, size);
  scenario sc{{floppy(img)}, refused_superblock()};
  super_refuses(sc, img);
  return sc;
}

// A V3 superblock without an inode bitmap.
scenario v3_no_inode_bitmap(const format& f) {
  sample_fs s = sample_of(f);
  fx_bytes img = fx_build(s.fs);
  fx_put16(s.fs, img, 1024 + 6, 0);
  scenario sc{{floppy(img)}, refused_superblock()};
  super_refuses(sc, img);
  return sc;
}

// A count of 0 inodes or 0 zones, each field as wide as the format keeps it.
scenario zero_count(const format& f, bool inodes) {
  sample_fs s = sample_of(f);
  fx_bytes img = fx_build(s.fs);
  if (inodes) {
    if (f.version == 3) {
      fx_put32(s.fs, img, 1024, 0);
    } else {
      fx_put16(s.fs, img, 1024, 0);
    }
  } else if (f.version == 1) {
    fx_put16(s.fs, img, 1024 + 2, 0);
  } else {
    fx_put32(s.fs, img, 1024 + 20, 0);
  }
  scenario sc{{floppy(img)}, refused_superblock()};
  if (f.version == 3) {
    super_refuses(sc, img);
  } else if (inodes) {
    sc.runs.push_back({"kxsuper",
                       {"fd0:"},
                       0,
                       exactly(""),
                       containing(field("s_ninodes", 0, " Usable number of inodes on minor device"))});
  }
  return sc;
}

// ---------------------------------------------------------------- inodes and zones

// Entries naming inodes past s_ninodes (64): just past it, past 16 bits, and the largest
// number an entry holds.
scenario inodes_past_table(const format& f) {
  sample_fs s = sample_of(f);
  const uint32_t largest = f.version == 3 ? 0xFFFFFFFFu : 0xFFFFu;
  fx_link(s.fs, 1, "ghost", 65);
  fx_link(s.fs, 1, "top", largest);
  if (f.version == 3) fx_link(s.fs, 1, "far", 0x10001);
  const uint32_t d = fx_mkdir(s.fs, 1, "d");
  fx_link(s.fs, d, "x", largest);
  const std::string e = message("get_inode", outside_table);
  std::string outside_root = message("kxls: /ghost", outside_table) + message("kxls: /top", outside_table);
  if (f.version == 3) outside_root += message("kxls: /far", outside_table);
  scenario sc{{floppy(fx_build(s.fs))},
              {
                  {"kxcat", {"fd0:/ghost"}, 1, exactly(e)},
                  {"kxcat", {"fd0:/top"}, 1, exactly(e)},
                  {"kxcp", {"fd0:/top", "@DOS"}, 1, exactly(e)},
                  {"kxcwd", {"fd0:/d/x"}, 1, exactly(e)},
                  {"kxcwd", {"fd0:/d"}, 0, exactly(""), exactly("cd to fd0:/d/\n")},
                  {"kxcat", {"fd0:/file"}, 0, exactly(""), exactly(file_data())},
                  {"kxls", {"fd0:/"}, 1, exactly(outside_root), exactly("d\ndir\nfile\n\n")},
                  {"kxls", {"-laR", "-i", "fd0:/d"}, 1, exactly(message("kxls: /d/x", outside_table)),
                   starting("total 2\n")},
                  {"kxls", {"-R", "fd0:/dir"}, 0, exactly(""), exactly("inner\n\n")},
                  {"kxls", {"--complete", "fd0:/"}, 0, exactly(""), exactly("fd0:/file\nfd0:/dir/\nfd0:/d/\n")},
              }};
  if (f.version == 3) sc.runs.push_back({"kxcat", {"fd0:/far"}, 1, exactly(e)});
  return sc;
}

// Zone numbers of 32 bits past the disk: a data zone, the single-indirect zone, an entry of
// an index zone, the largest zone number, and the first zone whose sector number passes 32
// bits; directories whose first zone or index zone lies past the disk.
scenario zones_past_disk(const format& f) {
  sample_fs s = sample_of(f);
  fx_fs& fs = s.fs;
  const uint32_t bs = f.block_size;
  const std::string two = text(2 * bs, 6), seven = text(7 * bs, 7), nine = text(9 * bs, 8);
  const uint32_t fz = fx_file(fs, 1, "f", two);
  const uint32_t g = fx_file(fs, 1, "g", seven);
  const uint32_t h = fx_file(fs, 1, "h", nine);
  const uint32_t last = fx_file(fs, 1, "last", text(100, 9));
  const uint32_t wrap = fx_file(fs, 1, "wrap", text(100, 10));
  const uint32_t d = fx_mkdir(fs, 1, "d");
  fx_link(fs, d, "x", s.inner);
  const uint32_t e = fx_mkdir(fs, 1, "e");
  fx_link(fs, e, "x", s.inner);
  fx_bytes img = fx_build(fs);
  fx_set_zone(fs, img, fz, 2, far_zone);
  fx_set_size(fs, img, fz, static_cast<int32_t>(2 * bs + 1000));
  fx_set_zone(fs, img, g, 7, far_zone);
  fx_set_size(fs, img, g, static_cast<int32_t>(7 * bs + 3000));
  fx_put32(fs, img, zone_offset(fs, fx_at(fs, static_cast<uint16_t>(h)).zones[7]) + 4, far_zone);
  fx_set_zone(fs, img, last, 0, 0xFFFFFFFFu);
  fx_set_zone(fs, img, wrap, 0, static_cast<uint32_t>((uint64_t{1} << 32) / (bs / 512)));
  fx_set_zone(fs, img, d, 0, far_zone);
  fx_set_zone(fs, img, e, 7, far_zone);
  fx_set_size(fs, img, e, static_cast<int32_t>(8 * bs));

  const std::string past = message("minix_to_dos:readdisk", beyond_disk);
  scenario sc{{floppy(img)}, extraction_runs("fd0:/f", two, past, 1)};
  for (const auto& [loc, data] : {std::pair<std::string, std::string>{"fd0:/g", seven},
                                  {"fd0:/h", nine.substr(0, 8 * bs)},
                                  {"fd0:/last", ""},
                                  {"fd0:/wrap", ""}}) {
    for (tool_run& r : extraction_runs(loc, data, past, 1)) sc.runs.push_back(r);
  }
  sc.runs.push_back({"kxcat", {"fd0:/d/x"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxcwd", {"fd0:/d/x"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxcwd", {"fd0:/d"}, 0, exactly(""), exactly("cd to fd0:/d/\n")});
  sc.runs.push_back({"kxcat", {"fd0:/e/x"}, 1, exactly(message("readfile2", beyond_disk))});
  sc.runs.push_back({"kxcat", {"fd0:/dir/inner"}, 0, exactly(""), exactly(inner_data())});
  sc.runs.push_back({"kxls", {"-l", "fd0:/d"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxls", {"-l", "fd0:/e"}, 1, exactly(message("readfile2", beyond_disk))});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 1, exactly(message("readfile1", beyond_disk)), exactly("\n/d:\n")});
  return sc;
}

// ---------------------------------------------------------------- names

// "names" fills one block exactly: its last entry holds a name of the full length, without a
// terminator, in the block's last bytes. "cut" is the same with a size one byte short, so
// that its last entry is not whole and not read.
scenario names_at_block_end(const format& f) {
  fx_fs fs = new_fs(f);
  const std::string a = text(500, 11), b = text(700, 12);
  const uint32_t ia = fx_file(fs, 1, "a", a);
  const uint32_t ib = fx_file(fs, 1, "b", b);
  const std::string full = std::string(f.name_len - 4, 'L') + ".end";
  const uint32_t slots = f.block_size / static_cast<uint32_t>(fx_dir_entry_size(fs));
  std::vector<std::string> names;
  uint32_t dirs[2] = {};
  for (uint32_t& dir : dirs) {
    dir = fx_mkdir(fs, 1, &dir == dirs ? "names" : "cut");
    for (uint32_t i = 2; i + 1 < slots; ++i) {
      if (&dir == dirs) names.push_back("n" + std::to_string(1000 + i));
      fx_link(fs, dir, "n" + std::to_string(1000 + i), ia);
    }
    fx_link(fs, dir, full, ib);
  }
  fx_bytes img = fx_build(fs);
  fx_set_size(fs, img, dirs[1], static_cast<int32_t>(f.block_size - 1));
  std::string listing;
  for (const std::string& n : names) listing += n + "\n";
  const std::string cut_listing = listing + "\n";
  names.push_back(full);
  std::sort(names.begin(), names.end());
  listing.clear();
  for (const std::string& n : names) listing += n + "\n";
  const std::string shorter = full.substr(0, full.size() - 1);
  return {{floppy(img)},
          {
              {"kxls", {"fd0:/names"}, 0, exactly(""), exactly(listing + "\n")},
              {"kxls", {"-R", "fd0:/cut"}, 0, exactly(""), exactly(cut_listing)},
              {"kxcat", {"fd0:/names/" + full}, 0, exactly(""), exactly(b)},
              {"kxcat", {"fd0:/names/" + full + "and-more"}, 0, exactly(""), exactly(b)},
              {"kxcat", {"fd0:/names/" + shorter}, 1, exactly("Cannot locate Minix file '/names/" + shorter + "'\n")},
              {"kxcat", {"fd0:/cut/" + full}, 1, exactly("Cannot locate Minix file '/cut/" + full + "'\n")},
              {"kxcp", {"fd0:/names/" + full, "@DOS"}, 0, exactly(""), exactly(""), exactly(b)},
              {"kxcwd", {"fd0:/names/" + full}, 1, exactly("Minix file '/names/" + full + "' is not a directory\n")},
          }};
}

// ---------------------------------------------------------------- byte order

constexpr format v1_14 = {"v1_14", 1, 14, 1024, false};
constexpr format v2_14 = {"v2_14", 2, 14, 1024, false};

// The two bytes of the magic exchanged: the superblock claims the other byte order. Read in
// that order, a V3 block size (4 for 1024, 16 for 4096) and a V1/V2 inode bitmap (256 blocks
// for one) are what no file system has, and the disk is no Minix disk to any tool.
scenario magic_of_the_other_order(const format& f) {
  sample_fs s = sample_of(f);
  fx_bytes img = fx_build(s.fs);
  const size_t magic = 1024 + (f.version == 3 ? 24 : 16);
  std::swap(img[magic], img[magic + 1]);
  if (f.version == 3) return {{floppy(img)}, refused_superblock()};
  // Refused where the magic is looked at, as on a disk with no magic at all.
  return {{floppy(img)},
          {
              {"kxcat", {"fd0:/file"}, 1, exactly(message("init_fs", not_minix))},
              {"kxcp", {"-a", "fd0:/file", "@DOS"}, 1, exactly(message("init_fs", not_minix))},
              {"kxcwd", {"fd0:/dir"}, 1, exactly(message("init_fs", not_minix))},
              {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(message("init_fs", not_minix))},
              {"kxsuper", {"fd0:"}, 1, exactly(message("kxsuper", not_minix))},
          }};
}

// Scenario names made at run time, kept for the whole run.
const char* kept(std::string name) {
  static std::deque<std::string> names;
  return names.emplace_back(std::move(name)).c_str();
}

const std::vector<named_scenario>& scenarios() {
  static const std::vector<named_scenario> all = [] {
    std::vector<named_scenario> v;
    // The block count that util-linux 2.20 wrote where the block size belongs, and others.
    for (const uint16_t size : {0, 512, 1000, 1440, 3072, 49152, 65535}) {
      v.push_back({kept("v3_block_size_" + std::to_string(size)), [size] { return v3_block_size(v3_1k, size); }});
    }
    v.push_back({"v3_big_endian_block_size_1440", [] { return v3_block_size(v3_4k_be, 1440); }});
    v.push_back({"v3_no_inode_bitmap", [] { return v3_no_inode_bitmap(v3_1k); }});
    v.push_back({"v3_big_endian_no_inode_bitmap", [] { return v3_no_inode_bitmap(v3_4k_be); }});
    for (const format* f : {&v1_30, &v2_30, &v2_be, &v3_1k, &v3_4k_be}) {
      v.push_back({kept(std::string(f->name) + "_zero_inodes"), [f] { return zero_count(*f, true); }});
      v.push_back({kept(std::string(f->name) + "_zero_zones"), [f] { return zero_count(*f, false); }});
    }
    for (const format* f : {&v2_30, &v3_1k, &v3_4k, &v3_4k_be}) {
      v.push_back({kept(std::string(f->name) + "_inodes_past_table"), [f] { return inodes_past_table(*f); }});
    }
    for (const format* f : {&v2_be, &v3_1k, &v3_4k, &v3_4k_be}) {
      v.push_back({kept(std::string(f->name) + "_zones_past_disk"), [f] { return zones_past_disk(*f); }});
    }
    for (const format* f : {&v1_30, &v2_30, &v3_1k, &v3_4k, &v3_4k_be}) {
      v.push_back({kept(std::string(f->name) + "_names_at_block_end"), [f] { return names_at_block_end(*f); }});
    }
    for (const format* f : {&v1_14, &v2_14, &v1_30, &v2_30, &v3_1k, &v3_4k, &v3_4k_be}) {
      v.push_back(
          {kept(std::string(f->name) + "_magic_of_the_other_order"), [f] { return magic_of_the_other_order(*f); }});
    }
    return v;
  }();
  return all;
}

class damaged_variants : public testing::TestWithParam<named_scenario> {};

TEST_P(damaged_variants, every_run_ends_as_expected) { run_scenario(GetParam().build()); }

INSTANTIATE_TEST_SUITE_P(tools, damaged_variants, testing::ValuesIn(scenarios()), scenario_name);

}  // namespace
