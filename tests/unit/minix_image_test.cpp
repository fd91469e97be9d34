// The tests' own reader of Minix images and its byte-order conversion, against the corpus
// manifests: the reader walks every corpus file system, as written and converted, to exactly
// the records of its manifest; the conversion turns the magic and the superblock's fields
// round, leaves bitmaps, boot blocks and partition tables alone, and undoes itself.
#include "tests/support/minix_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/support/corpus.h"
#include "tests/support/json.h"

namespace {

// The main corpus comes first, then the variants. They are appended to a copy, so the corpus's own
// list stays as it was.
std::vector<corpus_fs> all_filesystems() {
  std::vector<corpus_fs> v = corpus_filesystems();
  const auto& more = corpus_variant_filesystems();
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "v2-720k--whole"
// becomes "v2_720k__whole". Other characters pass unchanged, and two names that differ only in "-"
// against "_" would collide.
std::string param_name(const std::string& name) {
  std::string n = name;
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
}

// The start must match exactly. The result is a copy because callers pass a temporary list, into
// which a reference would dangle. A missing file system throws, which GoogleTest reports as a
// failure of the running test.
mi_fs fs_at(const std::vector<mi_fs>& list, uint64_t start) {
  for (const mi_fs& fs : list) {
    if (fs.start == start) return fs;
  }
  throw std::runtime_error("no file system at " + std::to_string(start));
}

struct walked {
  uint32_t ino;
  mi_inode inode;
  std::vector<std::string> names;  // a directory's used entries but "." and ".."
};

// Goes depth first from `path` and files every inode under its absolute path. A child's number
// comes from mi_lookup on the full path and not from the entry just read, so path lookup is
// exercised along with directory reading.
void walk(const fx_bytes& image, const mi_fs& fs, const std::string& path, uint32_t ino,
          std::map<std::string, walked>& out) {
  walked w{ino, mi_read_inode(image, fs, ino), {}};
  // The mask keeps the file type bits of the mode: 0040755 gives 0040000, a directory, while
  // 0100644 gives 0100000, a regular file.
  const bool dir = (w.inode.mode & 0170000) == 0040000;
  if (dir) {
    for (const mi_entry& e : mi_read_dir(image, fs, w.inode)) {
      // Inode 0 marks an unused slot. Following "." or ".." would lead back up the tree and the
      // recursion would not end.
      if (e.ino == 0 || e.name == "." || e.name == "..") continue;
      w.names.push_back(e.name);
    }
  }
  out[path] = w;
  if (!dir) return;
  // The recursion inserts into `out` while this loop runs over a vector stored there. That works
  // because std::map leaves references to its elements valid on insertion; a container that moves
  // its elements would break it.
  for (const std::string& name : out[path].names) {
    // The root already ends in a slash: "/" and "bin" give "/bin", then "/bin" and "sh" give
    // "/bin/sh".
    const std::string sub = path == "/" ? "/" + name : path + "/" + name;
    walk(image, fs, sub, mi_lookup(image, fs, sub), out);
  }
}

// Keeps the order in which the directory lists its names: "a" and "b" give "a/b", and an empty
// directory gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : "/") + n;
  return s;
}

class reader_on_corpus : public testing::TestWithParam<corpus_case> {};

TEST_P(reader_on_corpus, walks_to_the_records_of_the_manifest) {
  const corpus_fs c = corpus_case_fs(GetParam());
  const fx_bytes image = fx_read_file(c.image);
  const mi_fs fs = fs_at(mi_filesystems(image), c.offset);
  EXPECT_EQ(fs.version, c.version);
  EXPECT_EQ(fs.name_len, c.name_len);
  EXPECT_EQ(fs.big_endian, GetParam().big_endian);

  std::map<std::string, walked> found;
  // Inode 1 is the root directory of a Minix file system.
  walk(image, fs, "/", 1, found);
  const std::vector<corpus_record> records = corpus_records(c.name);
  ASSERT_FALSE(records.empty());
  std::set<std::string> paths;
  for (const corpus_record& r : records) {
    SCOPED_TRACE(r.path);
    paths.insert(r.path);
    const auto it = found.find(r.path);
    // Fatal, because the iterator is dereferenced on the next line.
    ASSERT_NE(it, found.end());
    const walked& w = it->second;
    EXPECT_EQ(w.ino, r.ino);
    EXPECT_EQ(w.inode.mode, r.mode);
    EXPECT_EQ(w.inode.nlinks, r.nlink);
    EXPECT_EQ(w.inode.uid, r.uid);
    EXPECT_EQ(w.inode.gid, r.gid);
    EXPECT_EQ(w.inode.size, r.size);
    EXPECT_EQ(w.inode.atime, r.atime);
    EXPECT_EQ(w.inode.mtime, r.mtime);
    EXPECT_EQ(w.inode.ctime, r.ctime);
    if (r.type == "file") {
      EXPECT_EQ(sha256_hex(mi_read_data(image, fs, w.inode)), r.extra);
    } else if (r.type == "symlink") {
      EXPECT_EQ(mi_read_data(image, fs, w.inode), r.extra);
    } else if (r.type == "dir") {
      EXPECT_EQ(joined(w.names), r.extra);
    } else if (r.type == "blk" || r.type == "chr") {
      // A device inode keeps its number in the first zone slot, major above the low eight bits and
      // minor in them: 0x0301 reads as "3,1".
      const uint32_t n = w.inode.zones[0];
      EXPECT_EQ(std::to_string(n >> 8) + "," + std::to_string(n & 0xff), r.extra);
    }
  }
  // Each manifest path was found above, so equal counts mean that the walk met no others. The set
  // counts a path once even if two records carry it.
  EXPECT_EQ(paths.size(), found.size()) << "paths that the manifest lacks";
}

std::vector<corpus_case> readings() {
  std::vector<corpus_case> v;
  for (const corpus_fs& c : all_filesystems()) v.push_back({c.name, false});
  const std::vector<corpus_case> twins = corpus_big_endian_cases();
  v.insert(v.end(), twins.begin(), twins.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(corpus, reader_on_corpus, testing::ValuesIn(readings()),
                         [](const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); });

// ---------------------------------------------------------------- the conversion

std::vector<std::string> all_images() {
  // Several file systems may lie in one image. The set keeps each image once, since the suite
  // needs distinct test names.
  std::set<std::string> images;
  for (const corpus_fs& c : all_filesystems()) images.insert(c.image);
  return {images.begin(), images.end()};
}

// Compares the half-open range from `from` up to but not including `to`. Nothing checks the
// bounds, so both images must hold at least `to` bytes.
bool same_bytes(const fx_bytes& a, const fx_bytes& b, uint64_t from, uint64_t to) {
  return std::equal(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to), b.begin() + static_cast<long>(from));
}

// Superblock fields as the manifests name them: offset and width in the V1/V2 and V3 layouts.
struct sb_field {
  const char* name;
  // Offsets count from the start of the superblock; -1 marks a field which that layout does not
  // have.
  int at12, width12, at3, width3;
};
constexpr sb_field sb_fields[] = {
    {"s_ninodes", 0, 2, 0, 4},        {"s_imap_blocks", 4, 2, 6, 2},  {"s_zmap_blocks", 6, 2, 8, 2},
    {"s_firstdatazone", 8, 2, 10, 2}, {"s_log_zone_size", 10, 2, 12, 2}, {"s_max_size", 12, 4, 16, 4},
    {"s_zones", 20, 4, 20, 4},        {"s_state", 18, 2, -1, 0},      {"s_nzones", 2, 2, -1, 0},
    {"s_blocksize", -1, 0, 28, 2},
};

class conversion : public testing::TestWithParam<std::string> {};

TEST_P(conversion, turns_every_file_system_round_and_back) {
  const fx_bytes original = fx_read_file(GetParam());
  fx_bytes image = original;
  mi_swap_byte_order(image);
  ASSERT_EQ(image.size(), original.size());
  // Without this, a conversion that changed nothing would still pass the comparison at the end.
  EXPECT_NE(image, original);

  const std::vector<mi_fs> before = mi_filesystems(original);
  const std::vector<mi_fs> after = mi_filesystems(image);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(after.size(), before.size());
  // A first file system at offset 0 means an image without a partition table; its first sector
  // then belongs to the boot block, checked in the loop.
  if (before[0].start != 0) {
    EXPECT_TRUE(same_bytes(image, original, 0, 512)) << "the partition table";
  }
  for (size_t i = 0; i < before.size(); ++i) {
    const mi_fs& b = before[i];
    const mi_fs& a = after[i];
    SCOPED_TRACE("file system at " + std::to_string(b.start));
    EXPECT_FALSE(b.big_endian);
    EXPECT_TRUE(a.big_endian);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.name_len, b.name_len);
    EXPECT_EQ(a.block_size, b.block_size);
    // The magic's two bytes are exchanged where it lies.
    const uint64_t magic_at = a.superblock + (a.version == 3 ? 24 : 16);
    EXPECT_EQ(image[magic_at], original[magic_at + 1]);
    EXPECT_EQ(image[magic_at + 1], original[magic_at]);
    // A magic of 0x2468 lies as 68 24 in the original and 24 68 after conversion, so reading the
    // high byte first gives the original value again.
    EXPECT_EQ((image[magic_at] << 8) | image[magic_at + 1], b.magic);
    EXPECT_TRUE(same_bytes(image, original, b.start, b.start + 1024)) << "the boot block";
    // The bitmaps start at block 2, after the boot block and superblock, and run up to the inode
    // table: from byte 2048 with blocks of 1024.
    EXPECT_TRUE(same_bytes(image, original, b.start + 2 * b.block_size, b.inode_table)) << "the bitmaps";
    // The root directory's mode, most significant byte first.
    EXPECT_EQ(image[a.inode_table], 0x41);
  }

  fx_bytes back = image;
  mi_swap_byte_order(back);
  EXPECT_TRUE(back == original) << "converted twice";
}

// The superblock of the converted file system holds, read big-endian, what the manifest says.
TEST_P(conversion, superblock_fields_read_big_endian_as_the_manifest_gives_them) {
  fx_bytes image = fx_read_file(GetParam());
  mi_swap_byte_order(image);
  int checked = 0;
  for (const corpus_fs& c : all_filesystems()) {
    if (c.image != GetParam()) continue;
    const json_value m = json_read_file(corpus_manifest_path(c.name + ".json"));
    const json_value& sb = m["superblock"];
    const mi_fs fs = fs_at(mi_filesystems(image), c.offset);
    for (const sb_field& f : sb_fields) {
      const int at = c.version == 3 ? f.at3 : f.at12;
      const int width = c.version == 3 ? f.width3 : f.width12;
      if (at < 0 || !sb.has(f.name) || sb[f.name].is_null()) continue;
      if (c.version == 1 && at >= 20) continue;  // V1 ends before s_zones
      EXPECT_EQ(mi_get(image, fs, fs.superblock + static_cast<uint64_t>(at), width), sb[f.name].integer())
          << c.name << " " << f.name;
      ++checked;
    }
  }
  // Fields that the layout or manifest lacks are skipped above, so this floor keeps the test from
  // passing with next to nothing compared.
  EXPECT_GE(checked, 7);
}

INSTANTIATE_TEST_SUITE_P(corpus, conversion, testing::ValuesIn(all_images()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string n = std::filesystem::path(p.param).stem().string();
                           return param_name(n);
                         });

}  // namespace
