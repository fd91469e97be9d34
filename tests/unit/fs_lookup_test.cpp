// Path lookup, an empty component list, large directories.
#include <cstring>

#include "tests/unit/fs_support.h"

namespace {

// The image most tests here search. A test adds its own nodes to f before it calls fx_build, and
// the members hold the inode numbers that lookups are compared with.
struct tree {
  fx_fs f = fx_new_fs(2, 1440, 200);
  uint16_t usr = 0, src = 0, etc = 0, passwd = 0, rc = 0;
  tree() {
    etc = fx_mkdir(f, 1, "etc");
    usr = fx_mkdir(f, 1, "usr");
    src = fx_mkdir(f, usr, "src");
    // Tests check both file sizes, newline included: 22 bytes here and 11 for rc.
    passwd = fx_file(f, etc, "passwd", "root:x:0:0::/:/bin/sh\n");
    rc = fx_file(f, etc, "rc", "echo hello\n");
  }
};

// A component list over `parts`, ended by a null entry.
struct components {
  std::vector<std::string> parts;
  std::vector<const char*> list;
  // The list points into the strings of parts, so parts is complete before the loop and must not
  // change afterwards. A copy of this object would still point to the strings of the first one.
  explicit components(std::vector<std::string> p) : parts(std::move(p)) {
    for (const std::string& s : parts) list.push_back(s.c_str());
    list.push_back(nullptr);
  }
  const char* const* get() const { return list.data(); }
};

// Mounts the image and fetches the root inode, the directory from which find starts.
struct opened {
  mounted_fs m;
  inode_ptr root;
  explicit opened(const fx_bytes& img) : m(img) {
    uint32_t inum = ROOT_INODE;
    root = must_get_inode(m.vol, inum, nullptr, nullptr);
  }
  // On success inum receives the number of the inode found. The search begins at root whatever
  // inum held: the ".." test passes 99 and still reaches the root. The local list outlives the
  // call that reads it.
  inode_ptr find(const std::vector<std::string>& parts, uint32_t& inum) {
    components c(parts);
    return must_get_inode(m.vol, inum, root.get(), c.get());
  }
};

TEST(get_inode, without_a_path_fetches_the_number) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  mounted_fs m(img);
  uint32_t inum = t.rc;
  inode_ptr n = must_get_inode(m.vol, inum, nullptr, nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, t.rc);
  EXPECT_EQ(n->i_size, 11);
  // The log is not cleared beforehand, so the one read has to be the inode fetch and mounting may
  // add none.
  EXPECT_EQ(fs_reads().size(), 1u);
}

TEST(get_inode, two_components_and_one) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  inode_ptr n = o.find({"usr", "src"}, inum);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, t.src);
  EXPECT_TRUE(is_directory(n->i_mode));
  inum = ROOT_INODE;
  n = o.find({"etc"}, inum);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, t.etc);
  inum = ROOT_INODE;
  n = o.find({"etc", "passwd"}, inum);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, t.passwd);
  EXPECT_EQ(n->i_size, 22);
}

TEST(get_inode, one_directory_read_and_one_inode_fetch_per_component) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  // The constructor of opened has already fetched the root inode, so the log is cleared after it
  // and only the root's directory block counts.
  fake_clear_log();
  uint32_t inum = ROOT_INODE;
  ASSERT_TRUE(o.find({"usr", "src"}, inum));
  // The root's one block, usr's inode, usr's one block, src's inode.
  EXPECT_EQ(fs_reads().size(), 4u);
}

TEST(get_inode, a_missing_component_gives_null) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = 77;
  EXPECT_FALSE(o.find({"usr", "nothing"}, inum));
  EXPECT_FALSE(o.find({"nothing", "src"}, inum));
  EXPECT_FALSE(o.find({"SRC"}, inum));
}

TEST(get_inode, an_entry_with_inode_0_is_skipped) {
  fake_disk_scope fake;
  tree t;
  // The entry with number 0 comes first, so a search that stopped at the first equal name would
  // end here instead of at the real file.
  fx_link(t.f, 1, "dup", 0);
  const uint16_t real = fx_file(t.f, 1, "dup", "second");
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  inode_ptr n = o.find({"dup"}, inum);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, real);
}

TEST(get_inode, the_first_of_two_equal_names_wins) {
  fake_disk_scope fake;
  tree t;
  const uint16_t first = fx_file(t.f, 1, "twin", "one");
  const uint16_t second = fx_file(t.f, 1, "twin", "two");
  // With equal numbers the check below could not tell which entry was taken.
  ASSERT_NE(first, second);
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  ASSERT_TRUE(o.find({"twin"}, inum));
  EXPECT_EQ(inum, first);
}

TEST(get_inode, names_compare_on_14_characters_case_sensitively) {
  fake_disk_scope fake;
  tree t;
  const uint16_t long_name = fx_file(t.f, t.usr, "abcdefghijklmn", "14");  // stored without a NUL
  // This name is the other one without its last character, so each lookup shows that a match needs
  // equal length within the 14 characters, not just an equal beginning.
  const uint16_t short_name = fx_file(t.f, t.usr, "abcdefghijklm", "13");
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  ASSERT_TRUE(o.find({"usr", "abcdefghijklmnop"}, inum));  // 16 characters: its first 14 match
  EXPECT_EQ(inum, long_name);
  ASSERT_TRUE(o.find({"usr", "abcdefghijklmn"}, inum));
  EXPECT_EQ(inum, long_name);
  ASSERT_TRUE(o.find({"usr", "abcdefghijklm"}, inum));
  EXPECT_EQ(inum, short_name);
  EXPECT_FALSE(o.find({"usr", "abcdefghijkl"}, inum));
  EXPECT_FALSE(o.find({"USR"}, inum));
}

TEST(get_inode, dot_dot_is_an_ordinary_entry) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = 99;
  ASSERT_TRUE(o.find({"usr", ".."}, inum));
  EXPECT_EQ(inum, ROOT_INODE);
  // The path goes src, src again by ".", usr by "..", then src.
  ASSERT_TRUE(o.find({"usr", "src", ".", "..", "src"}, inum));
  EXPECT_EQ(inum, t.src);
}

// The 22 bytes of passwd are taken as 16-byte entries. The first would have the name
// "ot:x:0:0::/:/b", the bytes after its two-byte number, so "x" is not found and the result is
// null, not a failure.
TEST(get_inode, a_regular_file_in_the_middle_of_a_path_is_searched_as_data) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  EXPECT_FALSE(o.find({"etc", "passwd", "x"}, inum));
}

TEST(get_inode, a_directory_of_size_0_holds_nothing) {
  fake_disk_scope fake;
  tree t;
  fx_node d;
  d.mode = 040755;
  // With raw zones and none set, the directory lacks even the "." and ".." that fx_mkdir adds, so
  // looking up "." finds nothing.
  d.raw_zones = true;
  const uint16_t empty = fx_new_node(t.f, d);
  fx_link(t.f, 1, "empty", empty);
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  fake_clear_log();
  uint32_t inum = ROOT_INODE;
  EXPECT_FALSE(o.find({"empty", "."}, inum));
  EXPECT_EQ(fs_reads().size(), 2u);  // the root's block and the inode of empty: nothing else
}

TEST(get_inode, an_empty_list_gives_a_copy_of_the_start_directory) {
  fake_disk_scope fake;
  tree t;
  const fx_bytes img = fx_build(t.f);
  opened o(img);
  fake_clear_log();
  uint32_t inum = 1234;
  const char* const none[] = {nullptr};
  inode_ptr n = must_get_inode(o.m.vol, inum, o.root.get(), none);
  ASSERT_TRUE(n);
  // The result must be a separate object with the same bytes, so that a change to one does not
  // show in the other.
  EXPECT_NE(n.get(), o.root.get());
  EXPECT_EQ(std::memcmp(n.get(), o.root.get(), sizeof(minix_inode)), 0);
  // No component was matched, so the caller's number stays as it was, even though it does not name
  // the start directory.
  EXPECT_EQ(inum, 1234);
  EXPECT_TRUE(fs_reads().empty());
}

TEST(get_inode, directories_over_64512_bytes_are_read_whole) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 64);
  const uint16_t big = fx_mkdir(f, 1, "big");
  const uint16_t target = fx_file(f, 1, "target", "found");
  const uint16_t other = fx_file(f, 1, "other", "not this");
  // With "." and "..", these links and "last" make 4203 entries of 16 bytes, 67248 bytes in all.
  // Entry 4032 is the first past 64512, so "last" (entry 4202) and n4199 (entry 4201) are found
  // only if the rest is read too.
  for (int i = 0; i < 4200; ++i) fx_link(f, big, "n" + std::to_string(i), other);
  fx_link(f, big, "last", target);
  const fx_bytes img = fx_build(f);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  inode_ptr dir = o.find({"big"}, inum);
  ASSERT_TRUE(dir);
  ASSERT_GT(dir->i_size, 64512);
  inode_ptr n = o.find({"big", "last"}, inum);
  ASSERT_TRUE(n);
  EXPECT_EQ(inum, target);
  EXPECT_TRUE(o.find({"big", "n4199"}, inum));
  EXPECT_EQ(inum, other);
}

TEST(get_inode, a_damaged_directory_on_the_path_is_refused) {
  fake_disk_scope fake;
  tree t;
  fx_bytes img = fx_build(t.f);
  // The size is changed in the finished image. As -16 is a multiple of the entry size, its sign is
  // what makes it damaged.
  fx_set_size(t.f, img, t.usr, -16);
  opened o(img);
  uint32_t inum = ROOT_INODE;
  components c({"usr", "src"});
  inode_ptr found;
  // Called directly, not through find, because the status is what is checked: a damaged directory
  // gives a failure, while a missing name gives a plain null.
  const trapped_report r = seen(get_inode(o.m.vol, inum, o.root.get(), c.get(), found));
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.prefix, "get_inode");
  EXPECT_EQ(r.code, KX_DAMAGED_DIRECTORY);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
