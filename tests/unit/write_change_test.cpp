// The library's changes of a file system, on built images served by the fake disk: what a
// change makes is laid into a copy of the image and read back by the library's readers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/write/write.h"
#include "tests/support/fixture_bitmaps.h"
#include "tests/unit/fs_support.h"

namespace {

fx_bytes with_bitmaps(fx_fs& fs) {
  fx_bytes img = fx_build(fs);
  fx_mark_used(fs, img);
  return img;
}

fx_bytes applied(const fx_bytes& img, const fs_change& change) {
  fx_bytes out = img;
  for (const changed_block& b : changed_blocks(change)) {
    EXPECT_LE(b.offset + b.data->size(), out.size());
    std::copy(b.data->begin(), b.data->end(), out.begin() + static_cast<std::ptrdiff_t>(b.offset));
  }
  return out;
}

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

uint32_t looked_up(const volume& vol, const std::string& path) {
  component_list cut;
  cut_path(path, cut);
  inode_ptr found;
  uint32_t ino = 0;
  kx_status failure;
  if (lookup_path(vol, cut, false, found, ino, failure) != LOOKUP_FOUND) return 0;
  return ino;
}

std::string file_bytes(const volume& vol, uint32_t ino, uint64_t offset, size_t length) {
  minix_inode node{};
  EXPECT_EQ(read_inode(vol, ino, node), 0);
  std::string out(length, '\0');
  size_t got = 0;
  EXPECT_FALSE(read_file_range(vol, node, offset, length, out.data(), got).failed());
  out.resize(got);
  return out;
}

const new_inode_meta meta{0644, 7, 8, 100, 200, 300};

// A file past the triple-indirect slot's first zone, written into a V3 disk of 1 KiB blocks:
// every depth of the zone lists, read back at each depth's first and last bytes.
TEST(write_change, a_file_through_every_depth_of_the_zone_lists) {
  fake_disk_scope disk;
  fake_offer_extensions();  // a superfloppy: its every sector is reached
  fx_fs fs = fx_new_fs(3, 72 * 1024, 64);
  fs.name_len = 60;
  fs.zmap_blocks = 9;
  const fx_bytes img = with_bitmaps(fs);
  mounted_fs m(img);
  fs_change change;
  ASSERT_EQ(begin_change(m.vol, change), 0);
  const uint64_t block = 1024, per = 256;
  const uint64_t triple_start = (7 + per + per * per) * block;
  const std::string data = random_text(triple_start + 3 * block + 17, 9);
  uint32_t ino = 0;
  ASSERT_EQ(write_regular_file(change, ROOT_INODE, "big", meta, false, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), ino),
            0);
  mounted_fs back(applied(img, change));
  ASSERT_EQ(looked_up(back.vol, "/big"), ino);
  for (const uint64_t at : {uint64_t{0}, 7 * block - 5, (7 + per) * block - 5, triple_start - 5, uint64_t{data.size()} - 40}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(file_bytes(back.vol, ino, at, 40), data.substr(at, 40));
  }
  zone_summary summary;
  minix_inode node{};
  ASSERT_EQ(read_inode(back.vol, ino, node), 0);
  ASSERT_FALSE(summarize_zones(back.vol, node, summary).failed());
  EXPECT_EQ(summary.damage, 0);
  EXPECT_EQ(summary.reach, data.size());
  EXPECT_EQ(node.i_uid, 7);
  EXPECT_EQ(node.i_mtime, 200u);
}

// V3 of larger blocks, in both byte orders: a file into the double-indirect zones, in a
// directory made in the same change.
TEST(write_change, larger_blocks_in_both_byte_orders) {
  fake_disk_scope disk;
  fake_offer_extensions();
  for (const uint32_t block : {4096u, 8192u}) {
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(std::to_string(block) + (big_endian ? " big-endian" : ""));
      const uint64_t per = block / 4;
      const std::string data = random_text((7 + per + 3) * block + 99, block + big_endian);
      fx_fs fs = fx_new_fs(3, static_cast<uint32_t>((7 + per + 64) * 2), 64);
      fs.name_len = 60;
      fs.block_size = block;
      fs.big_endian = big_endian;
      const fx_bytes img = with_bitmaps(fs);
      mounted_fs m(img);
      fs_change change;
      ASSERT_EQ(begin_change(m.vol, change), 0);
      uint32_t dir = 0, ino = 0;
      ASSERT_EQ(make_directory(change, ROOT_INODE, "usr", meta, dir), 0);
      ASSERT_EQ(write_regular_file(change, dir, "f", meta, false, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size(), ino),
                0);
      mounted_fs back(applied(img, change));
      ASSERT_EQ(looked_up(back.vol, "/usr/f"), ino);
      const uint64_t double_start = (7 + per) * block;
      EXPECT_EQ(file_bytes(back.vol, ino, double_start - 10, 30), data.substr(double_start - 10, 30));
      EXPECT_EQ(file_bytes(back.vol, ino, data.size() - 50, 50), data.substr(data.size() - 50));
    }
  }
}

// A directory grows past its first block; a free slot is taken before the directory grows.
TEST(write_change, directories_grow_and_reuse_free_slots) {
  fake_disk_scope disk;
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian);
    fx_fs fs = fx_new_fs(1, 1440, 200);
    fs.big_endian = big_endian;
    const uint16_t gone = fx_file(fs, 1, "gone", "x");
    fx_file(fs, 1, "kept", "y");
    fx_bytes img = with_bitmaps(fs);
    // "gone" removed as a remover leaves it: its entry's inode 0, its inode empty, its bits clear.
    const size_t entries = size_t{fs.nodes[1].zones[0]} * fs.block_size;
    fx_put16(fs, img, entries + 2 * fx_dir_entry_size(fs), 0);
    fx_put16(fs, img, fx_inode_offset(fs, gone), 0);
    img[2 * 1024 + gone / 8] &= static_cast<uint8_t>(~(1u << (gone % 8)));
    const uint32_t zone_bit = fs.nodes[gone].zones[0] - fs.first_data_zone + 1;
    img[3 * 1024 + zone_bit / 8] &= static_cast<uint8_t>(~(1u << (zone_bit % 8)));
    mounted_fs first(img);
    fs_change change;
    ASSERT_EQ(begin_change(first.vol, change), 0);
    uint32_t made = 0;
    const size_t names = 100;  // 16-byte entries: 64 a block
    for (size_t i = 0; i < names; ++i) {
      ASSERT_EQ(make_directory(change, ROOT_INODE, "d" + std::to_string(i), meta, made), 0) << i;
    }
    mounted_fs back(applied(img, change));
    for (size_t i = 0; i < names; ++i) EXPECT_NE(looked_up(back.vol, "/d" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(looked_up(back.vol, "/kept"), gone + 1u);
    minix_inode root{};
    ASSERT_EQ(read_inode(back.vol, ROOT_INODE, root), 0);
    // The first new name took the free slot.
    EXPECT_EQ(root.i_size, static_cast<int32_t>((names + 3) * 16));
    EXPECT_EQ(looked_up(back.vol, "/gone"), 0u);
    EXPECT_EQ(looked_up(back.vol, "/d0"), gone);
    EXPECT_EQ(root.i_nlinks, 2 + names);
    EXPECT_EQ(looked_up(back.vol, "/d99/.."), ROOT_INODE);
  }
}

// What a change touches is checked first: an inode in use whose bit is clear is damage.
TEST(write_change, bitmaps_that_disagree_are_refused) {
  fake_disk_scope disk;
  fx_fs fs = fx_new_fs(2, 1440, 64);
  fx_mkdir(fs, 1, "etc");
  const fx_bytes bare = fx_build(fs);  // no bit set
  mounted_fs m(bare);
  fs_change change;
  ASSERT_EQ(begin_change(m.vol, change), 0);
  uint32_t made = 0;
  EXPECT_EQ(make_directory(change, ROOT_INODE, "new", meta, made), KX_BITMAP_DISAGREES);
}

// Names: the format's length kept whole, one more refused; an existing name refused.
TEST(write_change, names_are_kept_whole_or_refused) {
  fake_disk_scope disk;
  for (const uint16_t len : {14, 30}) {
    SCOPED_TRACE(len);
    fx_fs fs = fx_new_fs(2, 1440, 64);
    fs.name_len = len;
    const fx_bytes img = with_bitmaps(fs);
    mounted_fs m(img);
    fs_change change;
    ASSERT_EQ(begin_change(m.vol, change), 0);
    uint32_t made = 0;
    EXPECT_EQ(make_directory(change, ROOT_INODE, std::string(len + 1u, 'a'), meta, made), KX_NAME_TOO_LONG);
    EXPECT_EQ(make_directory(change, ROOT_INODE, std::string(len, 'a'), meta, made), 0);
    EXPECT_EQ(make_directory(change, ROOT_INODE, std::string(len, 'a'), meta, made), KX_FILE_EXISTS);
    mounted_fs back(applied(img, change));
    EXPECT_EQ(looked_up(back.vol, "/" + std::string(len, 'a')), made);
  }
}

}  // namespace
