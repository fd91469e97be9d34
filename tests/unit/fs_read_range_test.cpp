// read_file_range against the file's own bytes at offsets in every depth of the zone lists,
// in every format; the few requests a read deep in a file costs; holes, the end of the file
// and the failures; and summarize_zones's count, reach and damage.
#include <cstring>

#include "tests/unit/fs_support.h"

namespace {

constexpr uint32_t kib = 1024;

struct range_case {
  const char* name;
  int version;
  uint32_t block_size;
  int log_zone_size;
  bool big_endian;
  size_t file_bytes;  // past the single-indirect zone's reach
  uint32_t fs_blocks;
};

std::string read_range(const mounted_fs& m, const minix_inode& n, uint64_t offset, size_t length, kx_status* status = nullptr) {
  std::vector<unsigned char> buf(length + 64, 0xA5);
  size_t got = 0;
  const kx_status st = read_file_range(m.vol, n, offset, length, buf.data(), got);
  if (status) {
    *status = st;
  } else {
    EXPECT_FALSE(st.failed()) << failure_text(st);
  }
  for (size_t i = length; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "written past the range at " << i;
  return std::string(reinterpret_cast<const char*>(buf.data()), got);
}

class read_file_range_formats : public testing::TestWithParam<range_case> {};

TEST_P(read_file_range_formats, gives_the_bytes_at_every_offset) {
  const range_case& c = GetParam();
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(c.version, c.fs_blocks, 64, c.log_zone_size);
  f.block_size = c.block_size;
  f.big_endian = c.big_endian;
  const std::string data = fs_pattern(c.file_bytes, 7);
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  // On a fixed disk, which holds any size, from a partition's start.
  mounted_fs m(img, 63);
  inode_ptr n = must_fetch(m.vol, ino);
  const uint64_t zone = m.vol.zone_bytes;
  const uint64_t single_end = (7 + uint64_t{m.vol.index_entries}) * zone;
  ASSERT_GT(data.size(), single_end);
  const std::vector<std::pair<uint64_t, size_t>> ranges = {
      {0, 1},
      {0, static_cast<size_t>(zone)},
      {3, 5000},                                          // across zones, cut blocks at both ends
      {7 * zone - 10, 20},                                // from the direct zones into the single-indirect
      {single_end - 100, static_cast<size_t>(3 * zone)},  // into the double-indirect
      {single_end + zone + 1, 1},
      {data.size() - 1, 1},
      {data.size() - 50, 1000},                           // cut at the end of the file
  };
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, data.size() - offset));
    EXPECT_TRUE(read_range(m, *n, offset, length) == data.substr(static_cast<size_t>(offset), want));
  }
  EXPECT_EQ(read_range(m, *n, data.size(), 10), "");
  EXPECT_EQ(read_range(m, *n, data.size() + 5000, 10), "");
}

INSTANTIATE_TEST_SUITE_P(all, read_file_range_formats,
                         testing::Values(range_case{"v1", 1, 1024, 0, false, 530 * kib, 1440},
                                         range_case{"v2", 2, 1024, 0, false, 270 * kib, 1440},
                                         range_case{"v2_zones_of_two_blocks", 2, 1024, 1, false, 1100 * kib, 1440},
                                         range_case{"v3_4k", 3, 4096, 0, false, 4200 * kib, 1200},
                                         range_case{"v3_big_endian", 3, 1024, 0, true, 270 * kib, 1440}),
                         [](const testing::TestParamInfo<range_case>& p) { return std::string(p.param.name); });

TEST(read_file_range, a_byte_deep_in_a_file_reads_only_its_index_zones_and_its_block) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const std::string data = fs_pattern(600 * kib);
  const uint16_t ino = fx_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  const uint64_t at = 500 * kib + 17;
  fake_clear_log();
  EXPECT_EQ(read_range(m, *n, at, 1), data.substr(at, 1));
  // The double-indirect zone, the second-level zone, the data block.
  EXPECT_EQ(fs_reads().size(), 3u);
  fake_clear_log();
  // Whole blocks of one zone in one request.
  EXPECT_TRUE(read_range(m, *n, 2 * kib, kib) == data.substr(2 * kib, kib));
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_block_read(m, n->i_zone[2])}));
}

TEST(read_file_range, holes_read_as_zeros_and_cost_nothing) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  std::string data(300 * kib, '\0');
  data.replace(0, 3, "abc");
  data.replace(data.size() - 3, 3, "xyz");
  const uint16_t ino = fx_sparse_file(f, 1, "x", data);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  fake_clear_log();
  EXPECT_TRUE(read_range(m, *n, 10 * kib, 8 * kib) == std::string(8 * kib, '\0'));
  // The single-indirect zone would list only holes, and is one itself.
  EXPECT_EQ(fs_reads().size(), 0u);
  EXPECT_EQ(read_range(m, *n, data.size() - 5, 5), std::string("\0\0xyz", 5));
  zone_summary s;
  ASSERT_FALSE(summarize_zones(m.vol, *n, s).failed());
  // The first and last data zones, the double-indirect zone and the one it lists.
  EXPECT_EQ(s.zones, 4u);
  EXPECT_EQ(s.reach, data.size());
  EXPECT_EQ(s.damage, 0);
}

TEST(read_file_range, a_zone_past_the_disk_fails_with_its_depth_after_the_bytes_before_it) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const std::string data = fs_pattern(12 * kib);
  const uint16_t ino = fx_file(f, 1, "x", data);
  fx_bytes img = fx_build(f);
  fx_set_zone(f, img, ino, 2, 60000);
  const uint32_t index = f.nodes[ino].zones[7];
  fx_put32(f, img, static_cast<size_t>(index) * kib, 60001);  // the eighth zone
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  kx_status st;
  EXPECT_EQ(read_range(m, *n, kib, 3 * kib, &st), data.substr(kib, kib));
  EXPECT_EQ(st.prefix, "readfile1");
  EXPECT_EQ(st.code, KX_BEYOND_DISK);
  EXPECT_EQ(read_range(m, *n, 7 * kib, kib, &st), "");
  EXPECT_EQ(st.prefix, "readfile3");
  zone_summary s;
  ASSERT_FALSE(summarize_zones(m.vol, *n, s).failed());
  EXPECT_EQ(s.highest, 60001u);
}

TEST(summarize_zones, a_zone_named_twice_ends_the_reach_there) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const uint16_t ino = fx_file(f, 1, "x", fs_pattern(10 * kib));
  fx_bytes img = fx_build(f);
  fx_set_zone(f, img, ino, 4, f.nodes[ino].zones[1]);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  zone_summary s;
  ASSERT_FALSE(summarize_zones(m.vol, *n, s).failed());
  EXPECT_EQ(s.damage, KX_REPEATED_ZONE);
  EXPECT_EQ(s.reach, 4 * kib);
  EXPECT_EQ(s.zones, 4u);
}

TEST(summarize_zones, a_size_past_what_the_lists_reach_is_damage) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const uint16_t ino = fx_file(f, 1, "x", fs_pattern(3 * kib));
  fx_bytes img = fx_build(f);
  fx_set_size(f, img, ino, 0x7FFFFFFF);
  for (int slot = 0; slot < 10; ++slot) fx_set_zone(f, img, ino, slot, slot < 3 ? f.nodes[ino].zones[slot] : 0);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  zone_summary s;
  ASSERT_FALSE(summarize_zones(m.vol, *n, s).failed());
  EXPECT_EQ(s.zones, 3u);
  EXPECT_EQ(s.damage, 0);  // zero slots are holes, to the end of the triple-indirect zone
  kx_status st;
  EXPECT_EQ(read_range(m, *n, 0x7FFFFFF0, 4, &st), std::string(4, '\0'));
  EXPECT_FALSE(st.failed());
}

}  // namespace
