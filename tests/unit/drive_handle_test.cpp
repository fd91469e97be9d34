// A drive's handle: shared while it is held and its variable names the same file under the
// same service, opened afresh otherwise, closed with its last holder; one that cannot be
// opened still answers, as a missing drive does.
#include <dirent.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/disk/disk.h"
#include "platform/disk/drive_handle.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"

namespace {

constexpr size_t floppy_bytes = 1474560;

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string floppy_image(uint8_t fill) {
  const std::string path = fx_temp_dir() + "/fd0.img";
  fx_write_file(path, fx_bytes(floppy_bytes, fill));
  return path;
}

uint8_t first_byte(drive_handle& d) {
  unsigned char sector[SECTOR_SIZE] = {};
  EXPECT_EQ(readdisk(d, 0, 1, sector), 0);
  return sector[0];
}

}  // namespace

TEST(drive_handle, one_drive_one_handle_while_it_is_held) {
  forget_test_drives();
  const std::string a = floppy_image(0xA1), b = floppy_image(0xB2);
  const size_t before = open_descriptors();
  std::weak_ptr<drive_handle> first_seen;
  {
    const scoped_env drive("KXFD0", a.c_str());
    const std::shared_ptr<drive_handle> first = open_drive(0);
    const std::shared_ptr<drive_handle> second = open_drive(0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_byte(*first), 0xA1);
    EXPECT_EQ(first->variable, "KXFD0");
    first_seen = first;
    {
      // Another file named: another handle, and the one held still reads its own image.
      const scoped_env other("KXFD0", b.c_str());
      const std::shared_ptr<drive_handle> third = open_drive(0);
      EXPECT_NE(third, first);
      EXPECT_EQ(first_byte(*third), 0xB2);
      EXPECT_EQ(first_byte(*first), 0xA1);
    }
    EXPECT_GT(open_descriptors(), before);
  }
  // Let go of by every holder: closed, and nothing of it kept.
  EXPECT_TRUE(first_seen.expired());
  EXPECT_EQ(open_descriptors(), before);
}

TEST(drive_handle, the_service_is_the_one_installed_when_it_was_opened) {
  forget_test_drives();
  const std::string a = floppy_image(0xC3);
  const scoped_env drive("KXFD0", a.c_str());
  const std::shared_ptr<drive_handle> on_images = open_drive(0);
  fake_disk_scope fake;
  fake_set_image(0, fx_bytes(floppy_bytes, 0xD4));
  const std::shared_ptr<drive_handle> on_fake = open_drive(0);
  EXPECT_NE(on_fake, on_images);
  EXPECT_EQ(first_byte(*on_fake), 0xD4);
  EXPECT_EQ(first_byte(*on_images), 0xC3);
  EXPECT_FALSE(fake_log().empty());
}

TEST(drive_handle, a_drive_that_cannot_be_opened_answers_as_a_missing_one_and_is_told_of_once) {
  forget_test_drives();
  take_disk_notices();
  const std::string none = fx_temp_dir() + "/none.img";
  struct missing_case {
    const char* var;
    uint16_t drive;
    lib_status status;
  };
  const missing_case cases[] = {{"KXFD0", 0, bios_st_timeout}, {"KXHD0", FIRST_FIXED_DISK, bios_st_illegal_drive}};
  for (const missing_case& c : cases) {
    SCOPED_TRACE(c.var);
    const scoped_env drive(c.var, none.c_str());
    const std::shared_ptr<drive_handle> d = open_drive(c.drive);
    ASSERT_TRUE(d);
    unsigned char sector[SECTOR_SIZE];
    EXPECT_EQ(readdisk(*d, 0, 1, sector), c.status);
    EXPECT_EQ(readdisk(*d, 0, 1, sector), c.status);
    EXPECT_EQ(open_drive(c.drive), d);
    const std::vector<disk_notice> told = take_disk_notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, disk_notice_kind::cannot_open);
    EXPECT_EQ(told[0].var, c.var);
  }
}
