// kxcp -R of a tree deeper than a process may hold directories open: 1,500 levels of
// one-character names, copied whole under a limit of 64 descriptors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/host_files.h"

namespace {

using namespace cat_cp_test;

constexpr int levels = 1500;
constexpr int hard_link_level = 1400;  // its file has a second name, copied long after its directory closed

struct deep_tree {
  std::string path;
  std::vector<std::string> data;  // the file f of each level, 1 to `levels`
};

std::string level_data(int level) {
  if (level == levels) return byte_pattern(1200 * 1024, 9);  // too large to be handed to a worker
  return "level " + std::to_string(level) + "\n" + byte_pattern(static_cast<size_t>(level % 7) * 300, level);
}

// /a/a/.../a, each a holding its level's file f, the last one the deepest file; /b/g is a
// second name of the file of level hard_link_level.
deep_tree deep_image() {
  fx_fs f = fx_new_fs(2, 12000, 3100);
  deep_tree t;
  t.data.push_back("");
  uint16_t dir = 1;
  uint16_t linked = 0;
  for (int level = 1; level <= levels; ++level) {
    dir = fx_mkdir(f, dir, "a", level % 2 ? 040755 : 040750);
    fx_at(f, dir).mtime = 600000000u + static_cast<uint32_t>(level);
    t.data.push_back(level_data(level));
    const uint16_t file = fx_file(f, dir, "f", t.data.back(), level % 3 ? 0100644 : 0100600);
    fx_at(f, file).mtime = 700000000u + static_cast<uint32_t>(level);
    if (level == hard_link_level) linked = file;
  }
  fx_at(f, linked).nlinks = 2;
  fx_link(f, fx_mkdir(f, 1, "b"), "g", linked);
  t.path = write_image(fx_build(f), "deep.img");
  return t;
}

// kxcp -R of the whole image, its descriptors limited to 64.
tool_result copy_with_few_descriptors(const deep_tree& t, const std::string& options, const std::string& target) {
  return run_tool("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", tool_path("kxcp"), options, "fd0:/", target},
                  {{"KXFD0", t.path}, {"KXCWD", tool_unset}}, "", 300);
}

TEST(kxcp_deep_tree, every_level_is_copied_with_few_descriptors) {
  const deep_tree t = deep_image();
  const std::string options[] = {"-R", "-Rp"};
  for (const std::string& o : options) {
    SCOPED_TRACE(o);
    const std::string target = fx_temp_dir() + "/t";
    const tool_result r = copy_with_few_descriptors(t, o, target);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Its messages name paths of thousands of bytes: their ends tell what went wrong.
    EXPECT_EQ(r.err.size() > 400 ? r.err.substr(r.err.size() - 400) : r.err, "");
    std::string dir = target;
    int wrong = 0;
    for (int level = 1; level <= levels && wrong < 5; ++level) {
      dir += "/a";
      const std::string file = dir + "/f";
      if (!exists(file) || read_text(file) != t.data[level]) {
        ADD_FAILURE() << "level " << level << ": the file's bytes differ";
        ++wrong;
        continue;
      }
      const struct stat d = lstat_of(dir);
      const struct stat st = lstat_of(file);
      if (o == "-Rp") {
        EXPECT_EQ(d.st_mode & 07777, level % 2 ? 0755u : 0750u) << "level " << level;
        EXPECT_EQ(d.st_mtime, 600000000 + level) << "level " << level;
        EXPECT_EQ(st.st_mtime, 700000000 + level) << "level " << level;
        EXPECT_EQ(st.st_mode & 07777, level % 3 ? 0644u : 0600u) << "level " << level;
      }
      if (level == hard_link_level) {
        EXPECT_EQ(lstat_of(target + "/b/g").st_ino, st.st_ino);
      }
    }
    EXPECT_EQ(read_text(target + "/b/g"), t.data[hard_link_level]);
  }
}

}  // namespace
