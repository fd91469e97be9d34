#include "platform/sources/unpack_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_file.h"
#include "platform/sources/image_source.h"
#include "platform/sources/source_files.h"

namespace {

// Raised whenever what an image unpacks to changes, so that no entry of an older kx is served.
constexpr char key_version[] = "kx unpacked image 1\n";
constexpr char entry_suffix[] = ".img";
constexpr size_t entry_hash_digits = 16;
// The entry ends in "trailer " and the trailer's length in 16 hex digits and a newline.
constexpr char footer_word[] = "trailer ";
constexpr size_t footer_bytes = sizeof footer_word - 1 + 16 + 1;
constexpr size_t trailer_limit = 64 << 10;
// A tick of a file system's clock, at most: a jiffy where times have nanoseconds, else the
// two seconds of the coarsest (FAT), and some more.
constexpr int64_t fine_tick_ns = 20'000'000;
constexpr int64_t whole_second_tick_ns = 3'000'000'000;
// A new entry's file left by a run that ended while writing it.
constexpr int64_t stale_new_ns = int64_t{3600} * 1'000'000'000;
// Copied in chunks; blocks of zeros are left as holes.
constexpr size_t copy_chunk = 256 << 10;
constexpr size_t copy_block = 4096;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

timespec clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::string time_text(const timespec& t) {
  char nine[16];
  std::snprintf(nine, sizeof nine, "%09ld", static_cast<long>(t.tv_nsec));
  return std::to_string(t.tv_sec) + "." + nine;
}

bool parse_decimal(const std::string& s, uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The bound KXCACHE gives: false when it turns the cache off.
bool parse_bound(const std::string& s, uint64_t& bound) {
  if (s.empty()) {
    bound = unpack_cache_default_bound;
    return true;
  }
  int shift = 20;
  std::string digits = s;
  switch (s.back()) {
    case 'K': case 'k': shift = 10; digits.pop_back(); break;
    case 'M': case 'm': shift = 20; digits.pop_back(); break;
    case 'G': case 'g': shift = 30; digits.pop_back(); break;
    default: break;
  }
  uint64_t n = 0;
  if (!parse_decimal(digits, n) || n == 0 || n > (UINT64_MAX >> shift)) return false;
  bound = n << shift;
  return true;
}

bool absolute(const char* p) { return p && p[0] == '/'; }

bool owned_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Made in a directory of the user's own only: root, run with another user's HOME, must not
// leave that user a cache of root's.
bool make_dir_in_own(const std::string& path) {
  return owned_dir(source_directory(path)) && mkdir(path.c_str(), 0700) == 0;
}

// The cache's directory, open, when it is the user's own, a directory (not a link to one)
// and private; made so first when `create` and it is missing. -1 otherwise.
int open_cache_dir(const unpack_cache_settings& s, bool create) {
  bool made = false;
  if (create) {
    make_dir_in_own(s.parent);
    made = make_dir_in_own(s.dir);
  }
  const int fd = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The umask may have taken bits off a directory just made.
  if (made) fchmod(fd, 0700);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string footer_of(size_t trailer) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(trailer));
  return footer_word + std::string(hex);
}

// Whether the open entry `fd` holds the image of the key `text`; its size in `size`.
bool entry_matches(int fd, const std::string& text, uint64_t& size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  if (total < footer_bytes) return false;
  char footer[footer_bytes];
  if (source_pread(fd, total - footer_bytes, footer, footer_bytes) != static_cast<long long>(footer_bytes)) return false;
  const size_t word = sizeof footer_word - 1;
  if (std::memcmp(footer, footer_word, word) != 0 || footer[footer_bytes - 1] != '\n') return false;
  uint64_t trailer = 0;
  for (size_t i = word; i < footer_bytes - 1; ++i) {
    const char c = footer[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    trailer = trailer << 4 | static_cast<uint64_t>(digit);
  }
  if (trailer > trailer_limit || trailer > total - footer_bytes) return false;
  std::string kept(trailer, '\0');
  const uint64_t trailer_at = total - footer_bytes - trailer;
  if (source_pread(fd, trailer_at, kept.data(), trailer) != static_cast<long long>(trailer)) return false;
  const std::string image_word = "image ";
  const size_t digits_at = text.size() + image_word.size();
  if (kept.size() <= digits_at || kept.compare(0, text.size(), text) != 0 ||
      kept.compare(text.size(), image_word.size(), image_word) != 0 || kept.back() != '\n' ||
      !parse_decimal(kept.substr(digits_at, kept.size() - digits_at - 1), size)) {
    return false;
  }
  return size > 0 && size == trailer_at;
}

// Sets the entry's times to now: its last use.
void touch(int fd) {
  const timespec now = clock_now();
  const timespec times[2] = {now, now};
  futimens(fd, times);
}

bool all_zero(const unsigned char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Copies `size` bytes of `from` into `to`, leaving blocks of zeros as holes; false when it
// fails or when more than `bound` bytes would be written.
bool copy_sparse(int from, int to, uint64_t size, uint64_t bound) {
  std::vector<unsigned char> buf(copy_chunk);
  uint64_t written = 0;
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(copy_chunk, size - at));
    if (source_pread(from, at, buf.data(), want) != static_cast<long long>(want)) return false;
    size_t i = 0;
    while (i < want) {
      size_t end = std::min(i + copy_block, want);
      if (all_zero(buf.data() + i, end - i)) {
        i = end;
        continue;
      }
      while (end < want) {
        const size_t next = std::min(end + copy_block, want);
        if (all_zero(buf.data() + end, next - end)) break;
        end = next;
      }
      written += end - i;
      if (written > bound || !source_write_all(to, at + i, buf.data() + i, end - i)) return false;
      i = end;
    }
    at += want;
  }
  return true;
}

bool is_entry_name(const std::string& n) {
  const size_t suffix = sizeof entry_suffix - 1;
  if (n.size() != entry_hash_digits + suffix || n.compare(entry_hash_digits, suffix, entry_suffix) != 0) return false;
  return std::all_of(n.begin(), n.begin() + entry_hash_digits, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Removes what must go for `incoming` more bytes to fit: the least recently used entries, and
// new entries' files that their writers left long ago. `replaced` is about to be replaced.
void make_room(int dir, const std::string& replaced, uint64_t incoming, uint64_t bound) {
  const int list_fd = dup(dir);
  if (list_fd < 0) return;
  DIR* d = fdopendir(list_fd);
  if (!d) {
    close(list_fd);
    return;
  }
  const int64_t now = nanoseconds(clock_now());
  const std::string new_infix = std::string(entry_suffix) + host_new_infix;
  std::vector<unpack_cache_entry> entries;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_entry_name(name)) {
      if (name != replaced) entries.push_back({name, static_cast<uint64_t>(st.st_blocks) * S_BLKSIZE, st.st_mtim});
    } else if (name.size() > entry_hash_digits && is_entry_name(name.substr(0, entry_hash_digits + sizeof entry_suffix - 1)) &&
               name.compare(entry_hash_digits, new_infix.size(), new_infix) == 0 &&
               now - nanoseconds(st.st_mtim) > stale_new_ns) {
      stale.push_back(name);
    }
  }
  closedir(d);
  for (const std::string& name : stale) unlinkat(dir, name.c_str(), 0);
  for (const std::string& name : unpack_cache_evictions(std::move(entries), bound, incoming)) {
    unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

unpack_cache_settings unpack_cache_settings_of(const char* kxcache, const char* xdg_cache_home, const char* home) {
  unpack_cache_settings s;
  if (!parse_bound(kxcache ? kxcache : "", s.bound)) return s;
  if (absolute(xdg_cache_home)) {
    s.parent = xdg_cache_home;
  } else if (absolute(home)) {
    s.parent = std::string(home) + "/.cache";
  } else {
    return s;
  }
  s.dir = s.parent + "/kx";
  s.on = true;
  return s;
}

std::string unpack_key_text(const struct stat& st, const std::string& format, const std::string& member) {
  return std::string(key_version) + "format " + format + "\nmember " + std::to_string(member.size()) + " " + member +
         "\ndevice " + std::to_string(st.st_dev) + "\ninode " + std::to_string(st.st_ino) + "\nsize " +
         std::to_string(st.st_size) + "\nmodified " + time_text(st.st_mtim) + "\nchanged " + time_text(st.st_ctim) +
         "\n";
}

bool unpack_cache_settled(const struct stat& st, const timespec& now) {
  const int64_t tick = st.st_ctim.tv_nsec == 0 ? whole_second_tick_ns : fine_tick_ns;
  return nanoseconds(now) - nanoseconds(st.st_ctim) > tick;
}

std::string unpack_cache_entry_name(const std::string& text) {
  // FNV-1a: a collision costs a miss, never a wrong image, since the key is compared in full.
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[entry_hash_digits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex + std::string(entry_suffix);
}

bool unpack_cache_key(int fd, const std::string& format, const std::string& member, unpack_key& key) {
  key.settings = unpack_cache_settings_of(std::getenv(unpack_cache_variable), std::getenv("XDG_CACHE_HOME"),
                                          std::getenv("HOME"));
  struct stat st {};
  if (!key.settings.on || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key.format = format;
  key.member = member;
  key.text = unpack_key_text(st, format, member);
  key.settled = unpack_cache_settled(st, clock_now());
  return key.text.size() < trailer_limit / 2;
}

int unpack_cache_find(const unpack_key& key, uint64_t& size) {
  if (!key.settings.on) return -1;
  const int dir = open_cache_dir(key.settings, false);
  if (dir < 0) return -1;
  // Non-blocking: a FIFO in an entry's place must not hang the run.
  const int fd = openat(dir, unpack_cache_entry_name(key.text).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return -1;
  if (!entry_matches(fd, key.text, size)) {
    close(fd);
    return -1;
  }
  touch(fd);
  return fd;
}

void unpack_cache_keep(const unpack_key& key, int container, int image, uint64_t size) {
  const uint64_t bound = key.settings.bound;
  if (!key.settings.on || !key.settled || size == 0) return;
  struct stat st {};
  if (fstat(container, &st) != 0 || unpack_key_text(st, key.format, key.member) != key.text) return;
  const std::string trailer = key.text + "image " + std::to_string(size) + "\n";
  const std::string tail = trailer + footer_of(trailer.size());
  // A file past the size limit would end the run with SIGXFSZ.
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size + tail.size() > limit.rlim_cur) {
    return;
  }
  const int dir = open_cache_dir(key.settings, true);
  if (dir < 0) return;
  const std::string name = unpack_cache_entry_name(key.text);
  std::string temp;
  int fd = -1;
  if (host_new_file_at(dir, name, 0600, temp, fd) != 0) {
    close(dir);
    return;
  }
  struct stat written {};
  bool ok = fchmod(fd, 0600) == 0 && copy_sparse(image, fd, size, bound) &&
            source_write_all(fd, size, tail.data(), tail.size()) && fstat(fd, &written) == 0;
  const uint64_t used = static_cast<uint64_t>(written.st_blocks) * S_BLKSIZE;
  ok = ok && used <= bound;
  if (ok) touch(fd);
  close(fd);
  // One writer at a time makes room and puts its entry in place, so that the bound holds.
  if (ok && flock(dir, LOCK_EX) == 0) {
    make_room(dir, name, used, bound);
    ok = renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  } else {
    ok = false;
  }
  if (!ok) unlinkat(dir, temp.c_str(), 0);
  close(dir);
}

std::vector<std::string> unpack_cache_evictions(std::vector<unpack_cache_entry> entries, uint64_t bound,
                                                uint64_t incoming) {
  std::sort(entries.begin(), entries.end(), [](const unpack_cache_entry& a, const unpack_cache_entry& b) {
    const int64_t x = nanoseconds(a.last_use), y = nanoseconds(b.last_use);
    return x != y ? x < y : a.name < b.name;
  });
  uint64_t total = incoming;
  for (const unpack_cache_entry& e : entries) total += e.used;
  std::vector<std::string> out;
  for (const unpack_cache_entry& e : entries) {
    if (total <= bound) break;
    out.push_back(e.name);
    total -= e.used;
  }
  return out;
}
