// One reading of each on-disk field in every tool: inode counts of V1 and V2 above 32,767,
// inode times at and above 2^31 (unsigned, to 2106, as the Linux driver writes them); and the
// trailing "/" and the root, which must be directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/e2e/ls_support.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using ls_test::date_text;
using ls_test::long_line;

std::string image_of(fx_fs& fs) {
  const std::string p = fx_temp_dir() + "/fs.img";
  fx_write_file(p, fx_build(fs));
  return p;
}

tool_env on(const std::string& image) { return {{"KXFD0", image}, {"KXCWD", tool_unset}}; }

// ---------------------------------------------------------------- inode counts

// A file system of `count` inodes (their bitmap of as many blocks as they need) whose last
// inode is a file: kxsuper shows the count, kxls and kxcat reach the inode.
TEST(readings, inode_counts_above_32767) {
  for (int version : {1, 2}) {
    for (uint32_t count : {32767u, 32768u, 40000u, 65535u}) {
      SCOPED_TRACE("V" + std::to_string(version) + ", " + std::to_string(count) + " inodes");
      const uint32_t inode_blocks = count * (version == 1 ? 32 : 64) / 1024 + 1;
      fx_fs fs = fx_new_fs(version, inode_blocks + 64, count);
      fs.imap_blocks = static_cast<int16_t>((count + 1 + 8191) / 8192);
      fx_node file;
      file.data = "the last inode\n";
      fx_link(fs, 1, "last", fx_place_node(fs, count, file));
      const std::string image = image_of(fs);
      const tool_result super = run_tool("kxsuper", {"fd0:"}, on(image));
      EXPECT_EQ(super.status, 0) << super.err;
      EXPECT_NE(super.out.find("s_ninodes        = " + std::to_string(count) + "\t Usable number"), std::string::npos)
          << super.out;
      EXPECT_NE(super.out.find("s_imap_blocks    = " + std::to_string(fs.imap_blocks) + "\t"), std::string::npos);
      const tool_result ls = run_tool("kxls", {"-i", "fd0:/"}, on(image));
      char line[32];
      std::snprintf(line, sizeof line, "%8u last\n", count);
      EXPECT_EQ(ls.out, line + std::string("\n"));
      EXPECT_EQ(run_tool("kxcat", {"fd0:/last"}, on(image)).out, "the last inode\n");
    }
  }
}

// The other 16-bit counts of V1 and V2 superblocks, at and past 32,767.
TEST(readings, superblock_counts_are_unsigned) {
  struct field_case {
    const char* name;
    size_t offset;
    uint16_t value;
  };
  const field_case cases[] = {
      {"s_imap_blocks", 4, 32767}, {"s_imap_blocks", 4, 32768}, {"s_zmap_blocks", 6, 40000},
      {"s_zmap_blocks", 6, 65535}, {"s_firstdatazone", 8, 32768}, {"s_firstdatazone", 8, 65535},
  };
  for (int version : {1, 2}) {
    for (const field_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value) + " V" + std::to_string(version));
      fx_fs fs = fx_new_fs(version);
      fx_bytes img = fx_build(fs);
      fx_put16(img, 1024 + c.offset, c.value);
      const std::string p = fx_temp_dir() + "/fs.img";
      fx_write_file(p, img);
      char line[64];
      std::snprintf(line, sizeof line, "%-16s = %u\t", c.name, static_cast<unsigned>(c.value));
      EXPECT_NE(run_tool("kxsuper", {"fd0:"}, on(p)).out.find(line), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------- times

constexpr uint32_t last_signed = 0x7FFFFFFF;  // 19 January 2038 03:14:07
constexpr uint32_t first_past = 0x80000000;   // one second later
constexpr uint32_t last = 0xFFFFFFFF;         // 7 February 2106 06:28:15

struct timed {
  const char* name;
  uint32_t atime, mtime, ctime;
};
// Each time once as each of the three: every order differs from the others and from the
// signed reading's.
const timed files[] = {
    {"a", last, first_past, last_signed},
    {"b", last_signed, last, first_past},
    {"c", first_past, last_signed, last},
};

std::string times_image(int version) {
  fx_fs fs = fx_new_fs(version);
  for (const timed& t : files) {
    const uint16_t ino = fx_file(fs, 1, t.name, t.name);
    fx_at(fs, ino).atime = t.atime;
    fx_at(fs, ino).mtime = t.mtime;
    fx_at(fs, ino).ctime = t.ctime;
  }
  return image_of(fs);
}

std::string line_of(const timed& t, uint32_t when) {
  return long_line("-rw-r--r--", 1, "0", "0", 1, date_text(static_cast<std::time_t>(when)), t.name);
}

TEST(readings, times_past_2038_in_the_listing_and_its_orders) {
  const timed &a = files[0], &b = files[1], &c = files[2];
  struct listing_case {
    std::vector<std::string> options;
    std::vector<const timed*> order;
    char shown;  // 'a', 'm' or 'c'
  };
  const listing_case v2[] = {
      {{"-l"}, {&a, &b, &c}, 'm'},  {{"-lt"}, {&c, &a, &b}, 'm'},  {{"-lu"}, {&a, &b, &c}, 'a'},
      {{"-ltu"}, {&b, &c, &a}, 'a'}, {{"-lc"}, {&a, &b, &c}, 'c'}, {{"-ltc"}, {&a, &b, &c}, 'c'},
      {{"-ltr"}, {&b, &a, &c}, 'm'},
  };
  const std::string image = times_image(2);
  for (const listing_case& l : v2) {
    SCOPED_TRACE(l.options[0]);
    std::vector<std::string> args = l.options;
    args.push_back("fd0:/");
    std::string want = "total 5\n";
    for (const timed* t : l.order) want += line_of(*t, l.shown == 'a' ? t->atime : l.shown == 'c' ? t->ctime : t->mtime);
    const tool_result r = run_tool("kxls", args, on(image));
    EXPECT_EQ(r.out, want + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // V1 keeps the modification time alone: all three show and sort by it.
  const std::string v1 = times_image(1);
  for (const std::string option : {"-lt", "-ltu", "-ltc"}) {
    const tool_result r = run_tool("kxls", {option, "fd0:/"}, on(v1));
    EXPECT_EQ(r.out, "total 5\n" + line_of(c, c.mtime) + line_of(a, a.mtime) + line_of(b, b.mtime) + "\n") << option;
  }
}

TEST(readings, kxcp_p_keeps_the_times_the_listing_shows) {
  for (int version : {1, 2}) {
    const std::string image = times_image(version);
    const std::string dir = fx_temp_dir();
    const tool_result r = run_tool("kxcp", {"-p", "fd0:/a", "fd0:/b", "fd0:/c", dir}, on(image));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const timed& t : files) {
      struct stat st {};
      ASSERT_EQ(stat((dir + "/" + t.name).c_str(), &st), 0) << t.name;
      EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), t.mtime) << t.name << " V" << version;
      EXPECT_EQ(static_cast<uint64_t>(st.st_atime), version == 1 ? t.mtime : t.atime) << t.name << " V" << version;
    }
  }
}

// ---------------------------------------------------------------- "/" and the root

// A "/" after the last component asks for a directory: after a file, or a link to one, each
// tool says the file is missing, in its own words; after a link to a directory it goes on
// through the link, under kxls -d too.
TEST(readings, a_final_slash_names_a_directory) {
  fx_fs fs = fx_new_fs(2);
  const uint16_t dir = fx_mkdir(fs, 1, "dir");
  fx_file(fs, dir, "file", "data\n");
  fx_file(fs, 1, "file", "top\n");
  fx_symlink(fs, 1, "to_dir", "dir");
  fx_symlink(fs, 1, "to_file", "file");
  fx_symlink(fs, 1, "to_dir_slash", "dir/");
  fx_symlink(fs, 1, "to_file_slash", "file/");
  const std::string image = image_of(fs);
  struct slash_case {
    std::string tool;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::string no_file = "Cannot locate Minix file '";
  const std::string no_dir = "Cannot locate Minix directory '";
  const std::string no_cwd = "No such Minix device or directory '";
  const slash_case cases[] = {
      {"kxcat", {"fd0:/file/"}, "", no_file + "/file/'\n", 1},
      {"kxcat", {"fd0:/file//"}, "", no_file + "/file//'\n", 1},
      {"kxcat", {"fd0:/to_file/"}, "", no_file + "/to_file/'\n", 1},
      {"kxcat", {"fd0:/to_file_slash"}, "", no_file + "/to_file_slash'\n", 1},
      {"kxcat", {"fd0:/to_dir/file"}, "data\n", "", 0},
      {"kxcat", {"fd0:/to_dir_slash/file"}, "data\n", "", 0},
      {"kxcat", {"fd0:/dir/"}, "", "Minix file '/dir/' is not a regular file\n", 1},
      {"kxcp", {"fd0:/file/", "@out"}, "", no_file + "/file/'\n", 1},
      {"kxcp", {"fd0:/to_file/", "@out"}, "", no_file + "/to_file/'\n", 1},
      {"kxls", {"fd0:/file/"}, "", no_dir + "/file/'\n", 1},
      {"kxls", {"fd0:/to_file/"}, "", no_dir + "/to_file/'\n", 1},
      {"kxls", {"-d", "fd0:/file/"}, "", no_dir + "/file/'\n", 1},
      {"kxls", {"-d", "fd0:/to_file/"}, "", no_dir + "/to_file/'\n", 1},
      {"kxls", {"-d", "fd0:/to_file_slash"}, "to_file_slash\n\n", "", 0},  // the link itself
      {"kxls", {"-d", "fd0:/to_dir"}, "to_dir\n\n", "", 0},
      {"kxls", {"-ld", "fd0:/to_dir"}, "total 1\n" + long_line("lrwxrwxrwx", 1, "0", "0", 3, date_text(0), "to_dir -> dir") + "\n", "", 0},
      {"kxls", {"-ld", "fd0:/to_dir/"}, "total 1\n" + long_line("drwxr-xr-x", 2, "0", "0", 48, date_text(0), "to_dir") + "\n", "", 0},
      {"kxls", {"fd0:/to_dir/"}, "file\n\n", "", 0},
      {"kxls", {"fd0:/to_dir_slash"}, "file\n\n", "", 0},
      {"kxcwd", {"fd0:/file/"}, "", no_cwd + "/file/'\n", 1},
      {"kxcwd", {"fd0:/to_file/"}, "", no_cwd + "/to_file/'\n", 1},
      {"kxcwd", {"fd0:/file"}, "", "Minix file '/file' is not a directory\n", 1},
      {"kxcwd", {"fd0:/to_dir/"}, "cd to fd0:/to_dir/\n", "", 0},
  };
  const std::string dir_out = fx_temp_dir();
  for (const slash_case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.back());
    std::vector<std::string> args = c.args;
    if (args.back() == "@out") args.back() = dir_out + "/out";
    const session_test::own_session s;
    const tool_result r = run_tool(c.tool, args, s.env(on(image)));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  struct stat st {};
  EXPECT_NE(stat((dir_out + "/out").c_str(), &st), 0) << "kxcp wrote a file it could not find";
}

// kxcwd stores a root only when it is a directory, however the root is named.
TEST(readings, kxcwd_checks_the_root) {
  fx_fs fs = fx_new_fs(2);
  fx_at(fs, 1).mode = 0100644;
  const std::string bad = image_of(fs);
  fx_fs good_fs = fx_new_fs(2);
  const std::string good = image_of(good_fs);
  for (const std::string arg : {"fd0:/", "fd0:", "fd0://", "/"}) {
    SCOPED_TRACE(arg);
    const session_test::own_session s;
    tool_env env = s.env(on(bad));
    env["KXCWD"] = "fd0:/";
    const tool_result r = run_tool("kxcwd", {arg}, env);
    const std::string shown = arg.substr(arg.find(':') == std::string::npos ? 0 : arg.find(':') + 1);
    EXPECT_EQ(r.err, "Minix file '" + (shown.empty() ? std::string("/") : shown) + "' is not a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    env["KXFD0"] = good;
    EXPECT_EQ(run_tool("kxcwd", {arg}, env).status, 0);
  }
}

}  // namespace
