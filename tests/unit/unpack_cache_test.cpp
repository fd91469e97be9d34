// The cache of unpacked images, below the tools: its settings from the variables, the key of
// a container, when a container is settled enough to be kept, the names of entries, the
// order of removal under the bound, and a keep then find on files of the test's own.
#include "platform/sources/unpack_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"

namespace {

// One row gives the three variables, null for unset, and what must come of them. `bound` and `dir`
// are compared only where `on` is true, so the 0 and "" of the off rows are mere fillers.
struct settings_case {
  const char* kxcache;
  const char* xdg;
  const char* home;
  bool on;
  uint64_t bound;
  const char* dir;
};

// The rows fix the order of choice: an absolute XDG directory, else `.cache` under an absolute
// home, else no cache. A bare number counts in MiB, so "100" gives 100 * 1048576 = 104857600
// bytes. A bound that is zero, malformed or too large to hold turns the cache off and does not
// fall back to the default.
TEST(unpack_cache_settings, from_the_variables) {
  const uint64_t mib = uint64_t{1} << 20;
  const settings_case cases[] = {
      {nullptr, "/x", "/h", true, unpack_cache_default_bound, "/x/kx"},
      {"", "/x", "/h", true, unpack_cache_default_bound, "/x/kx"},
      {nullptr, nullptr, "/h", true, unpack_cache_default_bound, "/h/.cache/kx"},
      {nullptr, "", "/h", true, unpack_cache_default_bound, "/h/.cache/kx"},
      {nullptr, "rel/x", "/h", true, unpack_cache_default_bound, "/h/.cache/kx"},
      {nullptr, nullptr, nullptr, false, 0, ""},
      {nullptr, "rel", "also-rel", false, 0, ""},
      {"512M", "/x", nullptr, true, 512 * mib, "/x/kx"},
      {"512m", "/x", nullptr, true, 512 * mib, "/x/kx"},
      {"2G", "/x", nullptr, true, 2048 * mib, "/x/kx"},
      {"64K", "/x", nullptr, true, 64 << 10, "/x/kx"},
      {"100", "/x", nullptr, true, 100 * mib, "/x/kx"},
      {"off", "/x", "/h", false, 0, ""},
      {"0", "/x", "/h", false, 0, ""},
      {"0G", "/x", "/h", false, 0, ""},
      {"K", "/x", "/h", false, 0, ""},
      {"1.5G", "/x", "/h", false, 0, ""},
      {"-1", "/x", "/h", false, 0, ""},
      {" 1G", "/x", "/h", false, 0, ""},
      {"12T", "/x", "/h", false, 0, ""},
      {"99999999999999999G", "/x", "/h", false, 0, ""},
  };
  for (const settings_case& c : cases) {
    // The values go in as arguments, so the table runs without touching the environment of the
    // process.
    const unpack_cache_settings s = unpack_cache_settings_of(c.kxcache, c.xdg, c.home);
    const std::string what = std::string("KXCACHE=") + (c.kxcache ? c.kxcache : "(unset)") + " XDG_CACHE_HOME=" +
                             (c.xdg ? c.xdg : "(unset)") + " HOME=" + (c.home ? c.home : "(unset)");
    EXPECT_EQ(s.on, c.on) << what;
    if (!c.on) continue;
    EXPECT_EQ(s.bound, c.bound) << what;
    EXPECT_EQ(s.dir, c.dir) << what;
  }
}

// A made-up identity with no file behind it. The two times differ in both seconds and nanoseconds,
// so a key that used one in place of the other would not pass unnoticed.
struct stat some_container() {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_dev = 2049;
  st.st_ino = 1234;
  st.st_size = 70193;
  st.st_mtim = {1700000000, 123456789};
  st.st_ctim = {1700000001, 987654321};
  return st;
}

// Collects the texts of keys that must all differ, then compares the size of their set with their
// number. One identity field missing from the key text would make a duplicate and fail the count.
TEST(unpack_cache_key, every_part_of_the_identity_tells) {
  const struct stat base = some_container();
  std::vector<std::string> texts = {unpack_key_text(base, "gzip", "")};
  // Each change starts from a fresh copy of `base`, so a text differs from the first one by a
  // single field and a duplicate points at that field.
  auto with = [&](auto change) {
    struct stat st = base;
    change(st);
    texts.push_back(unpack_key_text(st, "gzip", ""));
  };
  with([](struct stat& s) { s.st_dev += 1; });
  with([](struct stat& s) { s.st_ino += 1; });
  with([](struct stat& s) { s.st_size += 1; });
  with([](struct stat& s) { s.st_mtim.tv_nsec += 1; });
  with([](struct stat& s) { s.st_mtim.tv_sec += 1; });
  with([](struct stat& s) { s.st_ctim.tv_nsec += 1; });
  with([](struct stat& s) { s.st_ctim.tv_sec += 1; });
  texts.push_back(unpack_key_text(base, "xz", ""));
  texts.push_back(unpack_key_text(base, "gzip", "a"));
  // A member's name counts as it is spelled: "a" and "./a" make two keys, even if an archive
  // reader would take them for the same member.
  texts.push_back(unpack_key_text(base, "gzip", "./a"));
  // A member's name cannot pass for the rest of a key: its length goes before it.
  const std::string forged = unpack_key_text(base, "gzip", "a\ndevice 1");
  texts.push_back(forged);
  // Without the length both texts would end in "member a", a newline and "device 1". With it the
  // forged name is announced as 10 bytes and the plain one as 1, so they part before the name
  // begins.
  texts.push_back(unpack_key_text(base, "gzip", "a") + "device 1\n");
  const std::set<std::string> distinct(texts.begin(), texts.end());
  EXPECT_EQ(distinct.size(), texts.size());
  EXPECT_NE(forged.find("member 10 a\ndevice 1\n"), std::string::npos);
}

// An entry's name is 16 lowercase hex digits and ".img", 20 characters in all. Slashes, dots and
// control characters in a member's name therefore never reach the cache directory.
TEST(unpack_cache_key, entry_names_are_hashes) {
  const struct stat base = some_container();
  std::set<std::string> names;
  for (const char* member : {"", "../../etc/passwd", "a/b", "\x1b]0;x\a", "disk.img"}) {
    const std::string n = unpack_cache_entry_name(unpack_key_text(base, "zip", member));
    ASSERT_EQ(n.size(), 20u) << n;
    EXPECT_EQ(n.substr(16), ".img");
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 16u) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 5u);
  // A later lookup finds an entry only by computing its name again, so equal key texts must give
  // equal names.
  EXPECT_EQ(unpack_cache_entry_name("same"), unpack_cache_entry_name("same"));
}

TEST(unpack_cache_key, settled_once_a_tick_has_passed) {
  struct settle_case {
    timespec changed;
    timespec now;
    bool settled;
  };
  // Nonzero nanoseconds in the change time select the fine tick, zero ones the coarse one. The age
  // must exceed the tick: 100.500 s + 20 ms = 100.520 s is still too early, and one nanosecond
  // later is enough. The row ending at {101, 0} has fewer nanoseconds in `now` than in `changed`,
  // so the difference has to borrow from the seconds.
  const settle_case cases[] = {
      // Times to the nanosecond: a tick of 20 ms.
      {{100, 500000000}, {100, 510000000}, false},
      {{100, 500000000}, {100, 520000000}, false},
      {{100, 500000000}, {100, 520000001}, true},
      {{100, 500000000}, {101, 0}, true},
      {{100, 500000000}, {100, 400000000}, false},  // changed in the future
      // Whole seconds: three.
      {{100, 0}, {102, 999999999}, false},
      {{100, 0}, {103, 0}, false},
      {{100, 0}, {103, 1}, true},
  };
  for (const settle_case& c : cases) {
    struct stat st = some_container();
    // Only the change time is replaced. The modification time stays at 1700000000 s, far after
    // each `now` in the table, so the rows that expect true also require that it plays no part.
    st.st_ctim = c.changed;
    EXPECT_EQ(unpack_cache_settled(st, c.now), c.settled)
        << c.changed.tv_sec << "." << c.changed.tv_nsec << " at " << c.now.tv_sec << "." << c.now.tv_nsec;
  }
}

TEST(unpack_cache_evictions, least_recently_used_first_until_it_fits) {
  // The sizes add up to 700, and the entries are listed out of order so that the function must
  // sort them by time. The two used at 10 tie, and "a.img" goes before "a2.img" because '.' sorts
  // before '2'.
  const std::vector<unpack_cache_entry> entries = {
      {"c.img", 300, {30, 0}}, {"a.img", 100, {10, 0}}, {"b.img", 200, {20, 0}}, {"a2.img", 100, {10, 0}}};
  struct eviction_case {
    uint64_t bound, incoming;
    std::vector<std::string> out;
  };
  // With a bound of 700 and 101 bytes coming, removing a.img leaves 600 + 101 = 701, one too many,
  // so a2.img goes too. With 401 coming, even c.img alone is too much: 300 + 401 = 701.
  const eviction_case cases[] = {
      {1000, 0, {}},
      {700, 0, {}},                          // exactly full
      {700, 1, {"a.img"}},                   // of a tie, by name
      {700, 100, {"a.img"}},
      {700, 101, {"a.img", "a2.img"}},
      {700, 300, {"a.img", "a2.img", "b.img"}},
      {700, 400, {"a.img", "a2.img", "b.img"}},
      {700, 401, {"a.img", "a2.img", "b.img", "c.img"}},
      {0, 0, {"a.img", "a2.img", "b.img", "c.img"}},
  };
  for (const eviction_case& c : cases) {
    EXPECT_EQ(unpack_cache_evictions(entries, c.bound, c.incoming), c.out) << c.bound << " " << c.incoming;
  }
  // The incoming 5 bytes cannot fit a bound of 0, yet with nothing left to remove the answer is an
  // empty list.
  EXPECT_EQ(unpack_cache_evictions({}, 0, 5), std::vector<std::string>{});
}

// A container and what it unpacked to, as files of the test's own, with the cache in a
// directory of its own.
struct cache_files {
  // Must stay the first member: the initialisers of `xdg` and `container` use it, and members are
  // initialised in the order of their declaration.
  std::string dir = fx_temp_dir();
  scoped_env xdg{"XDG_CACHE_HOME", (dir + "/xdg").c_str()};
  scoped_env kxcache{unpack_cache_variable, nullptr};
  std::string container = dir + "/disk.gz";
  fx_bytes image;
  int container_fd = -1, image_fd = -1;
  cache_files() {
    fx_write_text(container, "packed bytes");
    // 12388 bytes, no multiple of 4096, with zeros from 4096 up to and including 8192. The image
    // thus has a whole page of zeros in its middle and a partial page at its end, and a copy must
    // get both right.
    for (size_t i = 0; i < 3 * 4096 + 100; ++i) image.push_back(i < 4096 || i > 8192 ? static_cast<uint8_t>(i * 7 + 1) : 0);
    fx_write_file(dir + "/image", image);
    container_fd = open(container.c_str(), O_RDONLY);
    image_fd = open((dir + "/image").c_str(), O_RDONLY);
  }
  ~cache_files() {
    close(container_fd);
    close(image_fd);
  }
  // The key holds the container's identity as it is at this call, so a test that changes the
  // container afterwards is left with an outdated key.
  unpack_key settled_key(const std::string& member = "") {
    unpack_key key;
    EXPECT_TRUE(unpack_cache_key(container_fd, "gzip", member, key));
    // The file was just written; what a wait would give.
    key.settled = true;
    return key;
  }
};

fx_bytes read_fd(int fd, uint64_t size) {
  fx_bytes b(size);
  EXPECT_EQ(pread(fd, b.data(), size, 0), static_cast<ssize_t>(size));
  return b;
}

TEST(unpack_cache_files, kept_then_found_whole) {
  cache_files f;
  const unpack_key key = f.settled_key();
  uint64_t size = 0;
  // The miss before the keep shows that the hit below comes from the keep and not from an entry
  // already there.
  EXPECT_EQ(unpack_cache_find(key, size), -1);
  unpack_cache_keep(key, f.container_fd, f.image_fd, f.image.size());
  const int fd = unpack_cache_find(key, size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, f.image.size());
  EXPECT_EQ(read_fd(fd, size), f.image);
  // The caller owns the descriptor and gets it for reading only, so it cannot alter the kept entry
  // through it.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  close(fd);
  // Another member of the same file is another key.
  EXPECT_EQ(unpack_cache_find(f.settled_key("other"), size), -1);
}

TEST(unpack_cache_files, not_kept_when_it_cannot_be_told_apart) {
  {
    // Each block makes its own `cache_files`, and with it an empty cache, so neither half can see
    // an entry of the other.
    cache_files f;
    unpack_key key = f.settled_key();
    key.settled = false;
    unpack_cache_keep(key, f.container_fd, f.image_fd, f.image.size());
    uint64_t size = 0;
    // Looks up with a settled key, so the miss means that nothing was stored and not that the
    // lookup turned down an unsettled key.
    EXPECT_EQ(unpack_cache_find(f.settled_key(), size), -1) << "changed too lately";
  }
  {
    cache_files f;
    const unpack_key key = f.settled_key();
    // The text grows from 12 to 36 bytes, so the container differs from its key in size as well,
    // however coarse the file system's clock is.
    fx_write_text(f.container, "packed bytes, changed while unpacked");
    unpack_cache_keep(key, f.container_fd, f.image_fd, f.image.size());
    uint64_t size = 0;
    EXPECT_EQ(unpack_cache_find(key, size), -1) << "changed since the key was taken";
  }
}

TEST(unpack_cache_files, the_key_is_none_when_off_or_not_a_file) {
  cache_files f;
  unpack_key key;
  {
    scoped_env off(unpack_cache_variable, "off");
    EXPECT_FALSE(unpack_cache_key(f.container_fd, "gzip", "", key));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe has no lasting content that an identity could stand for, so no key is given for it.
  EXPECT_FALSE(unpack_cache_key(pipe_fds[0], "gzip", "", key));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // The same call as in the first block now succeeds, which leaves the variable as the one reason
  // for that refusal.
  EXPECT_TRUE(unpack_cache_key(f.container_fd, "gzip", "", key));
}

TEST(unpack_cache_files, zeros_are_left_as_holes) {
  cache_files f;
  fx_bytes big(uint64_t{4} << 20, 0);
  // Data at both ends keeps the file at its full 4 MiB: a copy that dropped the zeros at the end
  // instead of leaving a hole would lose the last byte.
  big[0] = 1;
  big[big.size() - 1] = 2;
  fx_write_file(f.dir + "/big", big);
  const int big_fd = open((f.dir + "/big").c_str(), O_RDONLY);
  const unpack_key key = f.settled_key();
  unpack_cache_keep(key, f.container_fd, big_fd, big.size());
  close(big_fd);
  uint64_t size = 0;
  const int fd = unpack_cache_find(key, size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd(fd, size), big);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // `st_blocks` counts units of 512 bytes whatever the file system's block size. The limit is 1
  // MiB for a 4 MiB file, roomy enough for the two ends and some metadata, but it needs a
  // temporary directory whose file system supports holes.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, big.size() / 4);
  close(fd);
}

}  // namespace
