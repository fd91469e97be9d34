// The writer of images: its journal, what it rolls back (a journal cut at every length, a
// record whose checksum fails), the lock and the image's bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/disk/drive_writer.h"
#include "tests/support/fixture.h"

namespace {

fx_bytes pattern(size_t n) {
  fx_bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

std::vector<image_write> three_writes() {
  return {{1024, std::vector<unsigned char>(1024, 0xAA)},
          {8192, std::vector<unsigned char>(3000, 0x55)},
          {1500, std::vector<unsigned char>(100, 0x11)}};  // inside the first: its old bytes are the first's new
}

fx_bytes written(fx_bytes img, const std::vector<image_write>& writes) {
  for (const image_write& w : writes) std::copy(w.data.begin(), w.data.end(), img.begin() + static_cast<std::ptrdiff_t>(w.offset));
  return img;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(drive_writer, a_commit_writes_every_region_and_removes_its_journal) {
  const std::string image = fx_temp_dir() + "/disk.img";
  const fx_bytes original = pattern(16384);
  fx_write_file(image, original);
  drive_writer w;
  ASSERT_FALSE(open_drive_writer(image, w).failed());
  EXPECT_FALSE(w.rolled_back);
  ASSERT_FALSE(commit_image_writes(w, three_writes()).failed());
  EXPECT_EQ(fx_read_file(image), written(original, three_writes()));
  EXPECT_FALSE(exists(undo_journal_path(image)));
  EXPECT_FALSE(undo_journal_present(image));
}

TEST(drive_writer, nothing_is_written_past_the_image) {
  const std::string image = fx_temp_dir() + "/disk.img";
  const fx_bytes original = pattern(4096);
  fx_write_file(image, original);
  drive_writer w;
  ASSERT_FALSE(open_drive_writer(image, w).failed());
  for (const uint64_t offset : {uint64_t{4096}, uint64_t{4000}, UINT64_MAX - 10}) {
    std::vector<image_write> writes = {{0, std::vector<unsigned char>(10, 1)}, {offset, std::vector<unsigned char>(100, 2)}};
    EXPECT_EQ(commit_image_writes(w, writes).status, writer_status::outside) << offset;
  }
  EXPECT_EQ(fx_read_file(image), original);
  EXPECT_FALSE(exists(undo_journal_path(image)));
}

TEST(drive_writer, an_image_another_writer_holds_is_busy) {
  const std::string image = fx_temp_dir() + "/disk.img";
  fx_write_file(image, pattern(4096));
  drive_writer first;
  ASSERT_FALSE(open_drive_writer(image, first).failed());
  drive_writer second;
  EXPECT_EQ(open_drive_writer(image, second).status, writer_status::busy);
}

// A child stopped at the first write to the image leaves the whole journal and half a
// region written; every shorter journal is one cut while it was written, the image untouched.
TEST(drive_writer, every_cut_of_a_journal_rolls_back_to_the_image_before) {
  const std::string dir = fx_temp_dir();
  const std::string image = dir + "/disk.img";
  const std::string journal = undo_journal_path(image);
  const fx_bytes original = pattern(16384);
  fx_write_file(image, original);
  const std::vector<image_write> writes = three_writes();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The header, a record each, then the image's first write.
    setenv("KX_TEST_STOP_AFTER_WRITES", std::to_string(writes.size() + 2).c_str(), 1);
    drive_writer w;
    if (open_drive_writer(image, w).failed()) _exit(10);
    commit_image_writes(w, writes);
    _exit(11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  const fx_bytes half = fx_read_file(image);
  ASSERT_NE(half, original);
  const fx_bytes whole = fx_read_file(journal);
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    fx_write_file(image, cut == whole.size() ? half : original);
    fx_write_file(journal, fx_bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    drive_writer w;
    ASSERT_FALSE(open_drive_writer(image, w).failed());
    EXPECT_TRUE(w.rolled_back);
    EXPECT_FALSE(exists(journal));
    ASSERT_EQ(fx_read_file(image), original);
  }
  // A record whose bytes changed is no record: it and those after it are not applied. The
  // second record's data: after the header (20 bytes), the first record and its own head.
  fx_bytes bad = whole;
  bad[20 + 16 + writes[0].data.size() + 16 + 5] ^= 0xFF;
  fx_write_file(image, written(original, writes));
  fx_write_file(journal, bad);
  drive_writer w;
  ASSERT_FALSE(open_drive_writer(image, w).failed());
  EXPECT_EQ(fx_read_file(image), written(original, {writes[1]}));
}

}  // namespace
