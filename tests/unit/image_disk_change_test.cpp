// The image-file service when its image changes under it: cut short (within what has been
// checked, so that the copy from the mapping faults, or past it), grown, emptied; one
// notice, and every later request of the drive fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/drive_numbers.h"
#include "lib/disk/disk.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"
#include "tools/common/report.h"

namespace {

constexpr uint32_t disk_sectors_count = 63 * 16 * 8;  // 8 cylinders, about 4 MiB

class changing_image : public testing::Test {
 protected:
  void SetUp() override {
    path_ = fx_temp_dir() + "/changing.img";
    disk_ = std::make_unique<scoped_env>("KXHD0", path_.c_str());
    take_disk_notices();
    fresh_image();
  }

  // The image written anew, each sector holding its number, and the service starting afresh.
  void fresh_image() {
    fx_bytes img(static_cast<size_t>(disk_sectors_count) * 512);
    for (uint32_t s = 0; s < disk_sectors_count; ++s) fx_put32(img, static_cast<size_t>(s) * 512, s);
    forget_test_drives();
    reset_geometry();
    fx_write_file(path_, img);
  }
  void TearDown() override {
    disk_.reset();
    forget_test_drives();
    image_disk_map_images(true);
    reset_geometry();
  }

  std::string message() const { return "kx: KXHD0: '" + path_ + "': image changed while being read\n"; }

  // What the service told since standard error was captured, as the tools word it; it
  // prints nothing itself.
  static std::string told() {
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the service printed";
    std::string text;
    for (const disk_notice& n : take_disk_notices()) text += disk_notice_text(n) + "\n";
    return text;
  }

  // Reads `count` sectors from `s` and checks that each holds its number.
  static void expect_sector(uint32_t s, uint16_t count = 1) {
    uint8_t buf[1024];
    ASSERT_EQ(readdisk(0x80, s, count, buf), 0) << s;
    for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(fx_get32(fx_bytes(buf + 512 * i, buf + 512 * i + 4), 0), s + i);
  }

  // After the change: every request of the drive answers 6, and nothing more is said.
  static void expect_every_request_fails() {
    testing::internal::CaptureStderr();
    uint8_t buf[1024];
    bios_drive_params p{};
    uint16_t support = 0;
    EXPECT_EQ(readdisk(0x80, 0, 1, buf), 6);
    EXPECT_EQ(bios_read(0x80, 0, bios_pack_cx(0, 1), 1, buf), 6);
    EXPECT_EQ(bios_verify(0x80, 0, bios_pack_cx(0, 1), 1), 6);
    EXPECT_EQ(bios_reset(0x80), 6);
    EXPECT_EQ(bios_get_params(0x80, &p), 6);
    EXPECT_EQ(bios_check_extensions(0x80, &support), 6);
    EXPECT_EQ(bios_extended_read(0x80, 0, 1, buf), 6);
    EXPECT_EQ(told(), "");
  }

  std::string path_;

 private:
  std::unique_ptr<scoped_env> disk_;
};

// A change of the image, and the reads made after it: two sectors at a time from `from`,
// until one fails (at `fails_by` exactly, or at the latest there).
struct change_case {
  const char* what;
  off_t new_size;
  uint32_t from;
  uint32_t fails_by;
  bool exactly;
};

TEST_F(changing_image, cut_short_or_grown_while_read) {
  const uint32_t last = disk_sectors_count - 2;
  const uint64_t bytes = uint64_t{disk_sectors_count} * 512;
  const change_case mapped[] = {
      {"emptied: the copy from a checked chunk faults", 0, 10, 10, true},
      {"cut short before the sectors read", 4096, 100, 100, true},
      {"cut short far before the last sectors", 8192, last, last, true},
      {"cut short at a page's edge before the last sectors", static_cast<off_t>(bytes - 4096), last, last, true},
      // The size is checked as the run enters the next chunk (sector 2048 begins it).
      {"cut inside a page past the sectors read", 1500000, 1001, 2047, true},
      {"grown", static_cast<off_t>(bytes + 4096), 1001, 2047, true},
  };
  // Without a mapping the read-ahead serves what it read before the change; the change
  // shows at its next read of the image (short, or past the new end) or where a run enters
  // a new chunk.
  const change_case read[] = {
      {"emptied", 0, 10, 10 + 256, false},
      {"cut short in a run", 600 * 512, 100, 600, false},
      {"cut short, a read past the new end", 8192, last, last, true},
      {"cut inside a page", 1500000, 1001, 2047, true},
      {"grown", static_cast<off_t>(bytes + 4096), 1001, 2047, true},
  };
  for (bool map : {true, false}) {
    image_disk_map_images(map);
    for (const change_case& c : map ? std::vector<change_case>(std::begin(mapped), std::end(mapped))
                                    : std::vector<change_case>(std::begin(read), std::end(read))) {
      SCOPED_TRACE(std::string(map ? "mapped, " : "read, ") + c.what);
      fresh_image();
      expect_sector(0);
      expect_sector(9);
      ASSERT_EQ(truncate(path_.c_str(), c.new_size), 0);
      testing::internal::CaptureStderr();
      lib_status st = 0;
      uint32_t s = c.from;
      uint8_t buf[1024];
      for (; s <= c.fails_by; s += 2) {
        st = readdisk(0x80, s, 2, buf);
        if (st) break;
        if (fx_get32(fx_bytes(buf, buf + 4), 0) != s) break;
      }
      const std::string err = told();
      EXPECT_EQ(st, 6) << "last read at " << s;
      if (c.exactly) {
        EXPECT_EQ(s, c.fails_by);
      }
      EXPECT_EQ(err, message());
      expect_every_request_fails();
    }
  }
}

TEST_F(changing_image, a_sector_still_in_the_file_after_a_cut_is_served_and_one_past_it_fails) {
  expect_sector(0);
  ASSERT_EQ(truncate(path_.c_str(), 512 * 1000), 0);
  expect_sector(500);  // its page is still in the file: no fault, and its size was checked
  uint8_t buf[512];
  testing::internal::CaptureStderr();
  EXPECT_EQ(readdisk(0x80, 3000, 1, buf), 6);
  EXPECT_EQ(told(), message());
}

TEST_F(changing_image, an_image_removed_while_read_still_has_its_bytes) {
  expect_sector(0);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  testing::internal::CaptureStderr();
  for (uint32_t s = 0; s < disk_sectors_count; s += 97) expect_sector(s, 2);
  EXPECT_EQ(told(), "");
}

TEST_F(changing_image, an_image_of_another_drive_is_not_concerned) {
  const std::string other = fx_temp_dir() + "/other.img";
  fx_write_file(other, fx_bytes(1440 * 1024, 0x5A));
  scoped_env floppy("KXFD0", other.c_str());
  forget_test_drives();
  expect_sector(0);
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  uint8_t buf[512];
  testing::internal::CaptureStderr();
  EXPECT_EQ(readdisk(0x80, 5, 1, buf), 6);
  EXPECT_EQ(told(), message());
  ASSERT_EQ(readdisk(0, 2879, 1, buf), 0);
  EXPECT_EQ(buf[511], 0x5A);
}

TEST_F(changing_image, a_change_no_request_noticed_fails_the_program_at_exit) {
  struct exit_case {
    const char* what;
    off_t new_size;
    uint32_t read_at;
  };
  const uint64_t bytes = uint64_t{disk_sectors_count} * 512;
  // A cut inside a page: the rest of the page reads as zeros from the mapping.
  const exit_case cases[] = {{"cut inside the last page", static_cast<off_t>(bytes - 512), disk_sectors_count - 1},
                             {"grown, nothing read after", static_cast<off_t>(bytes + 512), 0},
                             {"cut, nothing read after", 4096, 0}};
  // The check at exit is the tools' (each main asks for it as it starts).
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          report_disk_notices();
          expect_sector(0);
          if (truncate(path_.c_str(), c.new_size) != 0) std::exit(3);
          uint8_t buf[512];
          readdisk(0x80, c.read_at, 1, buf);
          std::exit(0);
        },
        testing::ExitedWithCode(1), "image changed while being read\n$");
  }
  // Unchanged, the program ends as it would have.
  EXPECT_EXIT(
      {
        report_disk_notices();
        expect_sector(0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// What kxcp asks before it keeps a copy: a cut inside the last page read is met by no read.
TEST_F(changing_image, asked_before_a_copy_is_kept_a_change_no_read_met_is_reported_once) {
  const uint64_t bytes = uint64_t{disk_sectors_count} * 512;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(image_disk_changed());  // nothing opened yet
  expect_sector(disk_sectors_count - 1);
  EXPECT_FALSE(image_disk_changed());
  EXPECT_EQ(told(), "");
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(bytes - 100)), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(image_disk_changed());
  EXPECT_TRUE(image_disk_changed());
  EXPECT_EQ(told(), message());
  expect_every_request_fails();
}

TEST(changing_image_death, a_bus_error_elsewhere_still_ends_the_program) {
  EXPECT_EXIT(
      {
        const std::string path = fx_temp_dir() + "/any.img";
        fx_write_file(path, fx_bytes(1440 * 1024, 1));
        setenv("KXFD0", path.c_str(), 1);
        forget_test_drives();
        reset_geometry();
        uint8_t buf[512];
        if (readdisk(0, 0, 1, buf) != 0) std::exit(3);
        raise(SIGBUS);
        std::exit(0);
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
