// Symbolic links: reading a link's target, and the lookup that follows links on the way.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/fs_support.h"

namespace {

// ------------------------------------------------------------------------------ read_link

struct link_case {
  const char* what;
  std::string data;     // written to the link's first zone
  int32_t size;         // i_size as stored
  lib_status status;
  std::string target;
};

TEST(read_link, the_target_is_i_size_bytes_of_the_first_zone) {
  const std::string block(1024, 'b');
  const link_case cases[] = {
      {"relative", "src", 3, 0, "src"},
      {"absolute", "/usr/lib/x", 10, 0, "/usr/lib/x"},
      {"terminator counted in the size", std::string("src\0", 4), 4, 0, "src"},
      {"size shorter than the data", "abcdef", 3, 0, "abc"},
      {"a whole block, no terminator", block, 1024, 0, block},
      {"1023 bytes, no terminator", block.substr(0, 1023), 1023, 0, block.substr(0, 1023)},
      {"empty", "x", 0, 0, ""},
      {"one byte over the block", block, 1025, KX_DAMAGED_LINK, ""},
      {"negative size", "src", -1, KX_DAMAGED_LINK, ""},
      {"most negative size", "src", INT32_MIN, KX_DAMAGED_LINK, ""},
  };
  for (int version : {1, 2}) {
    for (const link_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " V" + std::to_string(version));
      fake_disk_scope fake;
      fx_fs f = fx_new_fs(version, 1440, 64);
      const uint16_t ino = fx_file(f, 1, "l", c.data, 0120777);
      fx_bytes img = fx_build(f);
      fx_set_size(f, img, ino, c.size);
      mounted_fs m(img);
      const inode_ptr link = must_fetch(m.vol, ino);
      fake_clear_log();
      std::string target = "stale";
      EXPECT_EQ(read_link(m.vol, *link, target), c.status);
      EXPECT_EQ(target, c.target);
      // One block read for a readable link, nothing for a damaged one.
      if (c.status == 0) {
        EXPECT_EQ(fs_reads(), std::vector<fs_read>{fs_block_read(m, f.nodes[ino].zones[0])});
      } else {
        EXPECT_TRUE(fs_reads().empty());
      }
    }
  }
}

TEST(read_link, zone_zero_past_the_disk_and_a_failed_read) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 64);
  const uint16_t ino = fx_symlink(f, 1, "l", "target");
  fx_bytes img = fx_build(f);
  const uint32_t zone = f.nodes[ino].zones[0];
  mounted_fs m(img);
  inode_ptr link = must_fetch(m.vol, ino);
  std::string target;

  link->i_zone[0] = 0;
  EXPECT_EQ(read_link(m.vol, *link, target), KX_DAMAGED_LINK);
  link->i_zone[0] = 1440;
  EXPECT_EQ(read_link(m.vol, *link, target), KX_BEYOND_DISK);
  EXPECT_EQ(target, "");
  link->i_zone[0] = zone;
  fs_fail_read_at(fs_block_read(m, zone).sector, 0x10);
  EXPECT_EQ(read_link(m.vol, *link, target), 0x10);
  EXPECT_EQ(target, "");
  EXPECT_EQ(read_link(m.vol, *link, target), 0);
  EXPECT_EQ(target, "target");
}

TEST(read_link, zones_of_two_blocks_still_bound_the_target_by_one_block) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 64, 1);
  const uint16_t ino = fx_symlink(f, 1, "l", std::string(1500, 'z'));
  fx_bytes img = fx_build(f);
  std::string target;
  {
    mounted_fs m(img);
    EXPECT_EQ(read_link(m.vol, *must_fetch(m.vol, ino), target), KX_DAMAGED_LINK);
  }
  fx_set_size(f, img, ino, 1024);
  mounted_fs m(img);
  EXPECT_EQ(read_link(m.vol, *must_fetch(m.vol, ino), target), 0);
  EXPECT_EQ(target, std::string(1024, 'z'));
}

// ------------------------------------------------------------------------------ lookup

// /       src/ (README, lib/ (back -> ../../usr/README), up -> ..), usr -> src, abs -> /src/README,
//         loop -> loop, gone -> nowhere, root -> /, dot -> ., empty (a zone but a size of 0),
//         n1 -> src/README, n2 -> n1, ... n41 -> n40, broken (no zone), fits -> src and a
//         block of "/", dots -> 512 times "./", file_slash -> src/README/, dir_slash -> src/
struct link_tree {
  fx_fs f = fx_new_fs(2, 1440, 200);
  uint16_t src = 0, readme = 0, lib = 0, back = 0, usr = 0, loop = 0, n41 = 0, empty = 0, broken = 0, file_slash = 0;
  link_tree() {
    src = fx_mkdir(f, 1, "src");
    readme = fx_file(f, src, "README", "read me\n");
    lib = fx_mkdir(f, src, "lib");
    back = fx_symlink(f, lib, "back", "../../usr/README");
    fx_symlink(f, src, "up", "..");
    usr = fx_symlink(f, 1, "usr", "src");
    fx_symlink(f, 1, "abs", "/src/README");
    loop = fx_symlink(f, 1, "loop", "loop");
    fx_symlink(f, 1, "gone", "nowhere");
    fx_symlink(f, 1, "root", "/");
    fx_symlink(f, 1, "dot", ".");
    empty = fx_symlink(f, 1, "empty", "x");
    fx_symlink(f, 1, "n1", "src/README");
    for (int i = 2; i <= 41; ++i) n41 = fx_symlink(f, 1, "n" + std::to_string(i), "n" + std::to_string(i - 1));
    fx_symlink(f, 1, "fits", "src" + std::string(1021, '/'));
    std::string dots;
    for (int i = 0; i < 512; ++i) dots += "./";
    fx_symlink(f, 1, "dots", dots);
    file_slash = fx_symlink(f, 1, "file_slash", "src/README/");
    fx_symlink(f, 1, "dir_slash", "src/");
    fx_node n;
    n.mode = 0120777;
    n.raw_zones = true;
    n.size_given = true;
    n.size = 3;
    broken = fx_new_node(f, n);
    fx_link(f, 1, "broken", broken);
  }
  fx_bytes build() {
    fx_bytes img = fx_build(f);
    fx_set_size(f, img, empty, 0);  // a zone, but nothing in it
    return img;
  }
};

struct looked_up {
  lookup_status status;
  uint32_t inum;
};

looked_up look(const mounted_fs& m, const std::string& path, bool follow_last) {
  component_list c;
  cut_path(path, c);
  inode_ptr inode;
  uint32_t inum = 12345;
  const lookup_status st = must_lookup(m.vol, c, follow_last, inode, inum);
  if (st == LOOKUP_FOUND) {
    EXPECT_TRUE(inode) << path;
    // The number returned names the inode returned.
    if (inode) {
      const inode_ptr again = must_fetch(m.vol, inum);
      EXPECT_EQ(std::memcmp(again.get(), inode.get(), sizeof(minix_inode)), 0) << path;
    }
  }
  return {st, st == LOOKUP_FOUND ? inum : 0};
}

TEST(lookup_path, follows_links_as_the_kernel_does) {
  fake_disk_scope fake;
  link_tree t;
  const fx_bytes img = t.build();
  mounted_fs m(img);
  const struct {
    const char* path;
    bool follow_last;
    lookup_status status;
    uint32_t inum;
  } cases[] = {
      {"/usr/README", false, LOOKUP_FOUND, t.readme},
      {"/usr", true, LOOKUP_FOUND, t.src},
      {"/usr", false, LOOKUP_FOUND, t.usr},  // the link itself
      {"/abs", true, LOOKUP_FOUND, t.readme},
      {"/usr/lib/back", true, LOOKUP_FOUND, t.readme},  // "..", then through usr again
      {"/src/up/usr/lib", true, LOOKUP_FOUND, t.lib},
      {"/usr/up", true, LOOKUP_FOUND, ROOT_INODE},
      {"/root", true, LOOKUP_FOUND, ROOT_INODE},  // a target without components
      {"/root/usr/README", false, LOOKUP_FOUND, t.readme},
      {"/dot/dot/src", true, LOOKUP_FOUND, t.src},
      {"/n40", true, LOOKUP_FOUND, t.readme},  // 40 links
      {"/n41", true, LOOKUP_LINK_LOOP, 0},
      {"/n41", false, LOOKUP_FOUND, t.n41},
      {"/n20/../n20", true, LOOKUP_MISSING, 0},  // a file searched as a directory
      {"/loop", true, LOOKUP_LINK_LOOP, 0},
      {"/loop", false, LOOKUP_FOUND, t.loop},
      {"/loop/x", false, LOOKUP_LINK_LOOP, 0},
      {"/gone", true, LOOKUP_MISSING, 0},
      {"/gone/x", false, LOOKUP_MISSING, 0},
      {"/empty", true, LOOKUP_MISSING, 0},
      {"/usr/nothing", false, LOOKUP_MISSING, 0},
      {"/fits", true, LOOKUP_FOUND, t.src},
      {"/dots", true, LOOKUP_FOUND, ROOT_INODE},  // 512 components
      // A "/" at the end: a directory, reached through a last link too; anything else is missing.
      {"/src/", false, LOOKUP_FOUND, t.src},
      {"/usr/", false, LOOKUP_FOUND, t.src},
      {"/usr//", false, LOOKUP_FOUND, t.src},
      {"/root/", false, LOOKUP_FOUND, ROOT_INODE},
      {"/dot/", false, LOOKUP_FOUND, ROOT_INODE},
      {"/src/README/", true, LOOKUP_MISSING, 0},
      {"/src/README/.", true, LOOKUP_MISSING, 0},
      {"/abs/", true, LOOKUP_MISSING, 0},
      {"/n1/", false, LOOKUP_MISSING, 0},
      {"/gone/", false, LOOKUP_MISSING, 0},
      {"/loop/", false, LOOKUP_LINK_LOOP, 0},
      // A "/" at the end of the last link's target asks the same.
      {"/file_slash", true, LOOKUP_MISSING, 0},
      {"/file_slash", false, LOOKUP_FOUND, t.file_slash},
      {"/dir_slash", true, LOOKUP_FOUND, t.src},
      {"/dir_slash/README", false, LOOKUP_FOUND, t.readme},
  };
  for (const auto& c : cases) {
    const looked_up r = look(m, c.path, c.follow_last);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.follow_last;
    EXPECT_EQ(r.inum, c.inum) << c.path << " " << c.follow_last;
  }
}

// The 40 links count over the whole lookup, not per component.
TEST(lookup_path, the_limit_counts_every_link_of_one_lookup) {
  fake_disk_scope fake;
  link_tree t;
  const fx_bytes img = t.build();
  mounted_fs m(img);
  // usr: 1 link, then n39 ... n1: 39 more.
  EXPECT_EQ(look(m, "/usr/../n39", true).status, LOOKUP_FOUND);
  EXPECT_EQ(look(m, "/usr/../n40", true).status, LOOKUP_LINK_LOOP);
  EXPECT_EQ(look(m, "/root/usr/../n38", true).status, LOOKUP_FOUND);
  EXPECT_EQ(look(m, "/root/usr/../n39", true).status, LOOKUP_LINK_LOOP);
}

TEST(lookup_path, a_damaged_link_on_the_way_fails_the_lookup) {
  fake_disk_scope fake;
  link_tree t;
  const fx_bytes img = t.build();
  mounted_fs m(img);
  for (const char* path : {"/broken", "/broken/x"}) {
    component_list c;
    cut_path(path, c);
    inode_ptr inode;
    uint32_t inum = 0;
    kx_status failure;
    EXPECT_EQ(lookup_path(m.vol, c, true, inode, inum, failure), LOOKUP_FAILED) << path;
    const trapped_report r = seen(failure);
    EXPECT_EQ(r.prefix, "get_inode") << path;
    EXPECT_EQ(r.code, KX_DAMAGED_LINK) << path;
    EXPECT_EQ(inode, nullptr) << path;
  }
  // Not followed, it is only named.
  EXPECT_EQ(look(m, "/broken", false).inum, t.broken);
}

// Links that lead back and forth between two directories: each directory is read once in
// one lookup, however often the path passes through it; a lookup with limits stops as soon as
// the directories it would read pass them.
TEST(lookup_path, reads_each_directory_once_and_keeps_to_its_limits) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 64);
  const uint16_t a = fx_mkdir(f, 1, "a");
  const uint16_t b = fx_mkdir(f, 1, "b");
  fx_symlink(f, a, "x", "../b/y");
  fx_symlink(f, b, "y", "../a/z");
  fx_symlink(f, a, "z", "../b/w");
  fx_file(f, b, "w", "end\n");
  fx_symlink(f, a, "loop", "../b/back");
  fx_symlink(f, b, "back", "../a/loop");
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  const fs_read dir_blocks[] = {fs_block_read(m, f.nodes[1].zones[0]), fs_block_read(m, f.nodes[a].zones[0]),
                                fs_block_read(m, f.nodes[b].zones[0])};
  for (const char* path : {"/a/x", "/a/loop"}) {
    SCOPED_TRACE(path);
    fake_clear_log();
    const looked_up r = look(m, path, true);
    EXPECT_EQ(r.status, std::string(path) == "/a/x" ? LOOKUP_FOUND : LOOKUP_LINK_LOOP);
    const std::vector<fs_read> reads = fs_reads();
    for (const fs_read& d : dir_blocks) EXPECT_EQ(std::count(reads.begin(), reads.end(), d), 1) << d;
  }

  component_list c;
  cut_path("/a/x", c);
  // The sizes of the root, a and b, which the lookup of /a/x reads.
  uint64_t three = 0;
  for (uint32_t d : {1u, uint32_t{a}, uint32_t{b}}) three += static_cast<uint64_t>(must_fetch(m.vol, d)->i_size);
  for (const auto& [bytes, status] : std::vector<std::pair<uint64_t, lookup_status>>{
           {three, LOOKUP_FOUND}, {three - 1, LOOKUP_OVER_LIMITS}, {0, LOOKUP_OVER_LIMITS}}) {
    inode_ptr inode;
    uint32_t inum = 0;
    EXPECT_EQ(must_lookup(m.vol, c, true, inode, inum, lookup_limits{bytes}), status) << bytes;
  }
}

// get_inode follows every component but the last, and has no way to report why it failed.
TEST(get_inode, follows_links_before_the_last_component) {
  fake_disk_scope fake;
  link_tree t;
  const fx_bytes img = t.build();
  mounted_fs m(img);
  uint32_t inum = ROOT_INODE;
  const inode_ptr root = must_get_inode(m.vol, inum, nullptr, nullptr);
  const auto find = [&](std::vector<const char*> parts, uint32_t& n) {
    parts.push_back(nullptr);
    n = ROOT_INODE;
    return must_get_inode(m.vol, n, root.get(), parts.data());
  };
  const inode_ptr back = find({"usr", "lib", "back"}, inum);
  ASSERT_TRUE(back);
  EXPECT_EQ(inum, t.back);
  EXPECT_TRUE(is_symbolic_link(back->i_mode));
  ASSERT_TRUE(find({"usr", "README"}, inum));
  EXPECT_EQ(inum, t.readme);
  ASSERT_TRUE(find({"usr"}, inum));
  EXPECT_EQ(inum, t.usr);
  EXPECT_FALSE(find({"loop", "x"}, inum));
  EXPECT_FALSE(find({"gone", "x"}, inum));
}

// Targets as long as the host's paths are followed; one byte more is refused. Only blocks of
// 4 KiB or more hold them.
TEST(lookup_path, a_target_longer_than_a_path_is_refused) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(3, 360, 64);
  f.block_size = 4096;
  const uint16_t src = fx_mkdir(f, 1, "src");
  const uint16_t readme = fx_file(f, src, "README", "read me\n");
  fx_symlink(f, 1, "fits", "src" + std::string(MAX_PATH_TEXT - 3, '/'));
  fx_symlink(f, 1, "long", "src" + std::string(MAX_PATH_TEXT - 2, '/'));
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  EXPECT_EQ(look(m, "/fits", true).inum, src);
  EXPECT_EQ(look(m, "/fits/README", false).inum, readme);
  EXPECT_EQ(look(m, "/long", true).status, LOOKUP_PATH_TOO_LONG);
  EXPECT_EQ(look(m, "/long/README", false).status, LOOKUP_PATH_TOO_LONG);
  EXPECT_EQ(look(m, "/long", false).status, LOOKUP_FOUND);
}

}  // namespace
