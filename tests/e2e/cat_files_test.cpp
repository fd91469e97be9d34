// kxcat with several files: each written in turn, a failure reported and the rest still
// written, the status of the worst failure at the end, every file's bytes and messages
// exactly those of a run on that file alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cat_cp_support.h"

namespace {

using namespace cat_cp_test;

const std::string usage = "kxcat [-a] <[drive][:path]>\n";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 61 == 60 ? '\n' : 'a' + i % 26);
  return s;
}

const std::string big = pattern(300 * 1024 + 7);  // through the single- and double-indirect zones

// A floppy with good files, a file whose second zone lies beyond the disk, a file of
// negative size and a directory of impossible size.
const std::string& image() {
  static const std::string path = [] {
    fx_fs f = fx_new_fs(2, 1440, 64);
    const uint16_t etc = fx_mkdir(f, 1, "etc");
    fx_file(f, etc, "rc", "#!/bin/sh\necho rc\n");
    fx_file(f, etc, "group", "root:*:0:\n");
    const uint16_t usr = fx_mkdir(f, 1, "usr");
    fx_file(f, usr, "notes", "a\nb\n");
    fx_file(f, 1, "big", big);
    const uint16_t cut = fx_file(f, 1, "cut", std::string(1024, 'c') + std::string(1024, 'd'));
    const uint16_t neg = fx_file(f, 1, "negative", "abc");
    const uint16_t bad = fx_mkdir(f, 1, "bad");
    fx_file(f, bad, "inside", "x\n");
    fx_bytes img = fx_build(f);
    fx_set_zone(f, img, cut, 1, 60000);
    fx_set_size(f, img, neg, -3);
    fx_set_size(f, img, bad, 64 * 1024 * 1024);
    return write_image(img, "files.img");
  }();
  return path;
}

tool_env env(tool_env more = {}) {
  more["KXFD0"] = image();
  if (!more.count("KXCWD")) more["KXCWD"] = tool_unset;
  return more;
}

tool_result cat(const std::vector<std::string>& args, const tool_env& e = env()) {
  return run_tool("kxcat", args, e, "", 120);
}

TEST(kxcat_files, one_missing_among_several) {
  const tool_result r = cat({"fd0:/etc/rc", "fd0:/missing", "fd0:/usr/notes"});
  EXPECT_EQ(r.out, "#!/bin/sh\necho rc\na\nb\n");
  EXPECT_EQ(r.err, "Cannot locate Minix file '/missing'\n");
  EXPECT_EQ(r.status, 1);
}

TEST(kxcat_files, every_file_as_if_alone) {
  // Each list: the output is each file's run alone, one after the other, and so are the
  // messages; the status is the worst of theirs, 2 only when nothing worse happened.
  const tool_env relative = env({{"KXCWD", "fd0:etc"}});
  struct list_case {
    std::vector<std::string> files;
    tool_env e;
    int status;
  };
  const std::vector<list_case> cases = {
      {{"fd0:/etc/rc", "fd0:/etc/group"}, env(), 0},
      {{"fd0:/big", "fd0:/etc/rc", "fd0:/big"}, env(), 0},
      {{"fd0:/usr", "fd0:/etc/rc"}, env(), 1},                        // a directory
      {{"fd0:/cut", "fd0:/etc/rc"}, env(), 1},                        // a read beyond the disk halfway
      {{"fd0:/negative", "fd0:/etc/rc", "fd0:/bad/inside"}, env(), 1},  // damaged file and directory
      {{"fd1:/etc/rc", "hd1:/x", "fdx:/y", "fd0:/etc/group"}, env(), 1},  // drives and names refused
      {{"rc", "fd0:/etc/group"}, relative, 2},                        // a path that is not absolute
      {{"rc", "fd0:/missing", "group"}, relative, 1},
      {{"fd0:/" + std::string(300, 'x'), "fd0:/etc/rc"}, env(), 1},  // beyond the path limit
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    for (const bool translate : {false, true}) {
      std::string out, err;
      for (const std::string& file : c.files) {
        const tool_result alone = translate ? cat({"-a", file}, c.e) : cat({file}, c.e);
        out += alone.out;
        err += alone.err;
      }
      std::vector<std::string> args = c.files;
      if (translate) args.insert(args.begin(), "-a");
      const tool_result all = cat(args, c.e);
      EXPECT_TRUE(all.out == out) << all.out.size() << " bytes instead of " << out.size();
      EXPECT_EQ(all.err, err);
      EXPECT_EQ(all.status, c.status);
    }
  }
  // The figures the comparison rests on.
  const tool_result cut = cat({"fd0:/cut"});
  EXPECT_EQ(cut.out, std::string(1024, 'c'));
  EXPECT_EQ(cut.err, "minix_to_dos:readdisk: Trying to read beyond limits of disk\n");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cat({"rc"}, relative).status, 2);
}

TEST(kxcat_files, a_path_without_a_device_is_taken_on_the_device_named_last) {
  tool_result r = cat({"fd0:/etc/rc", "/usr/notes", "group"}, env({{"KXCWD", "hd1:/etc"}}));
  EXPECT_EQ(r.out, "#!/bin/sh\necho rc\na\nb\nroot:*:0:\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Before any device is named, the device of KXCWD, here none.
  r = cat({"/etc/rc", "fd0:/etc/group", "/usr/notes"});
  EXPECT_EQ(r.out, "root:*:0:\na\nb\n");
  EXPECT_EQ(r.err, "name2parms: Improper Minix device name format\n");
  EXPECT_EQ(r.status, 1);
}

TEST(kxcat_files, arguments_that_are_no_files_stop_the_run_before_anything_is_written) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"fd0:/etc/rc", ""}, {"fd0:/etc/rc", "fd0:"}, {"-a", "-a", "fd0:/etc/rc"}, {"-a", "fd0:/etc/rc", "fd0:"},
           {"-x", "fd0:/etc/rc", "fd0:/etc/group"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const tool_result r = cat(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.status, 1);
  }
  // After the first file, an argument beginning with "-" is a file like any other.
  const tool_result r = cat({"fd0:/etc/rc", "-a"});
  EXPECT_EQ(r.out, "#!/bin/sh\necho rc\n");
  EXPECT_EQ(r.err, "Cannot locate Minix file '/-a'\n");
  EXPECT_EQ(r.status, 1);
}

TEST(kxcat_files, each_file_reaches_the_output_before_the_next_ones_messages) {
  const std::string merged = fx_temp_dir() + "/merged";
  fx_write_text(merged, "");
  const tool_result r =
      run_to_file("kxcat", {"fd0:/etc/rc", "fd0:/missing", "fd0:/usr", "fd0:/etc/group"}, {{"KXFD0", image()}}, merged, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(merged),
            "#!/bin/sh\necho rc\n"
            "Cannot locate Minix file '/missing'\n"
            "Minix file '/usr' is not a regular file\n"
            "root:*:0:\n");
}

TEST(kxcat_files, a_full_output_ends_the_run_at_the_first_file) {
  const tool_result r = run_to_file("kxcat", {"fd0:/big", "fd0:/missing", "fd0:/big"}, {{"KXFD0", image()}}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write standard output due to\nNo space left on device\n");
}

}  // namespace
