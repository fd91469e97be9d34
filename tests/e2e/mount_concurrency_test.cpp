// Sixteen readers at once over one mount, all let go together, each from its own place in the
// tree: some read every file whole (cat), some past the kernel's page cache (O_DIRECT), some
// map them or read them in pieces out of order and hash them (sha256sum), some walk every
// directory (find) and some stat every entry (stat, readlink). Every byte, name and attribute
// must be the image's, every round on a fresh mount, on a corpus disk, the largest corpus file
// system inside a qcow2 container, a floppy inside gzip (its decoder serialised) and a file
// system of our own of larger files reaching through double-indirect zones.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mount_support.h"
#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/minix_image.h"
#include "tests/support/run_tool.h"
#include "tests/support/vm_images.h"

namespace {

// The length of the role table and the divisor that spreads the readers' starting places, so a
// change here needs a new table in role_of as well.
constexpr int readers = 16;
constexpr int rounds = 6;
constexpr size_t direct_alignment = 4096;

// What a case mounts, and what the mount must show.
struct mounted_tree {
  std::string location;  // kxmount's first word
  tool_env env;
  std::vector<corpus_record> records;
  // Compared with st_blksize of every entry and with f_bsize of the mount.
  uint32_t block_size = 0;
  std::string skip;  // why the case cannot run here, when it cannot
};

// Gives 0 when the tests' own reader finds no file system at the offset.
uint32_t block_size_of(const std::string& image, uint64_t offset) {
  const std::optional<mi_fs> fs = mi_open(fx_read_file(image), offset);
  return fs ? fs->block_size : 0;
}

// Only the type bits count: 0100644 masked with 0170000 leaves 0100000, a file. The words must
// stay those of the corpus records, since dirent_type and one_reader compare them as text.
std::string type_of(uint16_t mode) {
  switch (mode & 0170000) {
    case 0100000: return "file";
    case 0040000: return "dir";
    case 0120000: return "symlink";
    case 0010000: return "fifo";
    case 0060000: return "blk";
    case 0020000: return "chr";
    default: return "?";
  }
}

// The records of every entry reached from the root of the file system at `offset` of the
// image, as the tests' own reader finds them.
std::vector<corpus_record> records_of_image(const fx_bytes& image, uint64_t offset) {
  std::vector<corpus_record> out;
  const std::optional<mi_fs> found = mi_open(image, offset);
  if (!found) return out;
  const mi_fs& fs = *found;
  // A std::function, because the lambda has to call itself. It goes by path and not by inode, so a
  // file with two names gives two records with the same number.
  std::function<void(const std::string&, uint32_t)> walk = [&](const std::string& path, uint32_t ino) {
    const mi_inode n = mi_read_inode(image, fs, ino);
    corpus_record r;
    // The root travels as an empty path, so that its children become "/usr" and not "//usr"; only
    // its record is spelled "/".
    r.path = path.empty() ? "/" : path;
    r.type = type_of(n.mode);
    r.ino = ino;
    r.mode = n.mode;
    r.nlink = n.nlinks;
    r.uid = n.uid;
    r.gid = n.gid;
    r.size = n.size;
    r.atime = n.atime;
    r.mtime = n.mtime;
    r.ctime = n.ctime;
    std::vector<std::pair<std::string, uint32_t>> children;
    if (r.type == "file") {
      r.extra = sha256_hex(mi_read_data(image, fs, n));
    } else if (r.type == "symlink") {
      r.extra = mi_read_data(image, fs, n);
    } else if (r.type == "dir") {
      for (const mi_entry& e : mi_read_dir(image, fs, n)) {
        // Inode 0 marks a free slot, and following "." or ".." would recurse without end.
        if (e.ino == 0 || e.name == "." || e.name == "..") continue;
        // Names are joined by the one printable byte that no name can hold; list_entries splits
        // them at it again.
        r.extra += (r.extra.empty() ? "" : "/") + e.name;
        children.emplace_back(e.name, e.ino);
      }
    } else if (r.type == "blk" || r.type == "chr") {
      // Zone 0 of a device node holds its number, major in the high byte and minor in the low one:
      // 0x0301 becomes "3,1", the form stat_entry builds from st_rdev.
      r.extra = std::to_string((n.zones[0] >> 8) & 0xFF) + "," + std::to_string(n.zones[0] & 0xFF);
    }
    out.push_back(r);
    for (const auto& [name, child] : children) walk(path + "/" + name, child);
  };
  walk("", 1);
  return out;
}

// Pseudo-random bytes, the same for the same seed.
std::string noise(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  // A xorshift generator stays at 0 once its state is 0; the added 1 gives seed 0 a working start
  // too.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A V2 file system of 1 KiB zones: files from empty to 1.5 MiB (past the 263 KiB that the
// direct and single-indirect zones reach), holes, hard links and links, in nested directories.
std::string write_large_tree() {
  // The sizes sit on the edges of the zone tree. Seven direct zones end at 7168 bytes and 256
  // single-indirect ones add 262144, so 269312 is the last size without a double-indirect zone and
  // 269313 the first with one.
  const size_t sizes[] = {0, 1, 1023, 1024, 7168, 7169, 100000, 269312, 269313, 524305, 1048576, 1572869};
  fx_fs fs = fx_new_fs(2, 20000, 160);
  // A 1 KiB bitmap block has 8192 bits; two would cover 16384 zones, too few for 20000.
  fs.zmap_blocks = 3;
  uint32_t seed = 1;
  uint16_t parent = 1;
  for (int d = 0; d < 4; ++d) {
    const uint16_t dir = fx_mkdir(fs, parent, "dir" + std::to_string(d));
    for (size_t size : sizes) {
      const uint16_t f = fx_file(fs, dir, "f" + std::to_string(size), noise(size, seed++));
      // The seed has already moved on, so the first file has noise of seed 1, uid 2 and mtime
      // 1700000002. No two of these files share an owner or a time, which makes attributes taken
      // from the wrong inode show.
      fx_at(fs, f).uid = static_cast<uint16_t>(seed);
      fx_at(fs, f).mtime = 1700000000u + seed;
    }
    // Nonzero bytes lie only in zones 146 and 292. The last byte, at 299999, is past 269312, so
    // the empty stretches touch the direct, single-indirect and double-indirect ranges.
    std::string holes(300000, '\0');
    holes.replace(150000, 4, "mid!");
    holes.back() = 'e';
    fx_sparse_file(fs, dir, "holes", holes);
    const uint16_t shared = fx_file(fs, dir, "shared", noise(50000, seed++));
    // The second name goes one directory up, and the link count is raised for it.
    fx_link(fs, parent, "shared" + std::to_string(d), shared);
    fx_at(fs, shared).nlinks++;
    // The target need not exist: the readers compare a link's text and do not follow it.
    fx_symlink(fs, dir, "up", "../f" + std::to_string(d));
    // The next directory goes inside this one, so the tree is four levels deep.
    parent = dir;
  }
  const std::string image = fx_temp_dir() + "/large.img";
  fx_write_file(image, fx_build(fs));
  return image;
}

// The expected records come from the corpus, while the block size is read from the image at the
// file system's own offset.
mounted_tree corpus_tree(const std::string& name) {
  const corpus_fs& fs = corpus_find(name);
  return {fs.device + ":", env_of(fs), corpus_records(name), block_size_of(fs.image, fs.offset), ""};
}

struct concurrency_case {
  const char* name;
  // Called by the test itself, so listing or filtering the tests converts no image and builds no
  // tree.
  std::function<mounted_tree()> make;
};
void PrintTo(const concurrency_case& c, std::ostream* os) { *os << c.name; }

const std::vector<concurrency_case>& concurrency_cases() {
  static const std::vector<concurrency_case> v = {
      {"corpus_disk", [] { return corpus_tree("disk0--p1a"); }},
      {"qcow2",
       [] {
         mounted_tree t = corpus_tree("disk1--p2");
         const vm_format& f = vm_format_named("qcow2");
         t.skip = vm_skip_reason(f);
         // Only the drive variable changes to the converted image. The records remain those of the
         // raw one, so any difference the container brings in is a failure.
         if (t.skip.empty()) t.env[corpus_find("disk1--p2").var] = vm_convert(corpus_find("disk1--p2").image, f, fx_temp_dir());
         return t;
       }},
      {"gzip",
       [] {
         const corpus_fs& fs = corpus_find("v2-floppy--whole");
         mounted_tree t = corpus_tree(fs.name);
         if (!container_read(container::gzip)) {
           t.skip = "this build reads no gzip";
         } else {
           t.env = {{fs.var, make_container(container::gzip, fs.image, fx_temp_dir())}, {"KXCWD", tool_unset}};
         }
         return t;
       }},
      {"large_files",
       [] {
         const std::string image = write_large_tree();
         // Records are taken by the tests' own reader from the file just written, so the mount is
         // checked against a second reading of the same bytes.
         return mounted_tree{"fd0:", {{"KXFD0", image}, {"KXCWD", tool_unset}},
                             records_of_image(fx_read_file(image), 0), block_size_of(image, 0), ""};
       }},
  };
  return v;
}

// The file system's counts, as every statfs must give them.
struct fs_counts {
  unsigned long bsize = 0;
  fsblkcnt_t blocks = 0, bfree = 0;
  fsfilcnt_t files = 0, ffree = 0;
  bool operator==(const fs_counts&) const = default;
};

fs_counts counts_of(const struct statvfs& s) { return {s.f_bsize, s.f_blocks, s.f_bfree, s.f_files, s.f_ffree}; }

// What one reader found wrong, told on the test's own thread.
struct findings {
  std::vector<std::string> wrong;
  size_t checked = 0;
  std::vector<fs_counts> counts;  // what each statfs gave
  void add(const std::string& path, const std::string& what) { wrong.push_back(path + ": " + what); }
};

std::string errno_text() { return std::strerror(errno); }

// Memory from posix_memalign goes back through free, not delete.
struct aligned_free {
  void operator()(char* p) const { std::free(p); }
};

// Whole files read in chunks of `chunk` bytes, through the page cache or past it.
void read_whole(const std::string& p, const corpus_record& r, size_t chunk, bool direct, findings& out) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) return out.add(r.path, "open: " + errno_text());
  void* raw = nullptr;
  // O_DIRECT wants the buffer's address aligned as well as its length; the chunks of chunk_of are
  // all multiples of 4096.
  if (posix_memalign(&raw, direct_alignment, chunk) != 0) {
    close(fd);
    return out.add(r.path, "no memory");
  }
  const std::unique_ptr<char, aligned_free> buffer(static_cast<char*>(raw));
  std::string data;
  for (;;) {
    const ssize_t n = read(fd, buffer.get(), chunk);
    if (n < 0) {
      out.add(r.path, "read: " + errno_text());
      break;
    }
    if (n == 0) break;
    data.append(buffer.get(), static_cast<size_t>(n));
  }
  close(fd);
  if (static_cast<long long>(data.size()) != r.size) return out.add(r.path, "read " + std::to_string(data.size()) + " bytes");
  if (sha256_hex(data) != r.extra) out.add(r.path, "other bytes");
}

// Whole files hashed from a mapping, or from pieces read backwards from the end.
void hash_whole(const std::string& p, const corpus_record& r, bool mapped, findings& out) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out.add(r.path, "open: " + errno_text());
  const size_t size = static_cast<size_t>(r.size);
  std::string data(size, '\0');
  // mmap refuses a length of 0, so an empty file takes the other branch, where the loop does not
  // run and only the read past the end is made.
  if (mapped && size > 0) {
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      out.add(r.path, "mmap: " + errno_text());
    } else {
      std::memcpy(data.data(), m, size);
      munmap(m, size);
    }
  } else {
    // An odd size, so that pieces start and end inside blocks. A file of 100000 bytes is read from
    // 87705, then 75410, and so on down to a last piece of 1640 bytes at 0.
    constexpr size_t piece = 12 * 1024 + 7;
    for (size_t end = size; end > 0;) {
      const size_t from = end > piece ? end - piece : 0;
      const ssize_t n = pread(fd, data.data() + from, end - from, static_cast<off_t>(from));
      // The range lies wholly inside the recorded size, so a short count is as wrong as an error.
      if (n != static_cast<ssize_t>(end - from)) {
        out.add(r.path, "pread at " + std::to_string(from) + ": " + (n < 0 ? errno_text() : std::to_string(n)));
        break;
      }
      end = from;
    }
    char past = 0;
    // At the recorded size there must be an end of file: one more byte, or an error, is reported.
    if (pread(fd, &past, 1, static_cast<off_t>(size)) != 0) out.add(r.path, "a byte past its size");
  }
  close(fd);
  if (sha256_hex(data) != r.extra) out.add(r.path, "other bytes");
}

unsigned char dirent_type(const std::string& type) {
  if (type == "file") return DT_REG;
  if (type == "dir") return DT_DIR;
  if (type == "symlink") return DT_LNK;
  if (type == "fifo") return DT_FIFO;
  if (type == "blk") return DT_BLK;
  if (type == "chr") return DT_CHR;
  return DT_UNKNOWN;
}

// A directory's entries as readdir gives them: their names, numbers and types.
void list_entries(const std::string& p, const corpus_record& r, const std::map<std::string, const corpus_record*>& by_path,
                  findings& out) {
  DIR* d = opendir(p.c_str());
  if (!d) return out.add(r.path, "opendir: " + errno_text());
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike and leaves errno alone at the end, hence
  // the clearing here and the test after the loop.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
    const auto it = by_path.find((r.path == "/" ? "" : r.path) + "/" + name);
    if (it == by_path.end()) {
      out.add(r.path, "an entry not in the image: " + name);
      continue;
    }
    if (e->d_ino != it->second->ino) out.add(it->second->path, "d_ino " + std::to_string(e->d_ino));
    // A file system may leave the type unknown, which is accepted; a type that is given must be
    // right.
    if (e->d_type != DT_UNKNOWN && e->d_type != dirent_type(it->second->type)) {
      out.add(it->second->path, "d_type " + std::to_string(e->d_type));
    }
  }
  if (errno != 0) out.add(r.path, "readdir: " + errno_text());
  closedir(d);
  std::vector<std::string> want;
  // Splits the joined names: "bin/etc" gives "bin", then "etc" from position 4, where no slash is
  // left and the loop stops. An empty directory has an empty text and wants no names.
  for (size_t from = 0; !r.extra.empty();) {
    const size_t slash = r.extra.find('/', from);
    want.push_back(r.extra.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // The order of readdir is not compared. Sorted vectors, unlike sets, keep duplicates, so a name
  // given twice is found.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  if (names != want) out.add(r.path, std::to_string(names.size()) + " names, not " + std::to_string(want.size()));
}

void stat_entry(const std::string& p, const corpus_record& r, uint32_t block_size, findings& out) {
  if (r.type == "dir") {
    struct statvfs sv {};
    if (statvfs(p.c_str(), &sv) != 0) {
      out.add(r.path, "statvfs: " + errno_text());
    } else {
      // Kept for later: the test compares them with its own statvfs once all readers are done.
      out.counts.push_back(counts_of(sv));
    }
  }
  struct stat st {};
  // lstat gives a link's own attributes, not its target's. The access time is compared too, so the
  // reads going on in other threads must not move it.
  if (lstat(p.c_str(), &st) != 0) return out.add(r.path, "lstat: " + errno_text());
  const bool same = st.st_mode == r.mode && st.st_ino == r.ino && st.st_nlink == r.nlink && st.st_uid == r.uid &&
                    st.st_gid == r.gid && st.st_size == r.size && st.st_atime == r.atime && st.st_mtime == r.mtime &&
                    st.st_ctime == r.ctime && st.st_blksize == block_size;
  if (!same) out.add(r.path, "other attributes");
  if (r.type == "symlink") {
    char target[4096];
    const ssize_t n = readlink(p.c_str(), target, sizeof target);
    // readlink writes no terminating zero, so the count sets the length; a failure must be ruled
    // out before -1 is turned into a size.
    if (n < 0 || std::string(target, static_cast<size_t>(n)) != r.extra) out.add(r.path, "another target");
  } else if (r.type == "blk" || r.type == "chr") {
    if (std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)) != r.extra) {
      out.add(r.path, "another device number");
    }
  }
}

enum class role { cat, cat_direct, map_hash, piece_hash, find, stat };

// The sixteen: every kind of reader at least twice, cat and stat more often.
role role_of(int reader) {
  static const role roles[readers] = {role::cat,  role::find,       role::stat,     role::map_hash,
                                      role::cat,  role::cat_direct, role::stat,     role::piece_hash,
                                      role::find, role::cat,        role::stat,     role::map_hash,
                                      role::cat,  role::cat_direct, role::find,     role::piece_hash};
  return roles[reader];
}

// With the table above, the four plain cats (readers 0, 4, 9 and 12) get one chunk size each, and
// the direct ones (5 and 13) get 64 KiB and 1 MiB.
size_t chunk_of(int reader) {
  const size_t chunks[] = {4096, 65536, 131072, 1 << 20};
  return chunks[(reader / 4) % 4];
}

void one_reader(const mount_run& m, const std::vector<corpus_record>& records,
                const std::map<std::string, const corpus_record*>& by_path, uint32_t block_size, int reader,
                findings& out) {
  const role what = role_of(reader);
  for (size_t k = 0; k < records.size(); ++k) {
    // Starts are spread evenly and wrap round: with 100 records, reader 5 begins at 31 and ends at
    // 30. Multiplying before dividing keeps the fraction from being lost.
    const corpus_record& r = records[(k + records.size() * static_cast<size_t>(reader) / readers) % records.size()];
    const std::string p = m.path(r.path == "/" ? "" : r.path);
    const bool file = r.type == "file";
    switch (what) {
      case role::cat:
      case role::cat_direct:
        if (file) read_whole(p, r, chunk_of(reader), what == role::cat_direct, out);
        break;
      case role::map_hash:
      case role::piece_hash:
        if (file) hash_whole(p, r, what == role::map_hash, out);
        break;
      case role::find:
        if (r.type == "dir") list_entries(p, r, by_path, out);
        break;
      case role::stat:
        stat_entry(p, r, block_size, out);
        break;
    }
    // Counts records its role passes over too, so a full round equals the number of records for
    // every role.
    ++out.checked;
  }
}

class MountConcurrency : public testing::TestWithParam<concurrency_case> {};

TEST_P(MountConcurrency, SixteenReadersAtOnceGetEveryByte) {
  SKIP_WITHOUT_FUSE();
  const mounted_tree tree = GetParam().make();
  if (!tree.skip.empty()) GTEST_SKIP() << tree.skip;
  // Guards against a nearly empty tree, on which the readers would pass with little to read.
  ASSERT_GT(tree.records.size(), 20u);
  std::map<std::string, const corpus_record*> by_path;
  // The pointers lead into tree.records, which stays unchanged for the whole test; the threads
  // only read the map.
  for (const corpus_record& r : tree.records) by_path[r.path] = &r;
  size_t files = 0;
  for (const corpus_record& r : tree.records) files += r.type == "file" ? 1 : 0;
  ASSERT_GT(files, 10u);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh mount each round: the kernel holds nothing yet, every reader's first requests
    // reach the daemon together.
    mount_run m({tree.location}, tree.env);
    ASSERT_UP(m);
    // Full size before any thread starts, so the elements do not move while each thread writes to
    // its own.
    std::vector<findings> found(readers);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < readers; ++t) {
      // The number is copied because the loop goes on changing it; the rest can be references, as
      // the threads are joined before any of it goes away.
      threads.emplace_back([&, t] {
        // A starting gate: each thread counts itself in, then yields until all sixteen are there.
        ready.fetch_add(1);
        while (ready.load() < readers) std::this_thread::yield();
        one_reader(m, tree.records, by_path, tree.block_size, t, found[t]);
      });
    }
    // Joined ahead of the assertions below: an ASSERT returns from the test, and destroying a
    // thread still joinable would end the program.
    for (std::thread& t : threads) t.join();
    struct statvfs sv {};
    ASSERT_EQ(statvfs(m.dir.c_str(), &sv), 0);
    EXPECT_EQ(sv.f_bsize, tree.block_size);
    for (int t = 0; t < readers; ++t) {
      EXPECT_EQ(found[t].checked, tree.records.size()) << "reader " << t;
      for (const fs_counts& c : found[t].counts) EXPECT_TRUE(c == counts_of(sv)) << "reader " << t;
      // The message is evaluated only when the expectation fails, so front is not called on an
      // empty list.
      EXPECT_TRUE(found[t].wrong.empty()) << "reader " << t << ": " << found[t].wrong.size() << " wrong, first "
                                          << found[t].wrong.front();
    }
    // Stopped before the log is read, so that anything the daemon says on its way out counts as
    // well.
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(read_all(m.log), "");
  }
}

// Test names may hold only letters, digits and underscores, which binds the names given in
// concurrency_cases.
INSTANTIATE_TEST_SUITE_P(Trees, MountConcurrency, testing::ValuesIn(concurrency_cases()),
                         [](const testing::TestParamInfo<concurrency_case>& p) { return std::string(p.param.name); });

}  // namespace
