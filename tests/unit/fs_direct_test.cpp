// The extraction's large pieces against its block path. Served by the image-file service, runs
// of consecutive zones reach the output in large pieces (sendfile, or a buffer of pieces);
// served by the scripted disk, every block is read and written on its own. Both must give the
// same bytes and the same failures on every regular file of the corpus and of built images
// (fragmented zone lists, holes, files ending inside a block, zones of two blocks, triple-
// indirect zones), into a regular file, a pipe, /dev/null, a full device and a closed pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "tests/support/drive_numbers.h"
#include "lib/device/volume.h"
#include "tools/common/file_sink.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/corpus.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/fs_support.h"

namespace {

enum class output { file, pipe, null, full, closed_pipe };
constexpr output outputs[] = {output::file, output::pipe, output::null, output::full, output::closed_pipe};

const char* output_name(output o) {
  switch (o) {
    case output::file: return "file";
    case output::pipe: return "pipe";
    case output::null: return "/dev/null";
    case output::full: return "/dev/full";
    case output::closed_pipe: return "closed pipe";
  }
  return "?";
}

// What one extraction gave: the bytes that reached the output (file and pipe), the failure of
// the writes as the tools see it (min2dos's, else the flush's), the damage found and the
// failed read.
struct outcome {
  std::string bytes;
  int write_errno = 0;
  lib_status damage = 0;
  std::string failure;  // the failed read's prefix and code, as the tools print them
  bool operator==(const outcome&) const = default;
};

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

outcome finish(FILE* f, const min2dos_result& r, outcome o) {
  o.write_errno = r.write_errno;
  o.damage = r.damage;
  if (r.failure.failed()) o.failure = r.failure.prefix + " " + std::to_string(r.failure.code);
  errno = 0;
  if (std::fflush(f) != 0 && !o.write_errno) o.write_errno = errno ? errno : EIO;
  return o;
}

outcome extract_into(output kind, const minix_inode& ino, const volume& vol) {
  outcome o;
  switch (kind) {
    case output::file: {
      FILE* f = std::tmpfile();
      o = finish(f, min2dos(0, ino, vol, f), o);
      std::rewind(f);
      o.bytes = read_all(fileno(f));
      std::fclose(f);
      return o;
    }
    case output::pipe: {
      int p[2];
      EXPECT_EQ(pipe(p), 0);
      std::string got;
      std::thread reader([&] { got = read_all(p[0]); });
      FILE* f = fdopen(p[1], "w");
      o = finish(f, min2dos(0, ino, vol, f), o);
      std::fclose(f);
      reader.join();
      close(p[0]);
      o.bytes = got;
      return o;
    }
    case output::null:
    case output::full: {
      FILE* f = std::fopen(kind == output::null ? "/dev/null" : "/dev/full", "w");
      o = finish(f, min2dos(0, ino, vol, f), o);
      std::fclose(f);
      return o;
    }
    case output::closed_pipe: {
      int p[2];
      EXPECT_EQ(pipe(p), 0);
      close(p[0]);
      FILE* f = fdopen(p[1], "w");
      o = finish(f, min2dos(0, ino, vol, f), o);
      std::fclose(f);
      return o;
    }
  }
  return o;
}

// A write to the closed pipe fails with EPIPE instead of ending the test program.
struct sigpipe_ignored {
  struct sigaction old {};
  sigpipe_ignored() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &old);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &old, nullptr); }
};

uint16_t drive_of(const std::string& var) {
  if (var == "KXHD0") return 0x80;
  if (var == "KXHD5") return 0x81;
  return static_cast<uint16_t>(var[4] - '0');
}

// Every file of `paths` on `device`, into every output: by file and output.
using outcomes = std::map<std::pair<std::string, output>, outcome>;

outcomes extract_all(const std::string& device, const std::vector<std::string>& paths) {
  sigpipe_ignored quiet;
  volume vol;
  EXPECT_FALSE(open_volume(device, "test:readdisk", "test", vol).failed()) << device;
  outcomes all;
  for (const std::string& path : paths) {
    const inode_ptr ino = inode_at(vol, path);
    if (!ino) continue;
    for (output kind : outputs) all[{path, kind}] = extract_into(kind, *ino, vol);
  }
  return all;
}

// The same files through the scripted disk (block by block) and through the image-file
// service on the image written to a file (in large pieces).
void expect_same_both_ways(const std::string& image_path, const std::string& var, const std::string& device,
                           const std::vector<std::string>& paths, const std::map<std::string, std::string>& want = {}) {
  outcomes by_blocks;
  {
    fake_disk_scope fake;
    fake_offer_extensions();
    fake_set_image(drive_of(var), fx_read_file(image_path));
    by_blocks = extract_all(device, paths);
  }
  outcomes in_pieces;
  {
    scoped_env drive(var.c_str(), image_path.c_str());
    forget_test_drives();
    reset_geometry();
    in_pieces = extract_all(device, paths);
    forget_test_drives();
  }
  ASSERT_EQ(by_blocks.size(), paths.size() * std::size(outputs));
  for (const auto& [key, blocks] : by_blocks) {
    SCOPED_TRACE(key.first + " into " + output_name(key.second));
    const outcome& pieces = in_pieces[key];
    EXPECT_TRUE(pieces.bytes == blocks.bytes) << pieces.bytes.size() << " bytes instead of " << blocks.bytes.size();
    EXPECT_EQ(pieces.write_errno, blocks.write_errno);
    EXPECT_EQ(pieces.damage, blocks.damage);
    EXPECT_EQ(pieces.failure, blocks.failure);
    if (want.count(key.first) && (key.second == output::file || key.second == output::pipe)) {
      EXPECT_TRUE(blocks.bytes == want.at(key.first));
    }
    // Every write into the full device and the closed pipe fails, but none is made for nothing.
    const bool has_bytes = !by_blocks[{key.first, output::file}].bytes.empty();
    if (key.second == output::full) {
      EXPECT_EQ(blocks.write_errno, has_bytes ? ENOSPC : 0);
    }
    if (key.second == output::closed_pipe) {
      EXPECT_EQ(blocks.write_errno, has_bytes ? EPIPE : 0);
    }
    if (key.second == output::file || key.second == output::pipe || key.second == output::null) {
      EXPECT_EQ(blocks.write_errno, 0);
    }
  }
}

void every_corpus_file(const corpus_fs& fs) {
  SCOPED_TRACE(fs.name);
  std::vector<std::string> paths;
  std::map<std::string, std::string> sums;
  for (const corpus_record& r : corpus_records(fs.name)) {
    // The bulk of small files alike (a directory of 3,000) is sampled.
    if (r.type != "file" || (r.path.find("/dir3000/") != std::string::npos && r.ino % 200 != 0)) continue;
    paths.push_back(r.path);
    sums[r.path] = r.extra;
  }
  ASSERT_FALSE(paths.empty());
  expect_same_both_ways(fs.image, fs.var, fs.device, paths);
  // And what the pieces wrote is what the kernel wrote.
  scoped_env drive(fs.var.c_str(), fs.image.c_str());
  forget_test_drives();
  reset_geometry();
  volume vol;
  ASSERT_FALSE(open_volume(fs.device, "test:readdisk", "test", vol).failed());
  for (const std::string& path : paths) {
    const inode_ptr ino = inode_at(vol, path);
    ASSERT_TRUE(ino);
    EXPECT_EQ(sha256_hex(extract_into(output::file, *ino, vol).bytes), sums[path]) << path;
  }
  forget_test_drives();
}

TEST(direct_extraction, every_file_of_the_corpus) {
  for (const corpus_fs& fs : corpus_filesystems()) every_corpus_file(fs);
}

TEST(direct_extraction, every_file_of_the_variants) {
  for (const corpus_fs& fs : corpus_variant_filesystems()) every_corpus_file(fs);
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 3;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) | 1);
  }
  return s;
}

// Built images: zone lists out of order and with a repeat, holes, sizes inside a block, a
// file reaching the triple-indirect zone.
TEST(direct_extraction, built_files_fragmented_sparse_and_damaged) {
  struct built {
    int version;
    int log_zone_size;
    uint32_t block_size;
  };
  for (const built b : {built{2, 0, 1024}, built{2, 1, 1024}, built{1, 0, 1024}, built{3, 0, 4096}}) {
    SCOPED_TRACE("V" + std::to_string(b.version) + " log_zone_size " + std::to_string(b.log_zone_size) + " block " +
                 std::to_string(b.block_size));
    fx_fs f = fx_new_fs(b.version, 8192, 64, b.log_zone_size);
    f.block_size = b.block_size;
    const std::string big = pattern(300 * 1024 + 17, 1);
    fx_file(f, 1, "in_order", big);
    const uint16_t shuffled = fx_file(f, 1, "shuffled", big);
    const uint16_t repeated = fx_file(f, 1, "repeated", big);
    const uint16_t index_past = fx_file(f, 1, "index_past", big);
    fx_file(f, 1, "odd", pattern(5 * 1024 + 1, 2));
    fx_file(f, 1, "one", "x");
    fx_file(f, 1, "empty", "");
    const std::string sparse =
        pattern(1500, 3) + std::string(40 * 1024, '\0') + pattern(2048, 4) + std::string(300 * 1024, '\0') + "tail\n";
    fx_sparse_file(f, 1, "sparse", sparse);
    std::string triple;
    if (b.version == 2 && b.log_zone_size == 0) {
      triple = std::string((7 + 256 + 65536) * size_t{1024} + 10, '\0') + pattern(5000, 5);
      fx_sparse_file(f, 1, "triple", triple);
    }
    fx_bytes image = fx_build(f);
    // Direct zones 0 to 6 of one file become 3 1 0 2 6 5 4; another names its second zone again
    // in its fourth slot, which ends its data there as damage.
    const int order[7] = {3, 1, 0, 2, 6, 5, 4};
    for (int i = 0; i < 7; ++i) fx_set_zone(f, image, shuffled, i, fx_at(f, shuffled).zones[order[i]]);
    fx_set_zone(f, image, repeated, 3, fx_at(f, repeated).zones[1]);
    // The run of the seven direct zones is held when the walk meets an index zone past the
    // disk, whose read fails.
    fx_set_zone(f, image, index_past, 7, 60000);
    const std::string path = fx_temp_dir() + "/built.img";
    fx_write_file(path, image);
    std::vector<std::string> paths = {"/in_order", "/shuffled", "/repeated", "/index_past", "/odd", "/one", "/empty", "/sparse"};
    std::map<std::string, std::string> want = {{"/in_order", big}, {"/one", "x"}, {"/empty", ""}, {"/sparse", sparse}};
    if (!triple.empty()) {
      paths.push_back("/triple");
      want["/triple"] = triple;
    }
    expect_same_both_ways(path, "KXFD0", "fd0", paths, want);
  }
}


// Space reserved past the end of an output file, where the file system keeps it unwritten.
bool reserving_file_system(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

uint64_t allocated(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string file_bytes(int fd) {
  std::string s;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

TEST(output_reserve, only_past_the_end_of_a_file_and_given_back) {
  const std::string dir = fx_temp_dir();
  if (!reserving_file_system(dir)) GTEST_SKIP() << dir << " is on a file system that does not reserve unwritten space";
  const int fd = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Small outputs and offsets short of the end reserve nothing.
  EXPECT_EQ(reserve_output(fd, (1 << 20) - 1).fd, -1);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
  EXPECT_EQ(reserve_output(fd, 4 << 20).fd, -1);
  ASSERT_EQ(lseek(fd, 0, SEEK_END), 3);
  const output_reserve r = reserve_output(fd, 4 << 20);
  ASSERT_EQ(r.fd, fd);
  EXPECT_EQ(r.end, 3u + (4 << 20));
  EXPECT_GE(allocated(fd), uint64_t{4} << 20);
  // What was not written is given back; the size and the bytes stay.
  release_output(r);
  EXPECT_LE(allocated(fd), uint64_t{64} << 10);
  EXPECT_EQ(file_bytes(fd), "abc");
  close(fd);
  // The release leaves alone a file whose offset is not its end.
  const int other = open((dir + "/other").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(other, 0);
  const output_reserve kept = reserve_output(other, 2 << 20);
  ASSERT_EQ(kept.fd, other);
  const std::string data(3 << 20, 'd');
  ASSERT_EQ(pwrite(other, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  release_output(kept);
  EXPECT_EQ(file_bytes(other), data);
  close(other);
}

// A large file written into a file: whole, it takes the space of its bytes; damaged, what it
// did not write is given back; written over the start of a longer file, the rest stays.
TEST(direct_extraction, the_space_reserved_for_a_file_is_its_bytes_and_nothing_after_them_changes) {
  const std::string dir = fx_temp_dir();
  if (!reserving_file_system(dir)) GTEST_SKIP() << dir << " is on a file system that does not reserve unwritten space";
  fx_fs f = fx_new_fs(2, 8192, 64);
  const std::string big = pattern(3 * 1024 * 1024 + 5, 7);
  fx_file(f, 1, "big", big);
  const uint16_t cut = fx_file(f, 1, "cut", big);
  fx_bytes image = fx_build(f);
  fx_set_zone(f, image, cut, 3, fx_at(f, cut).zones[1]);
  const std::string path = dir + "/fs.img";
  fx_write_file(path, image);
  scoped_env drive("KXFD0", path.c_str());
  forget_test_drives();
  reset_geometry();
  volume vol;
  ASSERT_FALSE(open_volume("fd0", "test:readdisk", "test", vol).failed());
  const inode_ptr whole = inode_at(vol, "/big"), damaged = inode_at(vol, "/cut");
  ASSERT_TRUE(whole && damaged);
  const std::string before(8 << 20, 'E');
  struct extract_case {
    const char* name;
    const minix_inode* ino;
    bool over_longer_file;
  };
  for (const extract_case c : {extract_case{"whole", whole.get(), false}, extract_case{"damaged", damaged.get(), false},
                               extract_case{"whole over a longer file", whole.get(), true},
                               extract_case{"damaged over a longer file", damaged.get(), true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/out";
    const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (c.over_longer_file) {
      ASSERT_EQ(pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    }
    FILE* stream = fdopen(fd, "w");
    ASSERT_NE(stream, nullptr);
    const min2dos_result r = min2dos(0, *c.ino, vol, stream);
    ASSERT_EQ(std::fflush(stream), 0);
    EXPECT_EQ(r.damage, c.ino == damaged.get() ? KX_REPEATED_ZONE : 0);
    const std::string got = file_bytes(fd);
    const size_t written = c.ino == damaged.get() ? 3 * 1024 : big.size();
    if (c.over_longer_file) {
      EXPECT_TRUE(got == big.substr(0, written) + before.substr(written));
    } else {
      EXPECT_TRUE(got == big.substr(0, written)) << got.size() << " bytes";
      EXPECT_LE(allocated(fd), (written + 4095) / 4096 * 4096 + (64 << 10));
    }
    std::fclose(stream);
  }
  forget_test_drives();
}

}  // namespace
