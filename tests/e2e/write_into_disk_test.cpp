// Writing into Minix disks end to end: images made by mkfs.minix, changed by kxmkdir and
// kxcp, then checked by fsck.minix and read back by kxcat, kxls and grub-fstest; refusals
// (full disks, long names, containers, a locked image) leave the image as it was; a writer
// stopped at each of its writes is rolled back by the next one.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/fixture_bitmaps.h"
#include "tests/support/host_files.h"
#include "tests/support/run_tool.h"

namespace {

bool have(const std::string& program) { return access(program.c_str(), X_OK) == 0; }
const std::string mkfs = "/usr/sbin/mkfs.minix";
const std::string fsck = "/usr/sbin/fsck.minix";
const std::string grub_fstest = "/usr/bin/grub-fstest";

// A fresh image of `kib` KiB made by mkfs.minix with `options`.
std::string make_image(const std::vector<std::string>& options, int kib = 2048) {
  const std::string path = fx_temp_dir() + "/disk.img";
  fx_write_file(path, fx_bytes(static_cast<size_t>(kib) * 1024, 0));
  std::vector<std::string> args = options;
  args.push_back(path);
  const tool_result r = run_tool(mkfs, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

void expect_clean(const std::string& image) {
  if (!have(fsck)) {
    std::fprintf(stderr, "note: fsck.minix is missing: %s is not checked\n", image.c_str());
    return;
  }
  const tool_result r = run_tool(fsck, {"-f", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

tool_env on(const std::string& image) { return {{"KXFD0", image}}; }

struct variant {
  const char* name;
  std::vector<std::string> mkfs_options;
};
const variant variants[] = {
    {"v1_14", {"-1", "-n", "14"}}, {"v1_30", {"-1", "-n", "30"}}, {"v2_14", {"-2", "-n", "14"}},
    {"v2_30", {"-2", "-n", "30"}}, {"v3_60", {"-3"}},
};

class write_variants : public ::testing::TestWithParam<variant> {};

// Files reaching the double-indirect zones, replaced, translated, into directories made on
// the way: each image is clean and reads back the same bytes in kx and in GRUB.
TEST_P(write_variants, files_and_directories_read_back_and_fsck_clean) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image(GetParam().mkfs_options);
  const std::string dir = fx_temp_dir();
  const std::string big = random_bytes(700 * 1024 + 123, 1);
  const std::string small = random_bytes(5000, 2);
  fx_write_text(dir + "/big.bin", big);
  fx_write_text(dir + "/small.bin", small);
  fx_write_text(dir + "/dos.txt", "one\r\ntwo\r\nlone\r cr\r\n");
  const tool_env env = on(image);
  ASSERT_EQ(run_tool("kxmkdir", {"-p", "fd0:/usr/ast/src"}, env).status, 0);
  ASSERT_EQ(run_tool("kxmkdir", {"fd0:/tmp", "fd0:/usr/ast/bin"}, env).status, 0);
  tool_result r = run_tool("kxcp", {dir + "/big.bin", "fd0:/usr/ast/"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("kxcp", {dir + "/small.bin", "fd0:/tmp/renamed"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("kxcp", {"-a", dir + "/dos.txt", "fd0:/tmp/unix.txt"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // Replaced by a smaller file: the zones past its end are freed.
  r = run_tool("kxcp", {dir + "/small.bin", "fd0:/usr/ast/big.bin"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_tool("kxcp", {dir + "/big.bin", "fd0:/usr/ast/src/big.bin"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(image);

  EXPECT_EQ(run_tool("kxcat", {"fd0:/usr/ast/src/big.bin"}, env).out, big);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/usr/ast/big.bin"}, env).out, small);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/tmp/renamed"}, env).out, small);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/tmp/unix.txt"}, env).out, "one\ntwo\nlone\r cr\n");
  EXPECT_EQ(run_tool("kxls", {"fd0:/usr/ast"}, env).out, "big.bin\nbin\nsrc\n\n");
  if (have(grub_fstest)) {
    const std::string back = dir + "/grub.bin";
    r = run_tool(grub_fstest, {image, "cp", "/usr/ast/src/big.bin", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx_read_file(back), fx_bytes(big.begin(), big.end()));
  }
}

// Names of the file system's full length are kept whole; one character more is refused by
// name, with nothing written.
TEST_P(write_variants, a_name_longer_than_the_format_holds_is_refused_and_nothing_written) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image(GetParam().mkfs_options);
  const tool_env env = on(image);
  const tool_result super = run_tool("kxsuper", {"fd0"}, env);
  const size_t len = GetParam().mkfs_options.size() > 1 ? std::stoul(GetParam().mkfs_options[2]) : 60;
  const std::string fits(len, 'n');
  ASSERT_EQ(run_tool("kxmkdir", {"fd0:/" + fits}, env).status, 0);
  EXPECT_EQ(run_tool("kxls", {"fd0:/"}, env).out, fits + "\n\n");
  const fx_bytes before = fx_read_file(image);
  const tool_result r = run_tool("kxmkdir", {"fd0:/" + fits + "x"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File name too long for the Minix file system"), std::string::npos) << r.err;
  EXPECT_EQ(fx_read_file(image), before);
  expect_clean(image);
}

// Renames and moves keep the data where it lies; removals give every inode and zone back, so
// that the bitmaps end as mkfs.minix made them. A refused step leaves the image unchanged.
TEST_P(write_variants, moves_and_removals_keep_the_file_system_sound) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image(GetParam().mkfs_options);
  const fx_bytes fresh = fx_read_file(image);
  const std::string dir = fx_temp_dir();
  const std::string big = random_bytes(600 * 1024, 7);
  fx_write_text(dir + "/big.bin", big);
  fx_write_text(dir + "/small", "small\n");
  const tool_env env = on(image);
  const auto ok = [&](const std::string& tool, const std::vector<std::string>& args) {
    const tool_result r = run_tool(tool, args, env);
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  };
  const auto refused = [&](const std::string& tool, const std::vector<std::string>& args, const std::string& words) {
    const fx_bytes before = fx_read_file(image);
    const tool_result r = run_tool(tool, args, env);
    EXPECT_EQ(r.status, 1) << tool;
    EXPECT_NE(r.err.find(words), std::string::npos) << tool << ": " << r.err;
    EXPECT_EQ(fx_read_file(image), before) << tool;
  };
  ok("kxmkdir", {"-p", "fd0:/a/b/c"});
  ok("kxcp", {dir + "/big.bin", "fd0:/a/b/"});
  ok("kxcp", {dir + "/small", "fd0:/a/x"});
  ok("kxmv", {"fd0:/a/b", "fd0:/d"});
  ok("kxmv", {"fd0:/a/x", "/a/y"});
  ok("kxmv", {"fd0:/d/big.bin", "fd0:/"});
  refused("kxmv", {"fd0:/d", "fd0:/d/c"}, "A directory cannot be moved into itself");
  expect_clean(image);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/big.bin"}, env).out, big);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/a/y"}, env).out, "small\n");
  EXPECT_EQ(run_tool("kxls", {"fd0:/d"}, env).out, "c\n\n");
  EXPECT_EQ(run_tool("kxls", {"fd0:/d/c/.."}, env).out, "c\n\n");
  refused("kxrmdir", {"fd0:/d"}, "Directory not empty");
  refused("kxrm", {"fd0:/d"}, "Is a directory");
  refused("kxrm", {"fd0:/nothing"}, "No such file or directory");
  ok("kxrm", {"-f", "fd0:/nothing"});
  ok("kxrm", {"-r", "fd0:/d"});
  ok("kxrm", {"fd0:/a/y", "fd0:/big.bin"});
  ok("kxrmdir", {"fd0:/a"});
  expect_clean(image);
  EXPECT_EQ(run_tool("kxls", {"fd0:/"}, env).out, "\n");
  // The bitmaps: the blocks after the superblock, one of each on these small disks.
  const size_t maps = 2048, end = 4096;
  const fx_bytes now = fx_read_file(image);
  EXPECT_TRUE(std::equal(now.begin() + maps, now.begin() + end, fresh.begin() + maps));
}

INSTANTIATE_TEST_SUITE_P(mkfs, write_variants, ::testing::ValuesIn(variants),
                         [](const auto& p) { return std::string(p.param.name); });

// No free zone, no free inode: refused with the message, status 1 and the image unchanged.
TEST(write_refusals, a_full_disk_is_refused_with_the_image_unchanged) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image({"-2", "-i", "16"}, 200);
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/huge", random_bytes(300 * 1024, 3));
  const tool_env env = on(image);
  fx_bytes before = fx_read_file(image);
  tool_result r = run_tool("kxcp", {dir + "/huge", "fd0:/"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No space left on the Minix file system"), std::string::npos) << r.err;
  EXPECT_EQ(fx_read_file(image), before);

  int made = 0;
  for (; made < 40; ++made) {
    before = fx_read_file(image);
    r = run_tool("kxmkdir", {"fd0:/d" + std::to_string(made)}, env);
    if (r.status != 0) break;
  }
  EXPECT_LT(made, 40);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No free inode left on the Minix file system"), std::string::npos) << r.err;
  EXPECT_EQ(fx_read_file(image), before);
  expect_clean(image);
}

// A host tree into the disk with -R -p and out again with -R -p: the same names, bytes,
// modes, times and link targets (links on V2 and V3 only).
TEST_P(write_variants, a_tree_makes_the_round_trip) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const bool v1 = GetParam().mkfs_options[0] == "-1";
  const std::string image = make_image(GetParam().mkfs_options);
  const std::string in = fx_temp_dir() + "/tree";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((in + "/sub").c_str(), 0700), 0);
  fx_write_text(in + "/sub/data", random_bytes(20000, 6));
  fx_write_text(in + "/plain", "text\n");
  ASSERT_EQ(chmod((in + "/plain").c_str(), 0640), 0);
  if (!v1) {
    ASSERT_EQ(symlink("sub/data", (in + "/link").c_str()), 0);
  }
  ASSERT_EQ(link((in + "/sub/data").c_str(), (in + "/hard").c_str()), 0);
  const utimbuf old_times{800000000, 900000000};
  for (const char* name : {"/plain", "/sub/data", "/sub"}) ASSERT_EQ(utime((in + name).c_str(), &old_times), 0);
  const tool_env env = on(image);
  tool_result r = run_tool("kxcp", {"-R", "-p", in, "fd0:/"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(image);
  const std::string out = fx_temp_dir() + "/back";
  r = run_tool("kxcp", {"-R", "-p", "fd0:/tree", out}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(names_below(out), names_below(in));
  for (const std::string& name : names_below(in)) {
    SCOPED_TRACE(name);
    const struct stat a = lstat_of(in + "/" + name), b = lstat_of(out + "/" + name);
    EXPECT_EQ(a.st_mode, b.st_mode);
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(fx_read_file(in + "/" + name), fx_read_file(out + "/" + name));
      EXPECT_EQ(a.st_mtime, b.st_mtime);
    }
  }
  EXPECT_EQ(lstat_of(out + "/hard").st_ino, lstat_of(out + "/sub/data").st_ino);
  EXPECT_EQ(lstat_of(out + "/hard").st_nlink, 2u);
  if (!v1) {
    char target[64] = {};
    ASSERT_GT(readlink((out + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/data");
  }
}

// Only raw images are written: a disk inside a container is refused by its format's name,
// and the container is left as it was.
TEST(write_refusals, a_container_is_refused_by_name) {
  if (!have(mkfs) || !have("/usr/bin/qemu-img")) GTEST_SKIP() << "mkfs.minix or qemu-img is missing";
  const std::string image = make_image({"-2"});
  const std::string qcow = fx_temp_dir() + "/disk.qcow2";
  ASSERT_EQ(run_tool("/usr/bin/qemu-img", {"convert", "-f", "raw", "-O", "qcow2", image, qcow}).status, 0);
  const fx_bytes before = fx_read_file(qcow);
  const tool_result r = run_tool("kxmkdir", {"fd0:/new"}, on(qcow));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a qcow2 image: only raw images and devices are written"), std::string::npos) << r.err;
  EXPECT_EQ(fx_read_file(qcow), before);
}

// A member of an archive is no raw image either.
TEST(write_refusals, an_archive_member_is_refused) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image({"-1"});
  const std::string dir = image.substr(0, image.rfind('/'));
  const std::string tar = dir + "/disks.tar";
  ASSERT_EQ(run_tool("/usr/bin/tar", {"-cf", tar, "-C", dir, "disk.img"}).status, 0);
  const fx_bytes before = fx_read_file(tar);
  const tool_result r = run_tool("kxmkdir", {"fd0:/new"}, on(tar + "#disk.img"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("names a member of an archive: only raw images and devices are written"), std::string::npos)
      << r.err;
  EXPECT_EQ(fx_read_file(tar), before);
}

// An image another writer holds is refused while it holds it, and written once it is free.
TEST(write_refusals, a_locked_image_is_refused) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image({"-3"});
  const int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const fx_bytes before = fx_read_file(image);
  tool_result r = run_tool("kxmkdir", {"fd0:/new"}, on(image));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is busy: another tool is writing into it"), std::string::npos) << r.err;
  EXPECT_EQ(fx_read_file(image), before);
  close(fd);
  r = run_tool("kxmkdir", {"fd0:/new"}, on(image));
  EXPECT_EQ(r.status, 0) << r.err;
}

// Stopped in the middle of each of its writes, journal and image alike, a copy leaves the
// journal; a reading tool says so and reads on; the next writing tool rolls it back to the
// image's bytes before the copy. The run that is not stopped leaves a clean file system.
TEST(write_crash, every_stop_is_rolled_back_to_the_image_before) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image({"-2"});
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/file", random_bytes(300 * 1024, 4));
  const tool_env env = on(image);
  ASSERT_EQ(run_tool("kxmkdir", {"fd0:/usr"}, env).status, 0);
  const fx_bytes original = fx_read_file(image);
  const std::string journal = image + ".kx-undo";
  int stops = 0;
  for (int n = 1; n < 1000; ++n) {
    tool_env stopped = env;
    stopped["KX_TEST_STOP_AFTER_WRITES"] = std::to_string(n);
    const tool_result r = run_tool("kxcp", {dir + "/file", "fd0:/usr/file"}, stopped);
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 128 + SIGKILL) << "write " << n << ": " << r.err;
    ++stops;
    ASSERT_EQ(access(journal.c_str(), F_OK), 0) << "write " << n;
    const tool_result look = run_tool("kxls", {"fd0:/"}, env);
    EXPECT_EQ(look.status, 0) << look.err;
    EXPECT_NE(look.err.find("an interrupted write left its undo journal"), std::string::npos) << look.err;
    const tool_result undo = run_tool("kxmkdir", {"-p", "fd0:/"}, env);
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_NE(undo.err.find("an interrupted write was rolled back"), std::string::npos) << undo.err;
    ASSERT_EQ(fx_read_file(image), original) << "write " << n;
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
  }
  // The journal's header, a record for each block changed, then each block itself.
  EXPECT_GT(stops, 600);
  EXPECT_NE(access(journal.c_str(), F_OK), 0);
  expect_clean(image);
  EXPECT_EQ(run_tool("kxcat", {"fd0:/usr/file"}, env).out.size(), 300u * 1024);
}

// Killed at moments spread over a copy's run (before it has begun, while the journal is
// written, while the image is, after it is done), the copy leaves either the image as it was,
// the image as it was once rolled back, or the whole copy: never anything between.
TEST(write_crash, sigkill_at_any_moment_leaves_the_image_whole_or_rolled_back) {
  if (!have(mkfs)) GTEST_SKIP() << "mkfs.minix is missing";
  const std::string image = make_image({"-3"}, 4096);
  const std::string dir = fx_temp_dir();
  const std::string data = random_bytes(1500 * 1024, 9);
  fx_write_text(dir + "/file", data);
  const fx_bytes original = fx_read_file(image);
  const std::string journal = image + ".kx-undo";
  const std::string kxcp = tool_path("kxcp");
  const std::string var = "KXFD0=" + image;
  int whole = 0, rolled_back = 0, untouched = 0;
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string from = dir + "/file";
      char* const argv[] = {const_cast<char*>(kxcp.c_str()), const_cast<char*>(from.c_str()),
                            const_cast<char*>("fd0:/file"), nullptr};
      char* const envp[] = {const_cast<char*>(var.c_str()), nullptr};
      execve(kxcp.c_str(), argv, envp);
      _exit(127);
    }
    // From 0 to 40 ms in steps of 0.2 ms.
    usleep(static_cast<useconds_t>(run * 200));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (access(journal.c_str(), F_OK) == 0) {
      ASSERT_EQ(run_tool("kxmkdir", {"-p", "fd0:/"}, on(image)).status, 0);
      ASSERT_EQ(fx_read_file(image), original);
      ++rolled_back;
    } else if (fx_read_file(image) == original) {
      ++untouched;
    } else {
      ASSERT_EQ(run_tool("kxcat", {"fd0:/file"}, on(image)).out, data);
      expect_clean(image);
      fx_write_file(image, original);
      ++whole;
    }
  }
  std::fprintf(stderr, "note: %d runs untouched, %d rolled back, %d whole\n", untouched, rolled_back, whole);
}

// A file system written by a big-endian machine is written in its own byte order.
TEST(write_byte_order, big_endian_volumes_read_back) {
  for (const int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    fx_fs fs = fx_new_fs(version, 1440, 64);
    fs.big_endian = true;
    if (version == 3) fs.name_len = 60;
    fx_mkdir(fs, 1, "etc");
    const std::string image = fx_temp_dir() + "/be.img";
    fx_bytes img = fx_build(fs);
    fx_mark_used(fs, img);
    fx_write_file(image, img);
    const std::string dir = fx_temp_dir();
    const std::string data = random_bytes(400 * 1024, 5);
    fx_write_text(dir + "/data", data);
    const tool_env env = on(image);
    const tool_result m = run_tool("kxmkdir", {"fd0:/etc/rc.d"}, env);
    ASSERT_EQ(m.status, 0) << m.err;
    const tool_result r = run_tool("kxcp", {dir + "/data", "fd0:/etc/rc.d/"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_tool("kxcat", {"fd0:/etc/rc.d/data"}, env).out, data);
    EXPECT_EQ(run_tool("kxls", {"fd0:/etc"}, env).out, "rc.d\n\n");
  }
}

// On a fixed disk the file system lies inside its partition: what is written lands there,
// and no byte outside the partition changes.
TEST(write_partitions, a_partition_is_written_inside_its_bounds) {
  fx_fs fs = fx_new_fs(2, 1440, 64);
  fx_mkdir(fs, 1, "etc");
  fx_bytes img = fx_build(fs);
  fx_mark_used(fs, img);
  const uint32_t start = 63 * 16, sectors = static_cast<uint32_t>(img.size() / 512);
  fx_bytes disk = fx_new_disk(start + sectors + 4 * 63 * 16, {{0x81, 63, start - 63}, {0x81, start, sectors}});
  fx_place(disk, start, img);
  const std::string path = fx_temp_dir() + "/hd.img";
  fx_write_file(path, disk);
  const tool_env env = {{"KXHD0", path}};
  const std::string dir = fx_temp_dir();
  const std::string data = random_bytes(100000, 8);
  fx_write_text(dir + "/data", data);
  ASSERT_EQ(run_tool("kxmkdir", {"hd2:/etc/new"}, env).status, 0);
  const tool_result r = run_tool("kxcp", {dir + "/data", "hd2:/etc/new/"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_tool("kxcat", {"hd2:/etc/new/data"}, env).out, data);
  const fx_bytes after = fx_read_file(path);
  ASSERT_EQ(after.size(), disk.size());
  const size_t from = size_t{start} * 512, to = from + img.size();
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(from), disk.begin()));
  EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(to), after.end(), disk.begin() + static_cast<std::ptrdiff_t>(to)));
  EXPECT_NE(after, disk);
}

}  // namespace
