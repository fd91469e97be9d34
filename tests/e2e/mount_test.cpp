// kxmount: corpus file systems mounted through FUSE and read back with the host's own calls
// (lstat, readlink, readdir, read) against their manifests; variants, a big-endian twin and a
// container; every change refused with EROFS; a damaged image read as far as it is sound; an
// image that changes under the mount; the setup errors; the background mode and the unmount.
// Skipped where FUSE cannot be had (no /dev/fuse to open, no fusermount3).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/damaged_support.h"
#include "tests/e2e/mount_support.h"
#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/minix_image.h"
#include "tests/support/run_tool.h"

namespace {

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  size_t from = 0;
  for (size_t at; (at = s.find(by, from)) != std::string::npos; from = at + 1) parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

// Every record of the manifest under `under` (a directory of the file system, "" for its
// root) checked on the mount of that directory: what lstat, readlink, readdir and read give.
void check_records(const mount_run& m, const corpus_fs& fs, const std::string& under) {
  const fx_bytes image = fx_read_file(fs.image);
  const std::optional<mi_fs> found = mi_open(image, fs.offset);
  ASSERT_TRUE(found.has_value());
  const mi_fs& mfs = *found;
  const uint32_t block_size = mfs.block_size;
  int files = 0;
  for (const corpus_record& r : corpus_records(fs.name)) {
    if (r.path != under && r.path.compare(0, under.size() + 1, under + "/") != 0 && !under.empty()) continue;
    const std::string rel = r.path.substr(under.size());
    const std::string p = m.path(rel == "/" ? "" : rel);
    SCOPED_TRACE(fs.name + " " + r.path);
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, r.mode);
    EXPECT_EQ(st.st_ino, r.ino);
    EXPECT_EQ(st.st_nlink, r.nlink);
    EXPECT_EQ(st.st_uid, r.uid);
    EXPECT_EQ(st.st_gid, r.gid);
    EXPECT_EQ(st.st_size, r.size);
    EXPECT_EQ(st.st_atime, r.atime);
    EXPECT_EQ(st.st_mtime, r.mtime);
    EXPECT_EQ(st.st_ctime, r.ctime);
    EXPECT_EQ(st.st_blksize, block_size);
    if (r.type == "file") {
      ++files;
      const std::string data = read_all(p);
      EXPECT_EQ(static_cast<long long>(data.size()), r.size);
      EXPECT_EQ(sha256_hex(data), r.extra);
      // Its data zones, and the few index zones that list them.
      const std::vector<uint64_t> zones = mi_data_zones(image, mfs, mi_read_inode(image, mfs, r.ino));
      const long long held = std::count_if(zones.begin(), zones.end(), [](uint64_t z) { return z != 0; });
      const long long per_index = mfs.zone_size / mfs.zone_width;
      EXPECT_GE(st.st_blocks * 512, held * mfs.zone_size);
      const bool indexed = r.size > 7LL * mfs.zone_size;
      const long long index_zones = indexed ? 3 + 3 * ((held + per_index - 1) / per_index) : 0;
      EXPECT_LE(st.st_blocks * 512, (held + index_zones) * mfs.zone_size);
    } else if (r.type == "dir") {
      std::vector<std::string> names = list_dir(p);
      std::vector<std::string> want = split(r.extra, '/');
      std::sort(names.begin(), names.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
    } else if (r.type == "symlink") {
      char target[4096];
      const ssize_t n = readlink(p.c_str(), target, sizeof target);
      ASSERT_GE(n, 0) << std::strerror(errno);
      EXPECT_EQ(std::string(target, static_cast<size_t>(n)), r.extra);
    } else if (r.type == "blk" || r.type == "chr") {
      EXPECT_EQ(std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)), r.extra);
    }
  }
  if (under.empty()) {
    EXPECT_GT(files, 0);
  }
}

class MountCorpus : public testing::TestWithParam<corpus_case> {};

TEST_P(MountCorpus, EveryEntryAsTheManifestSays) {
  SKIP_WITHOUT_FUSE();
  const corpus_fs fs = corpus_case_fs(GetParam());
  mount_run m({fs.device + ":"}, env_of(fs));
  ASSERT_UP(m);
  check_records(m, fs, "");
  EXPECT_EQ(m.stop(), 0);
  EXPECT_EQ(read_all(m.log), "");
}

std::vector<corpus_case> mounted_cases() {
  std::vector<corpus_case> v;
  for (const corpus_fs& fs : corpus_filesystems()) v.push_back({fs.name, false});
  for (const corpus_case& c : corpus_variant_cases()) v.push_back(c);
  v.push_back({"v2-floppy--whole", true});
  v.push_back({"vv-v3-4k--whole", true});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Corpus, MountCorpus, testing::ValuesIn(mounted_cases()),
                         [](const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); });

// One directory of the file system at the mount's root, its inode number as the root's.
TEST(Mount, ADirectoryOfTheFileSystem) {
  SKIP_WITHOUT_FUSE();
  const corpus_fs& fs = corpus_find("disk0--p1a");
  mount_run m({fs.device + ":/home"}, env_of(fs));
  ASSERT_UP(m);
  check_records(m, fs, "/home");
}

TEST(Mount, AContainer) {
  SKIP_WITHOUT_FUSE();
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build reads no gzip";
  const corpus_fs& fs = corpus_find("v2-floppy--whole");
  const std::string packed = make_container(container::gzip, fs.image, fx_temp_dir());
  ASSERT_FALSE(packed.empty());
  mount_run m({"fd0:"}, {{"KXFD0", packed}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);
  check_records(m, fs, "");
}

// A directory of 100,000 entries, which the kernel reads a page at a time: each name once.
TEST(Mount, AHugeDirectoryListsEachEntryOnce) {
  SKIP_WITHOUT_FUSE();
  constexpr int entries = 100000;
  fx_fs fs = fx_new_fs(2, 4096, 64);
  const uint16_t dir = fx_mkdir(fs, 1, "huge");
  const uint16_t file = fx_file(fs, 1, "one", "x");
  for (int i = 0; i < entries; ++i) fx_link(fs, dir, "f" + std::to_string(i), file);
  const std::string image = fx_temp_dir() + "/huge.img";
  fx_write_file(image, fx_build(fs));
  mount_run m({"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);
  int error = 0;
  const std::vector<std::string> names = list_dir(m.path("/huge"), &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(names.size(), static_cast<size_t>(entries));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names.front(), "f0");
  EXPECT_EQ(names.back(), "f" + std::to_string(entries - 1));
  struct stat st {};
  ASSERT_EQ(stat(m.path("/huge/f99999").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, file);
}

// Holes hold no zones, and a read across them gives zeros.
TEST(Mount, SparseFilesHoldOnlyTheirZones) {
  SKIP_WITHOUT_FUSE();
  fx_fs fs = fx_new_fs(2, 1440, 64);
  std::string data(200 * 1024, '\0');
  data.replace(0, 5, "start");
  data.replace(data.size() - 3, 3, "end");
  fx_sparse_file(fs, 1, "sparse", data);
  fx_file(fs, 1, "whole", std::string(3000, 'w'));
  const std::string image = fx_temp_dir() + "/sparse.img";
  fx_write_file(image, fx_build(fs));
  mount_run m({"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);
  EXPECT_EQ(read_all(m.path("/sparse")), data);
  struct stat st {};
  ASSERT_EQ(stat(m.path("/sparse").c_str(), &st), 0);
  // The first and last data zones and the single-indirect zone that lists the last.
  EXPECT_EQ(st.st_blocks, 3 * 2);
  ASSERT_EQ(stat(m.path("/whole").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 3 * 2);
  // A read that begins inside the file and inside a hole.
  const int fd = open(m.path("/sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char piece[8];
  EXPECT_EQ(pread(fd, piece, sizeof piece, static_cast<off_t>(data.size() - 8)), 8);
  EXPECT_EQ(std::string(piece, 8), data.substr(data.size() - 8));
  close(fd);
}

// Every call that would change the tree.
TEST(Mount, EveryChangeIsRefusedAsReadOnly) {
  SKIP_WITHOUT_FUSE();
  const corpus_fs& fs = corpus_find("v2-floppy--whole");
  mount_run m({"fd0:"}, env_of(fs));
  ASSERT_UP(m);
  const std::string file = m.path("/etc/rc");
  const std::string fresh = m.path("/etc/new");
  struct change {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<change> changes = {
      {"create", [&] { return open(fresh.c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
      {"mknod", [&] { return mknod(fresh.c_str(), S_IFIFO | 0644, 0); }},
      {"unlink", [&] { return unlink(file.c_str()); }},
      {"rmdir", [&] { return rmdir(m.path("/etc").c_str()); }},
      {"rename", [&] { return rename(file.c_str(), fresh.c_str()); }},
      {"write-open", [&] { return open(file.c_str(), O_WRONLY); }},
      {"read-write-open", [&] { return open(file.c_str(), O_RDWR); }},
      {"truncate", [&] { return truncate(file.c_str(), 0); }},
      {"chmod", [&] { return chmod(file.c_str(), 0600); }},
      {"chown", [&] { return chown(file.c_str(), 1, 1); }},
      {"utimens", [&] { return utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }},
      {"symlink", [&] { return symlink("rc", fresh.c_str()); }},
      {"link", [&] { return link(file.c_str(), fresh.c_str()); }},
      {"setxattr", [&] { return setxattr(file.c_str(), "user.kx", "1", 1, 0); }},
      {"removexattr", [&] { return removexattr(file.c_str(), "user.kx"); }},
  };
  const std::string before = read_all(file);
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int r = c.call();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EROFS) << std::strerror(errno);
    if (r >= 0) close(r);
  }
  EXPECT_EQ(read_all(file), before);
  struct stat st {};
  EXPECT_NE(lstat(fresh.c_str(), &st), 0);
}

// A damaged image: the damaged file fails with EIO where its damage begins, the log says
// why, and everything else reads on.
TEST(Mount, ADamagedImageReadsAsFarAsItIsSound) {
  SKIP_WITHOUT_FUSE();
  damaged::sample_fs s = damaged::sample(2);
  const std::string head = damaged::text(2048, 3);
  const uint16_t bad = fx_file(s.fs, 1, "bad", head + damaged::text(2048, 4));
  const uint16_t loop = fx_file(s.fs, 1, "loop", damaged::text(7 * 1024 + 3000, 5));
  fx_link(s.fs, 1, "ghost", 200);  // past the 64 inodes of the table
  fx_bytes img = fx_build(s.fs);
  fx_set_zone(s.fs, img, bad, 2, 60000);
  // The single-indirect zone lists itself: the file ends at its seventh zone.
  const uint32_t index = s.fs.nodes[loop].zones[7];
  damaged::fill_index(s.fs, img, index, index);
  const std::string image = fx_temp_dir() + "/damaged.img";
  fx_write_file(image, img);
  mount_run m({"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);

  std::vector<std::string> names = list_dir(m.path(""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad", "dir", "file", "ghost", "loop"}));
  struct stat st {};
  errno = 0;
  EXPECT_NE(lstat(m.path("/ghost").c_str(), &st), 0);
  EXPECT_EQ(errno, EIO);

  int fd = open(m.path("/bad").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  EXPECT_EQ(pread(fd, buf, 2048, 0), 2048);
  EXPECT_EQ(std::string(buf, 2048), head);
  errno = 0;
  EXPECT_EQ(pread(fd, buf, 1024, 2048), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);

  fd = open(m.path("/loop").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pread(fd, buf, 1024, 6 * 1024), 1024);
  errno = 0;
  EXPECT_EQ(pread(fd, buf, 1024, 7 * 1024), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);

  EXPECT_EQ(read_all(m.path("/file")), damaged::file_data());
  EXPECT_EQ(read_all(m.path("/dir/inner")), damaged::inner_data());
  EXPECT_EQ(m.stop(), 0);
  const std::string log = read_all(m.log);
  EXPECT_NE(log.find("kxmount: inode 200: get_inode: " + damaged::outside_table + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kxmount: inode " + std::to_string(bad) + ": readfile1: " + damaged::beyond_disk + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kxmount: inode " + std::to_string(loop) + ": " + damaged::repeated_zone + "\n"),
            std::string::npos)
      << log;
}

// An image cut short under the mount: what was not read before fails, never other bytes.
TEST(Mount, AnImageThatChangesFailsItsReads) {
  SKIP_WITHOUT_FUSE();
  damaged::sample_fs s = damaged::sample(2);
  const std::string image = fx_temp_dir() + "/changing.img";
  fx_write_file(image, fx_build(s.fs));
  mount_run m({"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);
  EXPECT_EQ(read_all(m.path("/file")), damaged::file_data());
  ASSERT_EQ(truncate(image.c_str(), 20 * 1024), 0);
  const int fd = open(m.path("/dir/inner").c_str(), O_RDONLY);
  if (fd >= 0) {
    char buf[256];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    close(fd);
  }
  EXPECT_EQ(errno, EIO);
  m.stop();
  EXPECT_NE(read_all(m.log).find("image changed while being read"), std::string::npos) << read_all(m.log);
}

// The errors met before anything is mounted, each with status 1 and a message.
TEST(Mount, SetupErrorsSayWhatIsWrong) {
  SKIP_WITHOUT_KXMOUNT();
  const corpus_fs& fs = corpus_find("v2-floppy--whole");
  const tool_env env = env_of(fs);
  const std::string base = fx_temp_dir();
  const std::string dir = base + "/mnt";
  mkdir(dir.c_str(), 0755);
  fx_write_text(base + "/plain", "x");
  struct setup_case {
    std::vector<std::string> args;
    tool_env env;
    std::string err;
  };
  const tool_result cat = run_tool("kxcat", {"fd1:/etc/rc"}, env);
  const std::vector<setup_case> cases = {
      {{"fd0:", base + "/none"}, env,
       "kxmount: mount point '" + base + "/none': No such file or directory: make it first (mkdir)\n"},
      {{"fd0:", base + "/plain"}, env,
       "kxmount: mount point '" + base + "/plain' is not a directory: give an empty directory\n"},
      {{"fd0:/etc/rc", dir}, env, "Minix file '/etc/rc' is not a directory\n"},
      {{"fd0:/nowhere", dir}, env, "Cannot locate Minix file '/nowhere'\n"},
      {{"fd1:/", dir}, env, cat.err},
      {{"fd0:"}, env, "kxmount [-f] [-d] [-o option[,option...]] [devname:]minixdir mountpoint\n"},
  };
  EXPECT_NE(cat.err, "");
  for (const setup_case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const tool_result r = run_tool("kxmount", c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(is_fuse_mount(dir));
  }
}

TEST(Mount, HelpAndVersion) {
  SKIP_WITHOUT_KXMOUNT();
  const tool_result version = run_tool("kxmount", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kxmount (kx) " KX_VERSION "\n");
  const tool_result help = run_tool("kxmount", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:   kxmount"), std::string::npos);
  EXPECT_NE(help.out.find("fusermount3 -u"), std::string::npos);
  EXPECT_NE(help.out.find("  -o OPTIONS"), std::string::npos);
}

// The completion: kxmount's options, Minix directories first, a host directory after them.
TEST(Mount, Completion) {
  SKIP_WITHOUT_KXMOUNT();
  const std::string base = fx_temp_dir();
  mkdir((base + "/mnt-here").c_str(), 0755);
  fx_write_text(base + "/mnt-file", "x");
  const std::string script =
      "source '" KX_SOURCE_DIR "/tools/completion/kx.bash'\n"
      "COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:'\n"
      "comp() { COMP_LINE=$1; COMP_POINT=${#1}; COMPREPLY=(); _kx_complete kxmount; echo \"${COMPREPLY[*]}\"; }\n"
      "cd '" + base + "'\n"
      "comp 'kxmount -'\ncomp 'kxmount fd0:/e'\ncomp 'kxmount fd0:/etc/ mnt-'\ncomp 'kxmount -o '\n"
      "comp 'kxmount -o ro fd0:/e'\n";
  const corpus_fs& fs = corpus_find("v2-floppy--whole");
  tool_env env = env_of(fs);
  env["PATH"] = tool_path("kxls").substr(0, tool_path("kxls").rfind('/')) + ":/usr/bin:/bin";
  const tool_result r = run_tool("/bin/bash", {"-c", script}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-f -d -o --help --version -- -?\n/etc/\nmnt-here\n\n/etc/\n");
}

// Whether a process of ours still runs with `word` among its arguments.
bool runs_with(const std::string& word) {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string cmdline = read_all(std::string("/proc/") + e->d_name + "/cmdline");
    const std::string stat = read_all(std::string("/proc/") + e->d_name + "/stat");
    const size_t paren = stat.rfind(')');
    const bool zombie = paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
    if (!zombie && cmdline.find(word) != std::string::npos) found = true;
  }
  closedir(d);
  return found;
}

// Without -f the command returns once the mount is up, and the daemon ends with the unmount.
TEST(Mount, InTheBackgroundUntilUnmounted) {
  SKIP_WITHOUT_FUSE();
  const corpus_fs& fs = corpus_find("v2-floppy--whole");
  const std::string dir = fx_temp_dir() + "/background-mnt";
  mkdir(dir.c_str(), 0755);
  struct unmount_at_end {
    std::string dir;
    ~unmount_at_end() { unmount(dir); }
  } guard{dir};
  const tool_result r = run_tool("kxmount", {"fd0:", dir}, env_of(fs));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_fuse_mount(dir));
  const std::vector<corpus_record> records = corpus_records(fs.name);
  const auto rc = std::find_if(records.begin(), records.end(), [](const corpus_record& c) { return c.path == "/etc/rc"; });
  ASSERT_NE(rc, records.end());
  EXPECT_EQ(sha256_hex(read_all(dir + "/etc/rc")), rc->extra);
  EXPECT_TRUE(runs_with(dir));
  ASSERT_TRUE(run_quietly("fusermount3 -u '" + dir + "'"));
  EXPECT_FALSE(is_fuse_mount(dir));
  const auto until = std::chrono::steady_clock::now() + patience;
  while (runs_with(dir) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(runs_with(dir));
}

// SIGTERM to a daemon in the foreground unmounts and ends it with status 0.
TEST(Mount, ASignalUnmounts) {
  SKIP_WITHOUT_FUSE();
  const corpus_fs& fs = corpus_find("v1-floppy--whole");
  mount_run m({"fd0:"}, env_of(fs));
  ASSERT_UP(m);
  kill(m.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(m.pid, &status, 0), m.pid);
  m.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(is_fuse_mount(m.dir));
}

// statfs against what the inodes themselves hold: the bitmaps of a sound file system mark
// every inode of its tree and every zone its files name, no more. Each file counted once,
// whatever its names; st_blocks counts its zones, index zones included.
TEST(Mount, TheFreeCountsAgreeWithTheTree) {
  SKIP_WITHOUT_FUSE();
  const corpus_case cases[] = {{"v1-floppy--whole", false}, {"v2-floppy--whole", false}, {"disk0--p1a", false},
                                {"vv-v3-4k--whole", false}, {"v2-floppy--whole", true},  {"vv-v3-4k--whole", true}};
  for (const corpus_case& c : cases) {
    SCOPED_TRACE(corpus_case_name(c));
    const corpus_fs fs = corpus_case_fs(c);
    mount_run m({fs.device + ":"}, env_of(fs));
    ASSERT_UP(m);
    struct statvfs s {};
    ASSERT_EQ(statvfs(m.path("").c_str(), &s), 0);
    EXPECT_EQ(s.f_namemax, static_cast<unsigned long>(fs.name_len));
    std::set<ino_t> inodes;
    uint64_t sectors = 0;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      struct stat st {};
      ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
      if (inodes.insert(st.st_ino).second) sectors += static_cast<uint64_t>(st.st_blocks);
      for (const std::string& n : list_dir(dir)) {
        const std::string p = dir + "/" + n;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        if (S_ISDIR(st.st_mode)) {
          walk(p);
        } else if (inodes.insert(st.st_ino).second) {
          sectors += static_cast<uint64_t>(st.st_blocks);
        }
      }
    };
    walk(m.path(""));
    EXPECT_EQ(s.f_files - s.f_ffree, inodes.size());
    EXPECT_EQ((s.f_blocks - s.f_bfree) * s.f_frsize, sectors * 512);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(read_all(m.log), "");
  }
}

// An image written over in place keeps its size: its modification time tells. What was not
// read before then fails; nothing of the new bytes is served.
TEST(Mount, AnImageWrittenOverInPlaceFailsItsReads) {
  SKIP_WITHOUT_FUSE();
  damaged::sample_fs s = damaged::sample(2);
  const std::string image = fx_temp_dir() + "/rewritten.img";
  const fx_bytes bytes = fx_build(s.fs);
  fx_write_file(image, bytes);
  mount_run m({"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  ASSERT_UP(m);
  EXPECT_EQ(read_all(m.path("/file")), damaged::file_data());
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  // The same bytes written back: only the time can tell, and it is moved on past any tick.
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), later, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  errno = 0;
  const int fd = open(m.path("/dir/inner").c_str(), O_RDONLY);
  if (fd >= 0) {
    char buf[256];
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    close(fd);
  }
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(m.stop(), 1);
  EXPECT_NE(read_all(m.log).find("image changed while being read"), std::string::npos) << read_all(m.log);
}

}  // namespace
