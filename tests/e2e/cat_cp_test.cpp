// kxcat and kxcp end to end on built images: exact bytes (holes, double- and triple-indirect
// zones, zones of two blocks, sub-partitions), every message and exit status, holes and
// unreachable sizes, and failed writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/e2e/cat_cp_support.h"

namespace {

using namespace cat_cp_test;

// Builds small Minix file systems in memory, writes them to image files and runs kxcat and kxcp on
// them, comparing exit status, standard error and every output byte with what the test computes
// itself. Most tests share one sample image, made on first use from the contents held by files(),
// and reach it through the environment that on_fd0 returns. Tests that need damage, another
// version or a partitioned disk build an image of their own and pass its path in KXFD0 or KXHD0.
// Results then go through expect_ok or expect_fail, or are checked field by field where output
// goes to a file.
constexpr size_t kib = 1024;

// These four texts are compared with the whole of standard error, so the line end and every space
// count.
const std::string cat_usage = "kxcat [-a] <[drive][:path]>\n";
const std::string cp_usage = "kxcp [-a] <[drive][:path]> <path>\n";
const std::string improper = "name2parms: Improper Minix device name format\n";
const std::string not_absolute = "You must supply a fully qualified Minix filename\n";

// Unlike byte_pattern, this never yields a zero byte: a value divisible by 11 becomes a line end
// and any other gets its lowest bit set, so 22 and 0 give '\n', while 12 gives 13. Blocks made of
// it therefore cannot look like holes, and a hole read as data or data read as a hole shows up.
// The same `n` and `seed` give the same bytes, which lets a test call it again for the expected
// value.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const unsigned v = (x >> 16) & 0xff;
    s[i] = static_cast<char>(v % 11 == 0 ? '\n' : (v | 1));
  }
  return s;
}

// The contents of the sample floppy, by path.
struct sample_files {
  std::string rc = "#!/bin/sh\necho hello\n";
  std::string notes = "a\nb\n";
  std::string crlf = "dos\r\nline\r\n";
  std::string big = pattern(300 * kib + 5, 1);  // reaches the double-indirect zone on V2
  std::string sparse;
  std::string triple;
  std::string deep = "at the bottom\n";
  sample_files() {
    // The first gap runs from byte 1500 to 4572 and covers blocks 2 and 3 whole, with data sharing
    // the blocks at either side. The second runs from 6620 to 313820, so "tail" lies in block 306,
    // past the 7 + 256 = 263 zones that the direct and single-indirect zones of V2 reach.
    sparse = pattern(1500, 2) + std::string(3 * kib, '\0') + pattern(2 * kib, 3) + std::string(300 * kib, '\0') +
             "tail\n";
    // 7 + 256 + 65536 = 65799 zones exhaust everything below the triple-indirect zone, so the data
    // begins 10 bytes into the first block that only the triple-indirect zone reaches.
    triple = std::string((7 + 256 + 65536) * kib + 10, '\0') + pattern(5000, 4);
  }
};

// Built on first call, after the constants of this file, and kept for the whole process, because
// one of its strings is over 64 MiB long. Callers share it by const reference.
const sample_files& files() {
  static sample_files f;
  return f;
}

// Returns the editable model rather than an image, so a test can add a node or damage the built
// bytes of its own copy while the shared sample stays as it was.
fx_fs sample_fs() {
  const sample_files& s = files();
  fx_fs f = fx_new_fs(2, 1440, 128);
  // The order of creation matters: the root is inode 1, so etc becomes 2 and usr 3, and
  // damaged_directories_and_files patches inode 3 by number. A directory inserted before usr would
  // make that test damage something else.
  const uint16_t etc = fx_mkdir(f, 1, "etc");
  const uint16_t usr = fx_mkdir(f, 1, "usr");
  fx_mkdir(f, usr, "src");
  const uint16_t dev = fx_mkdir(f, 1, "dev");
  fx_file(f, etc, "rc", s.rc, 0100755);
  fx_file(f, usr, "notes", s.notes);
  fx_file(f, 1, "crlf", s.crlf);
  fx_file(f, 1, "empty", "");
  fx_file(f, 1, "big", s.big);
  fx_sparse_file(f, 1, "sparse", s.sparse);
  // The contents come to 67,383,186 bytes, far more than the 1440-block floppy holds; the file
  // fits only because its zero zones are left as holes.
  fx_sparse_file(f, 1, "triple", s.triple);
  // The name fills all 14 bytes of a directory entry, leaving no room for a terminating zero, so a
  // lookup that expects one would miss it.
  fx_file(f, 1, "exactly14chars", "fourteen\n");
  fx_file(f, 1, "with space", "spaced\n");
  fx_node tty;
  tty.mode = 020666;
  tty.raw_zones = true;
  // A character device whose first zone slot holds 4 * 256 + 1 = 1025, not a data zone. The tools
  // must refuse it by its mode before they follow that number.
  tty.zones[0] = (4 << 8) | 1;
  fx_link(f, dev, "tty", fx_new_node(f, tty));
  fx_node fd0;
  fd0.mode = 060666;
  fd0.raw_zones = true;
  fx_link(f, dev, "fd0", fx_new_node(f, fd0));
  uint16_t d = fx_mkdir(f, 1, "deep");
  for (int i = 0; i < 20; ++i) d = fx_mkdir(f, d, "d" + std::to_string(i));
  fx_file(f, d, "leaf", s.deep);
  return f;
}

// The static local runs the build once and keeps only the path, so all callers read the same file
// and none may write to it. A test that wants a changed image starts from sample_fs() instead.
const std::string& sample_image() {
  static const std::string path = [] {
    fx_fs f = sample_fs();
    return write_image(fx_build(f), "sample.img");
  }();
  return path;
}

// KXFD0 is set last and replaces any value in `more`. KXCWD is marked unset unless the caller
// gives one, so a test that says nothing about the current path really runs without one.
tool_env on_fd0(tool_env more = {}) {
  more["KXFD0"] = sample_image();
  if (!more.count("KXCWD")) more["KXCWD"] = tool_unset;
  return more;
}

tool_result cat(const std::vector<std::string>& args, const tool_env& env = on_fd0()) {
  return run_tool("kxcat", args, env, "", 120);
}

tool_result cp(const std::vector<std::string>& args, const tool_env& env = on_fd0()) {
  return run_tool("kxcp", args, env, "", 120);
}

// kxcp into a fresh file; the file's bytes, or "<none>" when it was not created.
struct copy_result {
  tool_result run;
  std::string bytes;
};
copy_result copy(const std::vector<std::string>& minix_args, const tool_env& env = on_fd0()) {
  const std::string target = fx_temp_dir() + "/out.dos";
  std::vector<std::string> args = minix_args;
  args.push_back(target);
  copy_result r{cp(args, env), ""};
  r.bytes = exists(target) ? read_text(target) : "<none>";
  return r;
}

// Output is compared with == inside EXPECT_TRUE, so a mismatch reports two sizes instead of
// printing megabytes of binary data. Any text on standard error fails the check even when the
// status is 0.
void expect_ok(const tool_result& r, const std::string& out) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == out) << "output of " << r.out.size() << " bytes instead of " << out.size();
}

// Requires empty standard output too, so it suits only failures that come before the first byte is
// written.
void expect_fail(const tool_result& r, int status, const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- exact bytes

TEST(kxcat, prints_exact_bytes_with_and_without_translation) {
  const sample_files& s = files();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/rc", s.rc},          {"/usr/notes", s.notes},      {"/crlf", s.crlf},
      {"/empty", ""},             {"/big", s.big},              {"/sparse", s.sparse},
      {"/exactly14chars", "fourteen\n"}, {"/with space", "spaced\n"},
  };
  for (const auto& [path, data] : cases) {
    SCOPED_TRACE(path);
    expect_ok(cat({"fd0:" + path}), data);
    // Translation puts a CR before each LF without looking at what precedes it, so "dos\r\n" in
    // /crlf is expected as "dos\r\r\n". kxcat adds no end mark, unlike kxcp.
    expect_ok(cat({"-a", "fd0:" + path}), translated(data));
  }
}

TEST(kxcp, copies_exact_bytes_and_ends_a_translated_file_with_the_mark) {
  const sample_files& s = files();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/rc", s.rc}, {"/usr/notes", s.notes}, {"/crlf", s.crlf}, {"/big", s.big}, {"/sparse", s.sparse},
  };
  for (const auto& [path, data] : cases) {
    SCOPED_TRACE(path);
    copy_result plain = copy({"fd0:" + path});
    EXPECT_EQ(plain.run.status, 0) << plain.run.err;
    EXPECT_EQ(plain.run.out + plain.run.err, "");
    EXPECT_TRUE(plain.bytes == data);
    copy_result text = copy({"-a", "fd0:" + path});
    EXPECT_EQ(text.run.status, 0);
    EXPECT_TRUE(text.bytes == translated(data) + '\x1a');
  }
  // a LF b LF, and an empty file with -a (no mark).
  EXPECT_EQ(copy({"-a", "fd0:/usr/notes"}).bytes, "a\r\nb\r\n\x1a");
  EXPECT_EQ(copy({"-a", "fd0:/empty"}).bytes, "");
  EXPECT_EQ(copy({"fd0:/empty"}).bytes, "");
}

TEST(kxcat, a_file_reaching_the_triple_indirect_zone) {
  const std::string& data = files().triple;
  expect_ok(cat({"fd0:/triple"}), data);
  copy_result c = copy({"-a", "fd0:/triple"});
  EXPECT_EQ(c.run.status, 0) << c.run.err;
  EXPECT_TRUE(c.bytes == translated(data) + '\x1a');
}

TEST(kxcat, zones_of_two_blocks_and_v1_double_indirect_zones) {
  for (int version : {1, 2}) {
    for (int log : {0, 1}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(log));
      fx_fs f = fx_new_fs(version, 1440, 64, log);
      // With one-block zones the sizes pass the single-indirect zone: 601 zones against 7 + 512 on
      // V1, where zone numbers take 2 bytes, and 401 against 7 + 256 on V2, where they take 4.
      const std::string big = pattern(version == 1 ? 600 * kib + 3 : 400 * kib + 3, 9);
      // "x" is the first byte of block 10 and "y" the second byte of block 15. With two-block
      // zones these are zones 5 and 7, leaving zone 6 a whole hole between them, while the blocks
      // next to the letters are zeros inside stored zones.
      const std::string holes = std::string(10 * kib, '\0') + "x" + std::string(5 * kib, '\0') + "y\n";
      fx_file(f, 1, "big", big);
      fx_sparse_file(f, 1, "holes", holes);
      // 2049 bytes end one byte into a new two-block zone, or into the third block when zones are
      // one block.
      fx_file(f, 1, "odd", pattern(2049, 10));
      const std::string img = write_image(fx_build(f));
      const tool_env env = {{"KXFD0", img}, {"KXCWD", "fd0:/"}};
      expect_ok(cat({"big"}, env), big);
      expect_ok(cat({"holes"}, env), holes);
      expect_ok(cat({"-a", "odd"}, env), translated(pattern(2049, 10)));
      EXPECT_TRUE(copy({"-a", "holes"}, env).bytes == translated(holes) + '\x1a');
    }
  }
}

TEST(kxcat, files_of_sub_partitions_and_primaries) {
  // A Minix primary at sector 63 with two sub-partitions (V2, then V1), and a second primary
  // holding a V1 file system directly.
  fx_fs a = fx_new_fs(2, 1000);
  fx_file(a, 1, "where", "hd1a\n");
  fx_fs b = fx_new_fs(1, 1000);
  fx_file(b, 1, "where", "hd1b\n");
  fx_fs c = fx_new_fs(1, 1000);
  const std::string big = pattern(520 * kib, 11);  // a V1 file past 7 + 512 zones
  fx_file(c, 1, "big", big);
  fx_bytes disk = fx_new_disk(20000, {{0x81, 63, 5000}, {0x81, 6000, 4000}});
  // The sub-partition table sits in the primary's first sector, 63, so the first sub-partition can
  // start at 64. Starts are counted from the beginning of the disk, as fx_place counts them, and
  // 2000 sectors hold exactly the 1000 blocks of each file system.
  fx_set_subparts(disk, 63, {{0x81, 64, 2000}, {0x81, 2064, 2000}});
  fx_place(disk, 64, fx_build(a));
  fx_place(disk, 2064, fx_build(b));
  fx_place(disk, 6000, fx_build(c));
  const std::string img = write_image(disk);
  const tool_env env = {{"KXHD0", img}, {"KXCWD", tool_unset}};
  expect_ok(cat({"hd1a:/where"}, env), "hd1a\n");
  expect_ok(cat({"hd1b:/where"}, env), "hd1b\n");
  expect_ok(cat({"hd2:/big"}, env), big);
  expect_fail(cat({"hd1c:/where"}, env), 1, "name2parms: No such partition\n");
  expect_fail(cat({"hd3:/where"}, env), 1, "init_fs: Disk does not contain a minix file system\n");
}

// ---------------------------------------------------------------- the location

TEST(kxcat, relative_paths_are_taken_against_kxcwd) {
  const sample_files& s = files();
  expect_ok(cat({"notes"}, on_fd0({{"KXCWD", "fd0:/usr"}})), s.notes);
  expect_ok(cat({"notes"}, on_fd0({{"KXCWD", "fd0:/usr/"}})), s.notes);
  expect_ok(cat({"src/../notes"}, on_fd0({{"KXCWD", "fd0:/usr"}})), s.notes);
  expect_ok(cat({"etc/rc"}, on_fd0({{"KXCWD", "fd0:"}})), s.rc);
  expect_ok(cat({"/etc/rc"}, on_fd0({{"KXCWD", "fd0:/usr"}})), s.rc);
  // Another device in the argument: still relative to the current path.
  expect_ok(cat({"fd0:notes"}, on_fd0({{"KXCWD", "hd1:/usr"}})), s.notes);
  EXPECT_EQ(copy({"fd0:notes"}, on_fd0({{"KXCWD", "hd1:/usr"}})).bytes, s.notes);
  // KXCWD without a device names fd0.
  expect_ok(cat({"rc"}, on_fd0({{"KXCWD", "/etc"}})), s.rc);
  // No KXCWD: a path without a device has no device.
  expect_fail(cat({"/etc/rc"}), 1, improper);
  // With no current path, a relative path on a named device starts at the root.
  expect_ok(cat({"fd0:etc/rc"}), s.rc);
  expect_ok(cat({"fd0:/usr//notes"}), s.notes);
  // A "/" after a file: no such file.
  expect_fail(cat({"fd0:/usr//notes/"}), 1, "Cannot locate Minix file '/usr//notes/'\n");
  expect_fail(cat({"notes/"}, on_fd0({{"KXCWD", "fd0:/usr"}})), 1, "Cannot locate Minix file '/usr/notes/'\n");
}

TEST(kxcat, a_relative_current_path_is_refused_with_status_2) {
  // "fd0:usr" has a path that does not begin at the root, whereas "fd0:" has none and counts as
  // the root in the test above.
  expect_fail(cat({"notes"}, on_fd0({{"KXCWD", "fd0:usr"}})), 2, not_absolute);
  copy_result c = copy({"notes"}, on_fd0({{"KXCWD", "fd0:usr"}}));
  EXPECT_EQ(c.run.status, 2);
  EXPECT_EQ(c.run.err, not_absolute);
  EXPECT_EQ(c.bytes, "<none>");
}

// ---------------------------------------------------------------- messages

TEST(kxcat, help) {
  const std::string help =
      "kx: tools for reading Minix file systems\n"
      "Copyright (c) the kx contributors\n"
      "Version 1.01 (January, 1998)\n"
      "Usage:   kxcat  [-a] [devname:]minixpath \n"
      "'-a' translates LF to CRLF, binary otherwise\n"
      "'devname' is according to Minix convention, e.g. hda3\n"
      "'minixpath' is a fully qualified Minix filename\n";
  // Two characters are enough to recognise the option, and whatever follows is ignored, even a
  // file that could be printed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-?"}, {"-?x", "more"}, {"-?", "fd0:/etc/rc"}}) {
    expect_ok(cat(args), help);
  }
}

TEST(kxcp, help) {
  const std::string help =
      "kx: tools for reading Minix file systems\n"
      "Copyright (c) the kx contributors\n"
      "Version 1.01 (January, 1998)\n"
      "Usage:   kxcp  [-a] [devname:]minixpath dosfn\n"
      "'-a' translates LF to CRLF, binary otherwise\n"
      "'devname' is according to Minix convention, e.g. hda3\n"
      "'minixpath' is a fully qualified Minix filename\n"
      "'dosfn' is standard DOS filename\n";
  expect_ok(cp({"-?"}), help);
  expect_ok(cp({"-??", "a", "b"}), help);
}

TEST(kxcat, usage_errors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-x"}, {"-x", "fd0:/etc/rc"}, {""}, {"fd0:"}, {"-a"}, {"-a", "-a", "fd0:/etc/rc"},
      {"-a", "-b"}, {"-"},
  };
  // A second file is no usage error: both are written (cat_files_test.cpp).
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_fail(cat(args), 1, cat_usage);
  }
  // Only the first two characters of the option are compared.
  expect_ok(cat({"-abc", "fd0:/usr/notes"}), "a\r\nb\r\n");
}

TEST(kxcp, usage_errors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"fd0:/etc/rc"}, {"fd0:/etc/rc", "a", "b"}, {"-x", "fd0:/etc/rc", "a"}, {"", "a"}, {"fd0:", "a"},
      {"-a", "fd0:/etc/rc"}, {"-a", "-a", "fd0:/etc/rc", "a"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_fail(cp(args), 1, cp_usage);
  }
}

TEST(kxcat, files_that_are_missing_or_not_regular) {
  expect_fail(cat({"fd0:/etc/nothing"}), 1, "Cannot locate Minix file '/etc/nothing'\n");
  expect_fail(cat({"nothing"}, on_fd0({{"KXCWD", "fd0:/usr"}})), 1, "Cannot locate Minix file '/usr/nothing'\n");
  expect_fail(cat({"fd0:/etc/rc/x"}), 1, "Cannot locate Minix file '/etc/rc/x'\n");
  expect_fail(cat({"fd0:/ETC/rc"}), 1, "Cannot locate Minix file '/ETC/rc'\n");
  // Messages quote the path as given, so "/etc/.." is not shortened to "/". A slash after a
  // directory still finds the directory, while one after a regular file is a failed lookup.
  for (const std::string path : {"/", "//", "/usr", "/usr/src/", "/dev/tty", "/dev/fd0", "/etc/.."}) {
    expect_fail(cat({"fd0:" + path}), 1, "Minix file '" + path + "' is not a regular file\n");
  }
  expect_fail(cat({".."}, on_fd0({{"KXCWD", "fd0:/usr"}})), 1, "Minix file '/usr/..' is not a regular file\n");
  // A 16-character name matches the entry of its first 14.
  expect_ok(cat({"fd0:/exactly14charsXY"}), "fourteen\n");
}

TEST(kxcp, failures_leave_an_existing_dos_file_untouched_and_create_none) {
  const std::string dir = fx_temp_dir();
  const std::string existing = dir + "/keep.txt";
  const std::string fresh = dir + "/fresh.txt";
  const std::string before = "precious contents\n";
  // The slash makes this 4096 characters, one more than a path may have.
  const std::string long_path = "fd0:/" + std::string(4095, 'a');
  struct failure {
    std::vector<std::string> minix;
    tool_env env;
    int status;
    std::string err;
  };
  const std::vector<failure> cases = {
      {{"fd0:/etc/nothing"}, on_fd0(), 1, "Cannot locate Minix file '/etc/nothing'\n"},
      {{"fd0:/usr"}, on_fd0(), 1, "Minix file '/usr' is not a regular file\n"},
      {{"fd0:/"}, on_fd0(), 1, "Minix file '/' is not a regular file\n"},
      {{"/etc/rc"}, on_fd0(), 1, improper},
      {{"notes"}, on_fd0({{"KXCWD", "fd0:usr"}}), 2, not_absolute},
      {{"fd1:/etc/rc"}, on_fd0(), 1, "init_fs:getfstype: Disk not ready\n"},
      {{long_path}, on_fd0(), 1, "kxcp: Minix path is longer than 4095 characters\n"},
      {{"fd0:/etc/rc/"}, on_fd0(), 1, "Cannot locate Minix file '/etc/rc/'\n"},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.minix));
    // Written afresh for each case, so a case that spoils the file cannot make the next one fail.
    fx_write_text(existing, before);
    std::vector<std::string> args = c.minix;
    args.push_back(existing);
    expect_fail(cp(args, c.env), c.status, c.err);
    EXPECT_EQ(read_text(existing), before);
    args.back() = fresh;
    expect_fail(cp(args, c.env), c.status, c.err);
    EXPECT_FALSE(exists(fresh));
  }
  // A success empties and rewrites it.
  fx_write_text(existing, std::string(5000, 'z'));
  expect_ok(cp({"fd0:/usr/notes", existing}), "");
  EXPECT_EQ(read_text(existing), files().notes);
}

TEST(kxcp, a_dos_file_that_cannot_be_opened) {
  const std::string name = fx_temp_dir() + "/no/such/dir/x.txt";
  expect_fail(cp({"fd0:/etc/rc", name}), 1, "Cannot open DOS file '" + name + "' due to\nNo such file or directory\n");
  const std::string dir = fx_temp_dir();
  expect_fail(cp({"fd0:/etc/rc", dir}), 1, "Cannot open DOS file '" + dir + "' due to\nIs a directory\n");
}

TEST(kxcat, devices_and_file_systems_that_are_refused) {
  expect_fail(cat({"xx1:/etc/rc"}), 1, improper);
  expect_fail(cat({"FD0:/etc/rc"}), 1, improper);
  expect_fail(cat({"hd0:/etc/rc"}), 1, "name2parms: Access to whole disk devices is not supported\n");
  expect_fail(cat({"fd1:/etc/rc"}), 1, "init_fs:getfstype: Disk not ready\n");
  const std::string blank = write_image(fx_bytes(1440 * kib, 0));
  expect_fail(cat({"fd0:/etc/rc"}, {{"KXFD0", blank}}), 1, "init_fs: Disk does not contain a minix file system\n");
  // A superblock with the magic but no inodes: the tool's own check.
  fx_fs f = sample_fs();
  fx_bytes img = fx_build(f);
  // The superblock starts at byte 1024 and its first 16-bit field is the number of inodes. The
  // magic stays intact, so the image passes init_fs and is stopped by the check whose message
  // carries the tool's name.
  fx_put16(img, 1024, 0);
  const std::string bad = write_image(img);
  expect_fail(cat({"fd0:/etc/rc"}, {{"KXFD0", bad}}), 1, "kxcat: Disk does not contain a minix file system\n");
  expect_fail(cp({"fd0:/etc/rc", fx_temp_dir() + "/x"}, {{"KXFD0", bad}}), 1,
              "kxcp: Disk does not contain a minix file system\n");
}

TEST(kxcat, damaged_directories_and_files) {
  fx_fs f = sample_fs();
  const uint16_t neg = fx_file(f, 1, "negative", "abc");
  // Build first, damage afterwards: fx_set_size patches the finished bytes, and the last check
  // shows that files elsewhere on the same image remain readable.
  fx_bytes img = fx_build(f);
  fx_set_size(f, img, neg, -3);
  // /usr (inode 3) with an impossible size.
  fx_set_size(f, img, 3, 64 * 1024 * 1024);
  const tool_env env = {{"KXFD0", write_image(img)}};
  expect_fail(cat({"fd0:/usr/notes"}, env), 1, "get_inode: Directory is damaged: impossible size\n");
  tool_result r = cat({"fd0:/negative"}, env);
  expect_fail(r, 1, "kxcat: /negative: File is damaged: its size is negative\n");
  expect_ok(cat({"fd0:/etc/rc"}, env), files().rc);
}

TEST(kxcp, a_v1_file_beyond_the_reach_of_its_zones_leaves_no_dos_file) {
  fx_fs f = fx_new_fs(1);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  // 262,663 zones, or 268,966,912 bytes; the 100 bytes added still fit the 32-bit size field.
  const long long reach = (7 + 512 + 512 * 512) * static_cast<long long>(kib);
  node.size = static_cast<int32_t>(reach + 100);
  node.zones[0] = 300;
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "huge", ino);
  fx_bytes img = fx_build(f);
  // Gives zone 300 real data, so the start of the file is readable and kxcp must still leave
  // nothing behind.
  std::memcpy(img.data() + 300 * kib, "start\n", 6);
  const tool_env env = {{"KXFD0", write_image(img)}, {"KXCWD", "fd0:/"}};
  const std::string target = fx_temp_dir() + "/huge.dos";
  tool_result r = cp({"huge", target}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /huge: File is damaged: its size exceeds what its zones can reach\n"
                   "Nothing was written to DOS file '" + target + "'\n");
  EXPECT_FALSE(exists(target));
  // An empty directory rules out a partial copy under another name as well.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(target).parent_path()));
  r = run_to_file("kxcat", {"-a", "huge"}, env, "/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcat: /huge: File is damaged: its size exceeds what its zones can reach\n");
}

// ---------------------------------------------------------------- limits

TEST(kxcat, limits_of_devices_paths_and_components) {
  const sample_files& s = files();
  expect_fail(cat({"abcdefghij:/etc/rc"}), 1, improper);
  expect_fail(cat({"/etc/rc"}, on_fd0({{"KXCWD", "abcdefghij:/"}})), 1, improper);
  // A device of the current location that the argument replaces does not matter.
  expect_ok(cat({"fd0:/etc/rc"}, on_fd0({{"KXCWD", "abcdefghij:/"}})), s.rc);

  // 4,095 characters are a path; 4,096 are too many, in the argument or once combined.
  const std::string too_long = "kxcat: Minix path is longer than 4095 characters\n";
  const std::string p4095 = "/" + std::string(4094, 'x');
  expect_fail(cat({"fd0:" + p4095}), 1, "Cannot locate Minix file '" + p4095 + "'\n");
  expect_fail(cat({"fd0:/" + std::string(4095, 'x')}), 1, too_long);
  // 2001 characters of current path, a slash and 2094 more make 4096; the next call, one shorter,
  // makes exactly 4095 and gets as far as the lookup.
  expect_fail(cat({std::string(2094, 'y')}, on_fd0({{"KXCWD", "fd0:/" + std::string(2000, 'x')}})), 1, too_long);
  expect_fail(cat({std::string(2093, 'y')}, on_fd0({{"KXCWD", "fd0:/" + std::string(2000, 'x')}})), 1,
              "Cannot locate Minix file '/" + std::string(2000, 'x') + "/" + std::string(2093, 'y') + "'\n");
  // Past what a location holds (a device, a colon and a path).
  expect_fail(cat({"fd0:/" + std::string(8000, 'x')}), 1, too_long);
  // A long current path that an absolute argument replaces does not matter.
  expect_ok(cat({"fd0:/etc/rc"}, on_fd0({{"KXCWD", "fd0:/" + std::string(5000, 'x')}})), s.rc);

  // Every component that fits is looked up.
  std::string dots;
  while (dots.size() + 2 + 7 <= 4095) dots += "/.";
  expect_ok(cat({"fd0:" + dots + "/etc/rc"}), s.rc);
  std::string deep = "fd0:/deep";
  for (int i = 0; i < 20; ++i) deep += "/d" + std::to_string(i);
  expect_ok(cat({deep + "/leaf"}), s.deep);
  EXPECT_EQ(copy({"fd0:" + dots + "/etc/rc"}).bytes, s.rc);
}

// ---------------------------------------------------------------- failed writes

TEST(kxcat, a_full_standard_output_gives_status_1) {
  for (const std::string path : {"/etc/rc", "/big", "/empty"}) {
    SCOPED_TRACE(path);
    // Opening /dev/full succeeds and only writing fails, so the tool has to notice the error
    // whether the file has 21 bytes or over 300 KiB.
    tool_result r = run_to_file("kxcat", {"fd0:" + path}, on_fd0(), "/dev/full");
    if (path == "/empty") {
      EXPECT_EQ(r.status, 0);  // nothing to write, nothing fails
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write standard output due to\nNo space left on device\n");
    r = run_to_file("kxcat", {"-a", "fd0:" + path}, on_fd0(), "/dev/full");
    EXPECT_EQ(r.status, 1);
  }
  tool_result ok = run_to_file("kxcat", {"fd0:/big"}, on_fd0(), "/dev/null");
  EXPECT_EQ(ok.status, 0);
}

// Every kind of standard output: a regular file, a pipe, /dev/null, a full device and a pipe
// that nobody reads, which ends the tool by SIGPIPE (status 128 + 13) and says nothing.
TEST(kxcat, every_kind_of_standard_output) {
  const sample_files& s = files();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/rc", s.rc}, {"/big", s.big}, {"/sparse", s.sparse}, {"/triple", s.triple}, {"/empty", ""}};
  for (const auto& [path, data] : cases) {
    SCOPED_TRACE(path);
    const std::string file = fx_temp_dir() + "/out";
    // start_tool opens the output without creating it, so the file must exist before the run.
    fx_write_text(file, "");
    const tool_result to_file = run_to_file("kxcat", {"fd0:" + path}, on_fd0(), file);
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(read_text(file) == data);
    expect_ok(cat({"fd0:" + path}), data);  // through a pipe
    const tool_result to_null = run_to_file("kxcat", {"fd0:" + path}, on_fd0(), "/dev/null");
    EXPECT_EQ(to_null.status, 0);
    EXPECT_EQ(to_null.err, "");
    const tool_result to_full = run_to_file("kxcat", {"fd0:" + path}, on_fd0(), "/dev/full");
    EXPECT_EQ(to_full.status, data.empty() ? 0 : 1);
    EXPECT_EQ(to_full.err, data.empty() ? "" : "Cannot write standard output due to\nNo space left on device\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the read end closed, any write to the pipe raises SIGPIPE. The write end must stay open
    // until the run is over, because the child inherits it and opens it again through /dev/fd.
    close(p[0]);
    const tool_result to_closed = run_to_file("kxcat", {"fd0:" + path}, on_fd0(), "/dev/fd/" + std::to_string(p[1]));
    close(p[1]);
    // start_tool restores the default action of SIGPIPE, so the first write kills the tool and
    // wait_tool reports 128 + 13 = 141. An empty file writes nothing and ends normally.
    EXPECT_EQ(to_closed.status, data.empty() ? 0 : 128 + SIGPIPE);
    EXPECT_EQ(to_closed.err, "");
  }
}

TEST(kxcp, a_full_disk_gives_status_1) {
  for (const std::string path : {"/etc/rc", "/big"}) {
    for (const std::string opt : {"", "-a"}) {
      SCOPED_TRACE(path + opt);
      std::vector<std::string> args;
      // An empty string would count as an argument of its own and end in a usage error, so no
      // option means no element.
      if (!opt.empty()) args.push_back(opt);
      args.push_back("fd0:" + path);
      args.push_back("/dev/full");
      expect_fail(cp(args), 1, "Cannot write DOS file '/dev/full' due to\nNo space left on device\n");
    }
  }
  // Only the end-of-file mark fails: an empty file with -a writes nothing at all.
  expect_ok(cp({"-a", "fd0:/empty", "/dev/full"}), "");
}

}  // namespace
