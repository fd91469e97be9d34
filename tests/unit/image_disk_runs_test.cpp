// The image-file service under long runs of consecutive requests: the pages it releases
// behind a run read back unchanged, and two interleaved runs each get their own bytes; the
// same through the read-ahead that serves images that are not mapped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/drive_numbers.h"
#include "lib/disk/disk.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"

namespace {

// A fixed-disk image of `sectors` sectors, each holding its own number in every 4 bytes.
std::string tagged_disk(uint32_t sectors) {
  fx_bytes img(static_cast<size_t>(sectors) * 512);
  for (uint32_t s = 0; s < sectors; ++s) {
    for (size_t at = 0; at < 512; at += 4) fx_put32(img, static_cast<size_t>(s) * 512 + at, s);
  }
  const std::string path = fx_temp_dir() + "/runs.img";
  fx_write_file(path, img);
  return path;
}

// The parameter: whether the image is mapped.
class runs_disk : public testing::TestWithParam<bool> {
 protected:
  static constexpr uint32_t sectors = 63 * 16 * 12;  // 12 cylinders, about 6 MiB: several chunks

  void SetUp() override {
    disk_ = std::make_unique<scoped_env>("KXHD0", tagged_disk(sectors).c_str());
    forget_test_drives();
    image_disk_map_images(GetParam());
    reset_geometry();
  }
  void TearDown() override {
    disk_.reset();
    forget_test_drives();
    image_disk_map_images(true);
    reset_geometry();
  }

  // Reads `count` sectors from `sector` and checks that each holds its number.
  static void expect_sectors(uint32_t sector, uint16_t count) {
    std::vector<uint8_t> buf(static_cast<size_t>(count) * 512);
    ASSERT_EQ(readdisk(0x80, sector, count, buf.data()), 0) << sector;
    for (uint16_t i = 0; i < count; ++i) {
      ASSERT_EQ(fx_get32(buf, static_cast<size_t>(i) * 512), sector + i) << sector;
      ASSERT_EQ(fx_get32(buf, static_cast<size_t>(i) * 512 + 508), sector + i) << sector;
    }
  }

 private:
  std::unique_ptr<scoped_env> disk_;
};

TEST_P(runs_disk, a_run_over_the_whole_disk_and_back_again) {
  // Blocks of two sectors from an odd sector, so that requests straddle the chunks' edges.
  for (uint32_t s = 1; s + 2 <= sectors; s += 2) expect_sectors(s, 2);
  // What the run has left behind is read again, forwards and backwards.
  for (uint32_t s = 0; s + 2 <= sectors; s += 2 * 97) expect_sectors(s, 2);
  for (uint32_t s = sectors - 2;; s -= 2 * 89) {
    expect_sectors(s, 2);
    if (s < 2 * 89) break;
  }
}

TEST_P(runs_disk, two_interleaved_runs_like_data_and_its_index_zones) {
  uint32_t data = 64, index = sectors / 2 + 7;
  while (index + 16 <= sectors) {
    for (int i = 0; i < 16 && data + 2 <= sectors / 2; ++i, data += 2) expect_sectors(data, 2);
    expect_sectors(index, 16);  // an index zone of 8 blocks
    index += 16;
  }
  // A third run, then the first two again.
  for (uint32_t s = 2; s < 2 + 200; s += 2) expect_sectors(s, 2);
  expect_sectors(64, 2);
  expect_sectors(sectors / 2 + 7, 16);
}

TEST_P(runs_disk, large_requests_and_the_last_sectors) {
  for (uint32_t s = 0; s + 512 <= sectors; s += 512) expect_sectors(s, 512);
  expect_sectors(sectors - 1, 1);
  expect_sectors(sectors - 2, 2);
  uint8_t buf[1024];
  EXPECT_EQ(readdisk(0x80, sectors - 1, 2, buf), 4);
}

INSTANTIATE_TEST_SUITE_P(images, runs_disk, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "mapped" : "read"; });

}  // namespace
