#include <gtest/gtest.h>

#include "lib/disk/disk.h"
#include "tests/support/fake_disk.h"

namespace {

std::vector<uint8_t> numbered_image(size_t sectors) {
  std::vector<uint8_t> img(sectors * 512);
  for (size_t s = 0; s < sectors; ++s) {
    for (int b = 0; b < 4; ++b) img[s * 512 + b] = static_cast<uint8_t>(s >> (8 * b));
  }
  return img;
}

uint32_t sector_tag(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

TEST(readdisk, floppy_geometry_is_probed_once_and_edges_convert) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  uint8_t buf[1024];
  ASSERT_EQ(readdisk(0, 2879, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), 2879u);
  const disk_geometry& g = current_geometry();
  EXPECT_EQ(g.cylinders, 80);
  EXPECT_EQ(g.heads, 2);
  EXPECT_EQ(g.sectors, 18);
  EXPECT_EQ(g.total_sects, 2880u);
  auto reads = fake_reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], (fake_request{'R', 0, 1, 79, 18, 1}));
  fake_clear_log();
  EXPECT_EQ(readdisk(0, 2880, 1, buf), KX_BEYOND_DISK);
  EXPECT_TRUE(fake_log().empty());
}

TEST(readdisk, fixed_disk_edges) {
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(1031184));
  fake_set_params(0x80, bios_drive_params{0xff, 0xff, 15, 1});  // cylinder 1023, sector 63, head 15
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0x80, 1031183, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), 1031183u);
  EXPECT_EQ(current_geometry().total_sects, 1031184u);
  EXPECT_EQ(fake_reads().back(), (fake_request{'R', 0x80, 15, 1022, 63, 1}));
  EXPECT_EQ(readdisk(0x80, 1031184, 1, buf), KX_BEYOND_DISK);
}

}  // namespace
