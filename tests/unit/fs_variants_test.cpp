// The formats beyond V1 and V2 with 14-character names: 30- and 60-character names, V3 with
// blocks of 1 to 32 KiB, file systems written big-endian, and inode numbers past 16 bits.
#include <cstring>

#include "tests/unit/fs_support.h"
#include "tools/common/file_sink.h"

namespace {

struct layout {
  const char* what;
  int version;
  uint16_t name_len;
  uint32_t block_size;
  bool big_endian;
};

const layout layouts[] = {
    {"V1", 1, 14, 1024, false},           {"V1 30", 1, 30, 1024, false},        {"V2", 2, 14, 1024, false},
    {"V2 30", 2, 30, 1024, false},        {"V3 1K", 3, 60, 1024, false},        {"V3 2K", 3, 60, 2048, false},
    {"V3 4K", 3, 60, 4096, false},        {"V3 8K", 3, 60, 8192, false},        {"V3 16K", 3, 60, 16384, false},
    {"V3 32K", 3, 60, 32768, false},      {"V1 big-endian", 1, 14, 1024, true}, {"V1 30 big-endian", 1, 30, 1024, true},
    {"V2 big-endian", 2, 14, 1024, true}, {"V2 30 big-endian", 2, 30, 1024, true},
    {"V3 1K big-endian", 3, 60, 1024, true}, {"V3 4K big-endian", 3, 60, 4096, true},
};

// A file system of the layout with `ninodes` inodes and room for `data_blocks` blocks of data.
fx_fs new_fs(const layout& l, uint32_t data_blocks, uint32_t ninodes = 200) {
  const uint32_t isize = l.version == 1 ? 32 : 64;
  const uint32_t inode_blocks = (ninodes * isize + l.block_size - 1) / l.block_size;
  fx_fs f = fx_new_fs(l.version, 7 + inode_blocks + data_blocks, ninodes);
  f.name_len = l.name_len;
  f.block_size = l.block_size;
  f.big_endian = l.big_endian;
  return f;
}

// Opens the image as the first primary of a fixed disk (a floppy holds 1.44 MB at most).
struct opened_fs {
  mounted_fs m;
  explicit opened_fs(const fx_bytes& img) : m(img, 63) {}
};

std::string extract(const volume& vol, const minix_inode& n) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  const min2dos_result r = min2dos(0, n, vol, f);
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  EXPECT_EQ(r.damage, 0);
  return out;
}

TEST(minix_variant, every_magic_in_either_byte_order) {
  struct magic_case {
    size_t offset;
    uint16_t stored;  // the two bytes read little-endian
    int version;
    uint16_t name_len;
    bool big_endian;
  };
  const magic_case cases[] = {
      {16, 0x137F, 1, 14, false}, {16, 0x138F, 1, 30, false}, {16, 0x2468, 2, 14, false},
      {16, 0x2478, 2, 30, false}, {24, 0x4D5A, 3, 60, false}, {16, 0x7F13, 1, 14, true},
      {16, 0x8F13, 1, 30, true},  {16, 0x6824, 2, 14, true},  {16, 0x7824, 2, 30, true},
      {24, 0x5A4D, 3, 60, true},  {16, 0x4D5A, 0, 0, false},  {24, 0x2468, 0, 0, false},
      {24, 0x137F, 0, 0, false},  {16, 0x1234, 0, 0, false},  {16, 0x0000, 0, 0, false},
  };
  for (const magic_case& c : cases) {
    unsigned char s[512] = {};
    s[c.offset] = static_cast<unsigned char>(c.stored);
    s[c.offset + 1] = static_cast<unsigned char>(c.stored >> 8);
    const fs_variant v = minix_variant(s);
    EXPECT_EQ(v.version, c.version) << std::hex << c.stored << " at " << std::dec << c.offset;
    if (c.version == 0) continue;
    EXPECT_EQ(v.name_len, c.name_len) << std::hex << c.stored;
    EXPECT_EQ(v.big_endian, c.big_endian) << std::hex << c.stored;
  }
}

// A big-endian V1/V2 magic is believed only with an inode bitmap a 16-bit inode count can
// use (at most 8 blocks): two exchanged bytes of a little-endian magic leave a body whose
// bitmap, read big-endian, is 256 blocks or more. V3 and little-endian magics are not asked.
TEST(minix_variant, a_big_endian_magic_needs_a_bitmap_that_fits) {
  struct bitmap_case {
    uint16_t stored;  // the magic's two bytes read little-endian
    size_t offset;
    uint16_t imap_be;  // s_imap_blocks as stored big-endian (bytes 4..5; 6..7 on V3)
    int version;
  };
  const bitmap_case cases[] = {
      {0x6824, 16, 1, 2},      {0x6824, 16, 8, 2},      {0x6824, 16, 9, 0},      {0x6824, 16, 0x0100, 0},
      {0x7F13, 16, 0x0100, 0}, {0x8F13, 16, 0x0800, 0}, {0x7824, 16, 0x8000, 0}, {0x7824, 16, 3, 2},
      {0x5A4D, 24, 0x0100, 3}, {0x2468, 16, 0x0001, 2},
  };
  for (const bitmap_case& c : cases) {
    unsigned char s[512] = {};
    s[c.offset] = static_cast<unsigned char>(c.stored);
    s[c.offset + 1] = static_cast<unsigned char>(c.stored >> 8);
    const size_t imap = c.offset == 24 ? 6 : 4;
    s[imap] = static_cast<unsigned char>(c.imap_be >> 8);
    s[imap + 1] = static_cast<unsigned char>(c.imap_be);
    EXPECT_EQ(minix_variant(s).version, c.version) << std::hex << c.stored << " imap " << c.imap_be;
  }
}

// Every layout: the quantities of the volume, the root inode read from its own block of the
// inode table, and a file reached through the lookup and read through an index zone.
TEST(volume, every_variant_opens_with_its_own_layout) {
  for (const layout& l : layouts) {
    fake_disk_scope fake;
    fx_fs f = new_fs(l, 16);
    f.imap_blocks = 2;
    f.zmap_blocks = 3;
    const std::string data = fs_pattern(9 * l.block_size + 123);  // 7 direct zones and 3 more
    const std::string name = std::string(l.name_len, 'n');       // a name of the full length
    const uint16_t ino = fx_file(f, 1, name, data);
    fx_at(f, ino).uid = 4321;
    fx_at(f, ino).mtime = 0x12345678;
    const fx_bytes img = fx_build(f);
    opened_fs o(img);
    const volume& vol = o.m.vol;
    SCOPED_TRACE(l.what);

    EXPECT_EQ(vol.variant.version, l.version);
    EXPECT_EQ(vol.variant.big_endian, l.big_endian);
    EXPECT_EQ(vol.name_len, l.name_len);
    EXPECT_EQ(vol.dir_entry_size, fx_dir_entry_size(f));
    EXPECT_EQ(vol.block_size, l.block_size);
    EXPECT_EQ(vol.block_sectors, l.block_size / 512);
    EXPECT_EQ(vol.inode_table_block, 7u);
    EXPECT_EQ(vol.inodes_per_block, l.block_size / (l.version == 1 ? 32 : 64));
    EXPECT_EQ(vol.index_entries, l.block_size / (l.version == 1 ? 2 : 4));
    EXPECT_EQ(vol.sb.s_ninodes, 200u);

    const inode_ptr root = must_fetch(vol, ROOT_INODE);
    EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{63 + 7 * vol.block_sectors, static_cast<uint16_t>(vol.block_sectors)}}));
    EXPECT_TRUE(is_directory(root->i_mode));
    EXPECT_EQ(root->i_size, static_cast<int32_t>(3 * fx_dir_entry_size(f)));

    // One character more than the name length still finds the entry, as 14 did before.
    component_list path;
    cut_path("/" + name + "x", path);
    uint32_t inum = 0;
    inode_ptr n;
    ASSERT_EQ(must_lookup(vol, path, true, n, inum), LOOKUP_FOUND);
    EXPECT_EQ(inum, ino);
    EXPECT_EQ(n->i_uid, 4321);
    EXPECT_EQ(n->i_mtime, 0x12345678);
    EXPECT_EQ(n->i_size, static_cast<int32_t>(data.size()));
    EXPECT_NE(n->i_zone[7], 0u);
    EXPECT_TRUE(extract(vol, *n) == data);
  }
}

TEST(volume, a_v3_inode_table_counts_in_its_own_blocks) {
  fake_disk_scope fake;
  const layout l{"V3 4K", 3, 60, 4096, false};
  fx_fs f = new_fs(l, 80, 200);
  f.imap_blocks = 2;
  f.zmap_blocks = 1;
  for (int k = 0; k < 70; ++k) fx_file(f, 1, "f" + std::to_string(k), std::to_string(k));
  const fx_bytes img = fx_build(f);
  opened_fs o(img);
  // 64 inodes of 64 bytes in a block of 4096 bytes: inode 65 opens the table's second block.
  const inode_ptr i64 = must_fetch(o.m.vol, 64);
  const inode_ptr i65 = must_fetch(o.m.vol, 65);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{63 + 5 * 8, 8}, {63 + 6 * 8, 8}}));
  EXPECT_EQ(i64->i_size, 2);  // "62"
  EXPECT_EQ(i65->i_size, 2);  // "63"
  EXPECT_EQ(std::memcmp(i65.get(), img.data() + 6 * 4096, 64), 0);
}

TEST(volume, a_v3_file_past_the_double_indirect_reach_is_read_through_slot_9) {
  fake_disk_scope fake;
  const layout l{"V3 1K", 3, 60, 1024, false};
  fx_fs f = new_fs(l, 64, 32);
  std::string data((7 + 256 + 65536) * size_t{1024} + 10, '\0');
  const std::string tail = fs_pattern(2000);
  data += tail;
  const uint16_t ino = fx_sparse_file(f, 1, "far", data);
  const fx_bytes img = fx_build(f);
  opened_fs o(img);
  const inode_ptr n = must_fetch(o.m.vol, ino);
  ASSERT_NE(n->i_zone[9], 0u);
  const std::string out = extract(o.m.vol, *n);
  ASSERT_EQ(out.size(), data.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(volume, superblocks_of_the_variants_that_are_refused) {
  struct refusal {
    const char* what;
    layout l;
    size_t offset;  // byte of the superblock to change
    int bytes;      // 1, 2 or 4
    uint32_t value;
    bool accepted;
  };
  const layout v1_30{"", 1, 30, 1024, false}, v2_30{"", 2, 30, 1024, false}, v3{"", 3, 60, 1024, false},
      v3_big{"", 3, 60, 1024, true}, v3_32k{"", 3, 60, 32768, false};
  const refusal cases[] = {
      {"V3 block size 0", v3, 28, 2, 0, false},
      {"V3 block size 512", v3, 28, 2, 512, false},
      {"V3 block size 1440 (a block count)", v3, 28, 2, 1440, false},
      {"V3 block size 3072", v3, 28, 2, 3072, false},
      {"V3 block size 65535", v3, 28, 2, 65535, false},
      {"V3 block size 2048", v3, 28, 2, 2048, true},
      {"V3 block size 32768", v3, 28, 2, 32768, true},
      {"V3 without inodes", v3, 0, 4, 0, false},
      {"V3 without zones", v3, 20, 4, 0, false},
      {"V3 without an inode map", v3, 6, 2, 0, false},
      {"V3 without a zone map", v3, 8, 2, 0, false},
      {"V3 with 70000 inodes", v3, 0, 4, 70000, true},
      {"V3 big-endian without zones", v3_big, 20, 4, 0, false},
      {"V3 zones of 256 KiB", v3_32k, 12, 2, 3, true},
      {"V3 zones of 512 KiB", v3_32k, 12, 2, 4, false},
      {"V1 30 without zones", v1_30, 2, 2, 0, false},
      {"V1 30 without an inode map", v1_30, 4, 2, 0, false},
      {"V2 30 without zones", v2_30, 20, 4, 0, false},
      {"V2 30 without inodes", v2_30, 0, 2, 0, false},
      {"V2 30 zones of 256 blocks", v2_30, 10, 2, 8, true},
      {"V2 30 zones of 512 blocks", v2_30, 10, 2, 9, false},
  };
  for (const refusal& c : cases) {
    fake_disk_scope fake;
    fx_fs f = new_fs(c.l, 4, 32);
    fx_bytes img = fx_build(f);
    if (c.bytes == 4) fx_put32(f, img, 1024 + c.offset, c.value);
    if (c.bytes == 2) fx_put16(f, img, 1024 + c.offset, static_cast<uint16_t>(c.value));
    fake_set_image(0, img);
    volume vol;
    const trapped_report r = seen(open_volume("fd0", "kxls:readdisk", "kxls", vol));
    if (c.accepted) {
      EXPECT_FALSE(r.ended) << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err, "kxls: Disk does not contain a minix file system\n") << c.what;
    }
  }
}

// Names of the full length carry no terminator; the lookup and the directory reader stop at
// the file system's own length.
TEST(dir_data, names_of_the_full_length) {
  for (const layout& l : {layouts[3], layouts[4], layouts[15]}) {
    fake_disk_scope fake;
    fx_fs f = new_fs(l, 80);
    const std::string full(l.name_len, 'L');
    const std::string shorter(l.name_len - 1, 'L');
    // Entries up to the end of the first block, the full-length name in its last slot.
    const size_t per_block = l.block_size / fx_dir_entry_size(f);
    for (size_t k = 2; k + 1 < per_block; ++k) fx_file(f, 1, "pad" + std::to_string(k), "p");
    const uint16_t last = fx_file(f, 1, full, "full");
    const uint16_t next = fx_file(f, 1, "next", "next");
    const fx_bytes img = fx_build(f);
    opened_fs o(img);
    SCOPED_TRACE(l.what);
    const inode_ptr root = must_fetch(o.m.vol, ROOT_INODE);
    const dir_data d = must_read_directory(*root, o.m.vol);
    ASSERT_EQ(d.count, per_block + 1);
    EXPECT_EQ(d.entry(static_cast<uint32_t>(per_block - 1)).d_ino, last);
    EXPECT_EQ(d.entry(static_cast<uint32_t>(per_block - 1)).name(), full);
    EXPECT_EQ(d.entry(static_cast<uint32_t>(per_block)).name(), "next");
    EXPECT_EQ(d.entry(static_cast<uint32_t>(per_block)).d_ino, next);

    EXPECT_EQ(must_find(o.m.vol, *root, full.c_str()), last);
    EXPECT_EQ(must_find(o.m.vol, *root, (full + "tail").c_str()), last);
    EXPECT_EQ(must_find(o.m.vol, *root, shorter.c_str()), 0u);
    EXPECT_EQ(must_find(o.m.vol, *root, "next"), next);
  }
}

// A V3 disk with inodes past 65535: the lookup, the entries and the fetch take them whole.
TEST(volume, inode_numbers_past_16_bits) {
  fake_disk_scope fake;
  const layout l{"V3 1K", 3, 60, 1024, false};
  fx_fs f = new_fs(l, 16, 70000);
  // Inode 3 is what 65539 becomes when cut to 16 bits.
  fx_file(f, 1, "two", "2");
  const uint16_t three = fx_file(f, 1, "three", "3");
  const uint32_t d = fx_place_dir(f, 1, "d", 65539);
  fx_node file;
  file.data = "at the top of the table";
  const uint32_t top = fx_place_node(f, 70000, file);
  fx_link(f, d, "top", top);
  const fx_bytes img = fx_build(f);
  opened_fs o(img);

  component_list path;
  cut_path("/d/top", path);
  uint32_t inum = 0;
  inode_ptr n;
  ASSERT_EQ(must_lookup(o.m.vol, path, true, n, inum), LOOKUP_FOUND);
  EXPECT_EQ(inum, 70000u);
  EXPECT_EQ(extract(o.m.vol, *n), "at the top of the table");

  const inode_ptr root = must_fetch(o.m.vol, ROOT_INODE);
  EXPECT_EQ(must_find(o.m.vol, *root, "d"), 65539u);
  EXPECT_EQ(must_find(o.m.vol, *root, "three"), three);
  EXPECT_TRUE(is_directory(must_fetch(o.m.vol, 65539)->i_mode));
  inode_ptr past;
  const trapped_report r = seen(fetch_inode(o.m.vol, 70001, past));
  EXPECT_EQ(r.err, "get_inode: Inode number outside the inode table\n");
}

}  // namespace
