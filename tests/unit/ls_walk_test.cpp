#include <gtest/gtest.h>

#include <string>

#include "tests/unit/fs_support.h"
#include "tools/ls/format.h"
#include "tools/ls/walk.h"

namespace {

struct walk_run {
  std::string out;
  size_t reads = 0;
};

// kxls -R of the root of a floppy whose root holds `count` empty subdirectories: what it
// prints and how many read requests it makes.
walk_run wide_root(uint32_t count) {
  fake_disk_scope fake;
  fx_fs fs = fx_new_fs(2, 1440, static_cast<uint16_t>(count + 8));
  for (uint32_t i = 0; i < count; ++i) fx_mkdir(fs, 1, "d" + std::to_string(i));
  mounted_fs m(fx_build(fs));
  walk_run r;
  testing::internal::CaptureStdout();
  const int16_t status = do_ls("/", ls_options{.recursive = true}, m.vol);
  r.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  r.reads = fake_reads().size();
  return r;
}

// Reaching a subdirectory costs the same whatever the size of the directory it lies in: the
// directory just listed is not read again from the root for every descent.
TEST(do_ls, recursion_reads_grow_linearly_with_a_wide_directory) {
  const walk_run small = wide_root(500);
  const walk_run large = wide_root(1000);
  EXPECT_NE(small.out.find("\n/d499:\n"), std::string::npos);
  EXPECT_NE(large.out.find("\n/d999:\n"), std::string::npos);
  // Per subdirectory: its entry's inode, its own inode, its one block, its two entries.
  EXPECT_LE(large.reads, 5u * 1000 + 40) << small.reads;
  EXPECT_LE(large.reads, small.reads * 21 / 10) << small.reads;
}

}  // namespace
