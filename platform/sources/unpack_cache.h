// The images that compressed files and archives unpack to, kept for the next run: unpacking a
// large disk takes far longer than any command on it, and a user runs many commands (and the
// completion many more) on the same file.
//
// The cache is a directory of the user's own, $XDG_CACHE_HOME/kx (or ~/.cache/kx), mode 0700;
// any other kind of directory there is not used. Each entry is one file named after a hash of
// its key: the image's bytes, then the key in full and the image's size. The key is what tells
// one container from another without reading it (its device, inode, size, modification and
// change times to the nanosecond), the format and the member named; an entry is served only
// when all of it matches. Entries are put in place whole, by rename, and the least recently
// used are removed to keep the total within a bound. A failure to use the cache only means
// unpacking again: nothing here fails a run or prints.
//
// KXCACHE sets the bound ("512M", "2G", "64K"; a bare number is in MiB) or, as "off" or "0"
// (or any other text), turns the cache off.
#pragma once
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t unpack_cache_default_bound = uint64_t{1} << 30;
constexpr char unpack_cache_variable[] = "KXCACHE";

struct unpack_cache_settings {
  bool on = false;
  uint64_t bound = 0;  // bytes of disk the entries may take, all together
  std::string parent;  // the directory the cache is made in ($XDG_CACHE_HOME or ~/.cache)
  std::string dir;     // the cache's own: parent + "/kx"
};

// The settings from the values of KXCACHE, XDG_CACHE_HOME and HOME (each null when unset).
// A relative XDG_CACHE_HOME is ignored, as the XDG rules say; without an absolute HOME either,
// the cache is off.
unpack_cache_settings unpack_cache_settings_of(const char* kxcache, const char* xdg_cache_home, const char* home);

// The key of an unpacked image.
struct unpack_key {
  unpack_cache_settings settings;
  std::string format, member;
  std::string text;      // the whole identity, kept in the entry and compared there
  bool settled = false;  // the container was last changed long enough ago to be told from a later change
};

// The text of the key of `member` of the container of status `st`, unpacked as `format`.
std::string unpack_key_text(const struct stat& st, const std::string& format, const std::string& member);

// Whether a container of status `st`, looked at `now`, may be kept: a change within the same
// tick of the file system's clock would leave its times as they are, so the last change must
// lie further back than a tick (a second or two where the times hold whole seconds).
bool unpack_cache_settled(const struct stat& st, const timespec& now);

// The entry's file name for a key's text: a hash of it, never a name from the container.
std::string unpack_cache_entry_name(const std::string& text);

// The key of `member` of the open container `fd`, unpacked as `format`: false when the cache
// is off or the container is not a regular file.
bool unpack_cache_key(int fd, const std::string& format, const std::string& member, unpack_key& key);

// The cached image of `key`, open read-only, with its size in `size`; -1 when there is none
// whose key matches in full. A hit counts as a use, for the order of removal.
int unpack_cache_find(const unpack_key& key, uint64_t& size);

// Keeps a copy of the `size` bytes unpacked into `image` under `key`, when the key is settled
// and the container `container` still has its identity, and the copy fits in the bound;
// otherwise, or when anything fails, does nothing.
void unpack_cache_keep(const unpack_key& key, int container, int image, uint64_t size);

// An entry of the cache, as the bound sees it.
struct unpack_cache_entry {
  std::string name;
  uint64_t used = 0;    // bytes of disk it takes
  timespec last_use{};  // its modification time, set at each use
};

// The names of the entries to remove, least recently used first, so that `incoming` more
// bytes keep the total within `bound`.
std::vector<std::string> unpack_cache_evictions(std::vector<unpack_cache_entry> entries, uint64_t bound,
                                                uint64_t incoming);
