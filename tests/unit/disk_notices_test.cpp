// What the image-file service has to tell of a drive comes back as values, once each, and
// the service itself writes nothing: the tool words and prints it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/drive_numbers.h"
#include "lib/disk/disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"

namespace {

constexpr size_t floppy_bytes = 1474560;

struct notice_case {
  const char* what;
  std::function<std::string(const std::string& dir)> value;  // KXFD0, given a fresh directory
  std::function<void(const std::string& value)> meanwhile;   // between the first and second read
  lib_status status;                                         // of the second read
  disk_notice_kind kind;
  std::function<std::string(const std::string& dir)> path;
  std::function<std::string()> reason;
};

std::string floppy_in(const std::string& dir) {
  const std::string path = dir + "/fd0.img";
  fx_write_file(path, fx_bytes(floppy_bytes, 0x11));
  return path;
}

const notice_case notice_cases[] = {
    {"a file that is not there", [](const std::string& dir) { return dir + "/none.img"; },
     [](const std::string&) {}, 0x80, disk_notice_kind::cannot_open,
     [](const std::string& dir) { return dir + "/none.img"; }, [] { return std::string(std::strerror(ENOENT)); }},
    {"a member named in a raw image", [](const std::string& dir) { return floppy_in(dir) + "#ROOT.MNX"; },
     [](const std::string&) {}, 0x80, disk_notice_kind::refused, [](const std::string& dir) { return dir + "/fd0.img"; },
     [] { return std::string("no archive holds 'ROOT.MNX': the file is not an archive"); }},
    {"an image cut short while read", floppy_in,
     [](const std::string& value) { ASSERT_EQ(truncate(value.c_str(), 4096), 0); }, 6, disk_notice_kind::changed,
     [](const std::string& dir) { return dir + "/fd0.img"; }, [] { return std::string(); }},
};

// Two reads of the drive, the case's change between them, with standard output and error
// (the descriptors) watched: the notices they gave.
std::vector<disk_notice> two_reads(const notice_case& c, const std::string& value) {
  forget_test_drives();
  reset_geometry();
  uint8_t buf[512];
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  readdisk(0, 0, 1, buf);
  c.meanwhile(value);
  EXPECT_EQ(readdisk(0, 100, 1, buf), c.status);
  EXPECT_EQ(readdisk(0, 100, 1, buf), c.status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the service printed";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the service printed";
  return take_disk_notices();
}

TEST(disk_notices, each_is_a_value_given_once_and_nothing_is_printed) {
  take_disk_notices();
  for (const notice_case& c : notice_cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fx_temp_dir();
    const std::string value = c.value(dir);
    const scoped_env drive("KXFD0", value.c_str());
    const std::vector<disk_notice> got = two_reads(c, value);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.kind);
    EXPECT_EQ(got[0].var, "KXFD0");
    EXPECT_EQ(got[0].path, c.path(dir));
    EXPECT_EQ(got[0].reason, c.reason());
    EXPECT_TRUE(take_disk_notices().empty());
  }
  forget_test_drives();
}

std::vector<disk_notice> heard;
std::vector<std::thread::id> heard_on;

void hear(const disk_notice& n) {
  heard.push_back(n);
  heard_on.push_back(std::this_thread::get_id());
}

// A copy's workers read in parallel: a notice is handed on the thread whose request met it,
// so that what the tool says of it lands among that thread's messages.
TEST(disk_notices, a_listener_hears_each_on_the_thread_of_its_request) {
  take_disk_notices();
  const std::string dir = fx_temp_dir();
  const scoped_env drive("KXFD0", (dir + "/none.img").c_str());
  forget_test_drives();
  reset_geometry();
  listen_to_disk_notices(hear);
  std::thread::id reader;
  std::thread t([&] {
    reader = std::this_thread::get_id();
    uint8_t buf[512];
    EXPECT_EQ(readdisk(0, 0, 1, buf), 0x80);
  });
  t.join();
  listen_to_disk_notices(nullptr);
  forget_test_drives();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, disk_notice_kind::cannot_open);
  EXPECT_EQ(heard_on[0], reader);
  EXPECT_TRUE(take_disk_notices().empty());
}

}  // namespace
