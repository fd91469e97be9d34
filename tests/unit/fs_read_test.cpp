// The zone walk, holes at every level, the triple-indirect
// zone, a buffer smaller than the zones, and damaged directory sizes.
#include <cstring>

#include "tests/unit/fs_support.h"

namespace {

constexpr uint32_t kib = 1024;

// Reads entry i of an index zone straight from the image, so expected zone numbers do not depend
// on the walk under test. Entries take 2 bytes in V1 and 4 in V2, so a 1 KiB zone lists 512 or 256
// zones. In V2, entry 5 of zone 300 is at 300 * 1024 + 20 = 307220.
uint32_t index_at(const fx_fs& f, const fx_bytes& img, uint32_t zone, uint32_t i) {
  const size_t base = static_cast<size_t>(zone) * (kib << f.log_zone_size);
  return f.version == 1 ? fx_get16(img, base + 2 * i) : fx_get32(img, base + 4 * i);
}

TEST(read_file, a_directory_of_40_entries_is_one_request) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const uint16_t d = fx_mkdir(f, 1, "d");
  const uint16_t file = fx_file(f, 1, "x", "data");
  for (int i = 0; i < 38; ++i) fx_link(f, d, "e" + std::to_string(i), file);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr dir = must_fetch(m.vol, d);
  // "." and ".." plus 38 links make 40 entries of 16 bytes.
  ASSERT_EQ(dir->i_size, 640);
  fake_clear_log();
  bool guard = false;
  const std::string got = fs_read_all(m, *dir, 1024, &guard);
  EXPECT_TRUE(guard);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_block_read(m, dir->i_zone[0])}));
  EXPECT_EQ(got.substr(0, 640), fx_at(f, d).data);
  EXPECT_EQ(got.substr(640), std::string(384, '\0'));  // the rest of the zone as on disk
}

TEST(read_file, zones_of_two_blocks_cost_two_requests_each) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 64, 1);
  // 5000 bytes fill two zones of 2048 and 904 bytes of a third.
  const std::string data = fs_pattern(5000);
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  ASSERT_EQ(m.vol.zone_blocks, 2u);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  const std::string got = fs_read_all(m, *n, 3 * 2048);
  EXPECT_EQ(got.substr(0, 5000), data);
  std::vector<fs_read> want;
  for (int z = 0; z < 3; ++z) {
    // A zone of 2048 bytes spans 4 sectors and a request covers one block of 2, so zone 50 gives
    // sectors 200 and 202. The third zone is read whole too, although the data ends within its
    // first block.
    want.push_back({4 * n->i_zone[z], 2});
    want.push_back({4 * n->i_zone[z] + 2, 2});
  }
  EXPECT_EQ(fs_reads(), want);
}

TEST(read_file, v1_single_indirect_zone) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(1);
  const std::string data = fs_pattern(10 * kib + 100);
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  const std::string got = fs_read_all(m, *n, 11 * kib);
  EXPECT_EQ(got.substr(0, data.size()), data);
  std::vector<fs_read> want;
  for (int z = 0; z < 7; ++z) want.push_back(fs_block_read(m, n->i_zone[z]));
  // The index zone is read once, after the seven direct zones and before the first of the four
  // blocks it lists.
  want.push_back(fs_index_read(m, n->i_zone[7]));
  for (uint32_t i = 0; i < 4; ++i) want.push_back(fs_block_read(m, index_at(f, img, n->i_zone[7], i)));
  EXPECT_EQ(fs_reads(), want);
}

TEST(read_file, v1_single_indirect_entries_261_and_262_follow_the_seventh_direct_zone) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(1);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  node.size = 9 * kib;
  // The zones are set by hand, so the test fills both their contents and the index entries after
  // the image is built.
  for (int i = 0; i < 7; ++i) node.zones[i] = 100 + i;
  node.zones[7] = 300;
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "x", ino);
  fx_bytes img = fx_build(f);
  // Every zone is filled with the low byte of its number: 100 to 106 for the direct ones, 5 for
  // 261 and 6 for 262. Numbers above 255 also need both bytes of an index entry to be read.
  for (uint32_t z : {100u, 101u, 102u, 103u, 104u, 105u, 106u, 261u, 262u}) {
    std::memset(img.data() + z * kib, static_cast<int>(z & 0xff), kib);
  }
  fx_put16(img, 300 * kib, 261);
  fx_put16(img, 300 * kib + 2, 262);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  const std::string got = fs_read_all(m, *n, 9 * kib);
  for (int b = 0; b < 7; ++b) EXPECT_EQ(got[b * kib], static_cast<char>(100 + b));
  EXPECT_EQ(got[7 * kib], static_cast<char>(261 & 0xff));
  EXPECT_EQ(got[8 * kib], static_cast<char>(262 & 0xff));
}

TEST(read_file, v2_double_indirect_zone) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  // 268 blocks, the last one 10 bytes short: 7 direct, 256 through the single-indirect zone and 5
  // through the double.
  const std::string data = fs_pattern((7 + 256 + 5) * kib - 10);
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  ASSERT_NE(n->i_zone[8], 0u);
  fake_clear_log();
  const std::string got = fs_read_all(m, *n, (7 + 256 + 5) * kib);
  EXPECT_EQ(got.substr(0, data.size()), data);
  const std::vector<fs_read> reads = fs_reads();
  EXPECT_EQ(reads.size(), 7u + 256 + 5 + 3);  // every data block, three index zones
  const uint32_t second = index_at(f, img, n->i_zone[8], 0);
  // Reads 0 to 6 are the direct blocks, 7 the single-indirect zone and 8 to 263 its blocks. The
  // double-indirect zone is therefore read 264, its second-level zone 265, and the last five
  // blocks follow.
  EXPECT_EQ(reads[7 + 1 + 256], fs_index_read(m, n->i_zone[8]));
  EXPECT_EQ(reads[7 + 1 + 256 + 1], fs_index_read(m, second));
  EXPECT_EQ(reads.back(), fs_block_read(m, index_at(f, img, second, 4)));
}

TEST(read_file, v2_triple_indirect_zone_behind_zero_index_zones) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  // Holes up to the triple-indirect reach, then two blocks of data: slots 0 to 8 are all 0
  // (a zero single- and double-indirect zone stand for all the zones they would list).
  const size_t before = (7 + 256 + 65536) * static_cast<size_t>(kib);
  std::string data(before, '\0');
  data += fs_pattern(kib + 500);
  const uint16_t ino = fx_sparse_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(n->i_zone[i], 0u) << i;
  ASSERT_NE(n->i_zone[9], 0u);
  fake_clear_log();
  // The data ends 1524 bytes after the holes; the buffer is rounded up to two whole blocks.
  const size_t size = before + 2 * kib;
  bool guard = false;
  const std::string got = fs_read_all(m, *n, size, &guard);
  EXPECT_TRUE(guard);
  EXPECT_EQ(got.substr(0, data.size()), data);
  // The chain goes from the triple-indirect zone through one zone of each lower level, three index
  // reads before the first data block. With the two data blocks that makes five reads for more
  // than 64 MiB, as the holes cost none.
  const uint32_t t = n->i_zone[9];
  const uint32_t d = index_at(f, img, t, 0);
  const uint32_t s = index_at(f, img, d, 0);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_index_read(m, t), fs_index_read(m, d), fs_index_read(m, s),
                                              fs_block_read(m, index_at(f, img, s, 0)),
                                              fs_block_read(m, index_at(f, img, s, 1))}));
}

TEST(read_file, holes_at_every_level_read_as_zeros_and_are_not_read) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(1);
  const std::string z(kib, '\0');
  std::string data;
  // Direct zones: a hole in slot 1.
  data += fs_pattern(kib, 1) + z + fs_pattern(5 * kib, 2);
  // Single-indirect list: entry 0 a hole, entries 1 and 2 data, the rest holes.
  data += z + fs_pattern(2 * kib, 3) + std::string(509 * kib, '\0');
  // Double-indirect list: its first second-level zone all holes (so 0 in the list), then a
  // second-level zone with data, a hole and data.
  data += std::string(512 * kib, '\0') + fs_pattern(kib, 4) + z + fs_pattern(700, 5);
  const uint16_t ino = fx_sparse_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  ASSERT_EQ(n->i_zone[1], 0u);
  // This 0 stands for 512 zones, 519 to 1030 of the file, so the next data belongs at zone 1031.
  // Counting it as a single zone would put that data at 520.
  ASSERT_EQ(index_at(f, img, n->i_zone[8], 0), 0u);
  fake_clear_log();
  const std::string got = fs_read_all(m, *n, (7 + 512 + 512 + 3) * kib);
  EXPECT_EQ(got.substr(0, data.size()), data);
  // 6 direct blocks, the single-indirect zone and its 2 blocks, the double-indirect zone,
  // one second-level zone and its 2 blocks.
  EXPECT_EQ(fs_reads().size(), 6u + 1 + 2 + 1 + 1 + 2);
}

TEST(read_file, a_zero_single_indirect_zone_stands_for_all_its_zones) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  std::string data = fs_pattern(7 * kib) + std::string(256 * kib, '\0') + fs_pattern(300);
  const uint16_t ino = fx_sparse_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  // The last 300 bytes are in zone 7 + 256 = 263 of the file, the first one the double-indirect
  // zone reaches. They land there only if this 0 skips all 256 zones.
  ASSERT_EQ(n->i_zone[7], 0u);
  ASSERT_NE(n->i_zone[8], 0u);
  const std::string got = fs_read_all(m, *n, (7 + 256 + 1) * kib);
  EXPECT_EQ(got.substr(0, data.size()), data);
}

TEST(read_file, a_zero_direct_slot_does_not_end_the_list) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  node.size = 4 * kib;
  node.zones[0] = 200;
  node.zones[1] = 201;
  node.zones[3] = 203;
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "x", ino);
  fx_bytes img = fx_build(f);
  // Zone 202 is filled with 'c' although no slot names it, so a walk that guessed the next zone
  // for the hole would show up in the data.
  for (uint32_t zone : {200u, 201u, 202u, 203u}) std::memset(img.data() + zone * kib, 'a' + (zone - 200), kib);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  const std::string got = fs_read_all(m, *n, 4 * kib);
  EXPECT_EQ(got, std::string(kib, 'a') + std::string(kib, 'b') + std::string(kib, '\0') + std::string(kib, 'd'));
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_block_read(m, 200), fs_block_read(m, 201), fs_block_read(m, 203)}));
}

TEST(read_file, the_walk_ends_at_the_size) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  node.size = 1500;  // two zones, though the list names four
  for (int i = 0; i < 4; ++i) node.zones[i] = 200 + i;
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "x", ino);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  // The buffer has room for all four zones, so it is the size that has to end the walk after two.
  fs_read_all(m, *n, 4 * kib);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_block_read(m, 200), fs_block_read(m, 201)}));
}

TEST(read_file, a_damaged_inode_larger_than_its_buffer_writes_nothing_past_it) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const std::string data = fs_pattern(300 * kib);  // reaches the single-indirect zone
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  // Here the buffer ends the walk, not the size of 300 KiB. The values cover no buffer at all,
  // ends within a block, exactly the direct zones, and one byte into the ninth block.
  for (size_t size : {size_t{0}, size_t{100}, size_t{2000}, size_t{7 * kib}, size_t{8 * kib + 1}}) {
    fake_clear_log();
    bool guard = false;
    const std::string got = fs_read_all(m, *n, size, &guard);
    EXPECT_TRUE(guard) << size;
    EXPECT_EQ(got, data.substr(0, size)) << size;
    const size_t blocks = (size + kib - 1) / kib;
    // From the eighth block on, the single-indirect zone costs one more read. 2000 bytes take 2
    // reads, 7 KiB take 7, and 8 KiB + 1 take 9 blocks and the index, 10 in all.
    EXPECT_EQ(fs_reads().size(), blocks + (blocks > 7 ? 1 : 0)) << size;
  }
}

TEST(read_file, size_0_reads_nothing) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const uint16_t ino = fx_file(f, 1, "x", "");
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  bool guard = false;
  fs_read_all(m, *n, 1024, &guard);
  EXPECT_TRUE(guard);
  EXPECT_TRUE(fs_reads().empty());
}

// Ties one read of the walk to the prefix its failure must carry. The same prefix can cover
// several reads, as for the first and the last direct zone.
struct failure_case {
  const char* prefix;
  int which;  // which read of the walk fails, counted from 0
};

TEST(read_file, failed_reads_are_reported_with_the_prefix_of_their_place) {
  // A V2 file with every level: 7 direct zones, the single-indirect list, the double and
  // the triple (behind holes, so that its reads come right after the double's).
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  // The parts below must add up exactly for each level to start where it should: 7 direct zones, 2
  // + 254 = 256 in the single-indirect list, 1 + 65535 = 65536 in the double, then one zone in the
  // triple.
  std::string data = fs_pattern(7 * kib + 2 * kib);
  data += std::string(254 * kib, '\0');          // the rest of the single-indirect list: holes
  data += fs_pattern(kib);                       // double: one data zone
  data += std::string(65536 * kib - kib, '\0');  // the rest of the double: holes
  data += fs_pattern(kib);                       // triple: one data zone
  const uint16_t ino = fx_sparse_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  // A first run without failures records the order of the reads; the cases below pick the sector
  // to fail from it.
  fs_read_all(m, *n, data.size());
  const std::vector<fs_read> reads = fs_reads();
  // 7 direct, single index, 2 blocks, double index, second-level index, 1 block, triple,
  // level-2 index, level-1 index, 1 block.
  ASSERT_EQ(reads.size(), 7u + 1 + 2 + 1 + 1 + 1 + 1 + 1 + 1 + 1);
  const failure_case cases[] = {{"readfile1", 0},  {"readfile1", 6},  {"readfile2", 7},  {"readfile3", 8},
                                {"readfile4", 10}, {"readfile5", 11}, {"readfile6", 12}, {"readfile7", 13},
                                {"readfile8", 14}, {"readfile9", 15}, {"readfile10", 16}};
  for (const failure_case& c : cases) {
    fake_clear_log();
    // Armed anew for each case. A failure left over from an earlier case would stop the walk too
    // soon, since the cases go from the first read to the last.
    fs_fail_read_at(reads[c.which].sector, 0x40);
    kx_status st;
    fs_read_all(m, *n, data.size(), nullptr, &st);
    const trapped_report r = seen(st);
    EXPECT_TRUE(r.ended) << c.prefix;
    EXPECT_EQ(r.prefix, c.prefix);
    // 64 is the 0x40 set above: the disk's code is passed on unchanged.
    EXPECT_EQ(r.code, 64) << c.prefix;
    // The walk stops at the failed read, which is itself in the log: failing read 10 leaves 11
    // entries.
    EXPECT_EQ(fs_reads().size(), static_cast<size_t>(c.which) + 1) << c.prefix;
  }
}

TEST(read_directory, damaged_sizes_are_refused_before_anything_is_allocated_or_read) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr root = must_fetch(m.vol, ROOT_INODE);
  // Both ends of the negative range, one byte over 16 MiB, and the largest size. The lowest value
  // is written as a subtraction because 2147483648 does not fit an int.
  for (int32_t size : {-1, -2147483647 - 1, 16 * 1024 * 1024 + 1, 2147483647}) {
    // Only a copy of the inode gets the bad size, so the image stays intact and each round starts
    // from the same root.
    minix_inode d = *root;
    d.i_size = size;
    fake_clear_log();
    dir_data entries;
    const trapped_report r = seen(read_directory(d, m.vol, "kxls", entries));
    EXPECT_TRUE(r.ended) << size;
    // The prefix is the one the caller passed in, so a report names the program that asked.
    EXPECT_EQ(r.prefix, "kxls") << size;
    EXPECT_EQ(r.code, KX_DAMAGED_DIRECTORY) << size;
    EXPECT_TRUE(fs_reads().empty());
  }
}

TEST(read_directory, entries_and_a_spare_zero_entry) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  fx_file(f, 1, "abc", "1");
  fx_file(f, 1, "exactly14chars", "2");
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr root = must_fetch(m.vol, ROOT_INODE);
  const dir_data d = must_read_directory(*root, m.vol);
  // "." and ".." come first, so the two files are entries 2 and 3.
  ASSERT_EQ(d.count, 4u);
  // One zone of 1024 bytes and room for a further 16-byte entry.
  EXPECT_GE(d.bytes.size(), 1024u + 16);
  EXPECT_EQ(std::string(d.entry(2).d_name), "abc");
  // A name of 14 characters fills its field and has no terminator, so the length has to be given;
  // "abc" above ends at its NUL.
  EXPECT_EQ(std::string(d.entry(3).d_name, 14), "exactly14chars");
  EXPECT_EQ(d.entry(3).d_ino, 3);
}

TEST(read_directory, a_size_of_16_mib_is_still_read) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr root = must_fetch(m.vol, ROOT_INODE);
  minix_inode d = *root;
  // The largest size accepted; the test above refuses one byte more. It makes 16777216 / 16 =
  // 1048576 entries.
  d.i_size = 16 * 1024 * 1024;  // all but its first zone holes
  const dir_data data = must_read_directory(d, m.vol);
  EXPECT_EQ(data.count, 1024u * 1024);
  // Entry 1 is the root's "..", which leads to the root itself. Entry 2 is past the stored entries
  // and reads as zeros.
  EXPECT_EQ(data.entry(1).d_ino, 1);
  EXPECT_EQ(data.entry(2).d_ino, 0);
}

}  // namespace
