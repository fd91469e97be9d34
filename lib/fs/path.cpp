// Minix paths: cutting them into components, and the lookup through directories read whole.
#include "lib/fs/path.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

void cut_path(const std::string& path, component_list& out) {
  out.names.clear();
  out.list.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& n : out.names) out.list.push_back(n.c_str());
  out.list.push_back(nullptr);
  out.directory = !out.names.empty() && path.back() == '/';
}

namespace {

uint32_t find_in(const dir_data& d, const char* name) {
  for (uint32_t i = 0; i < d.count; ++i) {
    const dir_slot e = d.entry(i);
    if (e.d_ino == 0) continue;
    if (std::strncmp(e.d_name, name, e.name_len) == 0) return e.d_ino;
  }
  return 0;
}

}  // namespace

uint32_t find_entry(const volume& vol, const minix_inode& dir, const char* name) {
  return find_in(read_directory(dir, vol, "get_inode"), name);
}

namespace {

inode_ptr copy_of(const minix_inode& inode) {
  minix_inode* copy = new (std::nothrow) minix_inode(inode);
  if (!copy) report_error("get_inode", KX_NO_MEMORY);
  return inode_ptr(copy);
}

// The names still to look up, the next one last: a link's target takes the place of the link.
using pending_names = std::vector<std::string>;

// Puts the names [first, last) in front of the pending ones.
template <class It>
void put_first(pending_names& pending, It first, It last) {
  try {
    pending.insert(pending.end(), std::make_reverse_iterator(last), std::make_reverse_iterator(first));
  } catch (const std::bad_alloc&) {
    report_error("get_inode", KX_NO_MEMORY);
  }
}

// Most bytes of directory entries one lookup keeps. Only entries in use are kept, so this
// is reached only by directories that are really that full; past it the kept ones are let go.
constexpr size_t max_kept_entry_bytes = 8u << 20;

// The directories one lookup has read, by inode number, with the inode they were read from.
struct kept_directory {
  minix_inode inode;
  dir_data entries;  // the entries in use only, in directory order
};

struct kept_directories {
  std::unordered_map<uint32_t, kept_directory> by_ino;
  size_t bytes = 0;
  uint64_t read_bytes = 0;  // directory sizes read so far, for the lookup's limits
};

// The entries in use of `dir`, number `ino`: from what the lookup kept, or read now.
// Null when reading it would pass the limits.
const dir_data* directory_of(const volume& vol, const minix_inode& dir, uint32_t ino, kept_directories& kept,
                             const lookup_limits& limits) {
  const auto found = kept.by_ino.find(ino);
  if (found != kept.by_ino.end() && std::memcmp(&found->second.inode, &dir, sizeof dir) == 0) {
    return &found->second.entries;
  }
  const uint64_t size = dir.i_size > 0 ? static_cast<uint64_t>(dir.i_size) : 0;
  if (size > limits.directory_bytes || kept.read_bytes > limits.directory_bytes - size) return nullptr;
  kept.read_bytes += size;
  const dir_data all = read_directory(dir, vol, "get_inode");
  try {
    dir_data used;
    used.vol = &vol;
    // One pass over the raw entries: a free slot's number is zero in either byte order, and
    // a damaged directory can be 16 MiB of them.
    const size_t entry_size = vol.dir_entry_size;
    const unsigned char* e = all.bytes.data();
    for (uint32_t i = 0; i < all.count; ++i, e += entry_size) {
      bool in_use = false;
      for (uint16_t b = 0; b < vol.dir_ino_bytes; ++b) in_use = in_use || e[b] != 0;
      if (!in_use) continue;
      used.bytes.insert(used.bytes.end(), e, e + entry_size);
      ++used.count;
    }
    if (kept.bytes + used.bytes.size() > max_kept_entry_bytes) {
      kept.by_ino.clear();
      kept.bytes = 0;
    }
    kept.bytes += used.bytes.size();
    kept_directory& k = kept.by_ino[ino];
    k.inode = dir;
    k.entries = std::move(used);
    return &k.entries;
  } catch (const std::bad_alloc&) {
    report_error("get_inode", KX_NO_MEMORY);
  }
}

bool is_directory(const minix_inode& inode) { return (inode.i_mode & I_TYPE) == I_DIRECTORY; }

// Looks the pending names up from directory `dir` (number `dir_ino`), which it owns. With
// `want_directory` the last name is followed through links and must name a directory.
lookup_status walk(const volume& vol, inode_ptr dir, uint32_t dir_ino, pending_names pending, bool follow_last,
                   bool want_directory, inode_ptr& inode, uint32_t& inum, const lookup_limits& limits = {}) {
  int links = 0;
  kept_directories kept;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const dir_data* searched = directory_of(vol, *dir, dir_ino, kept, limits);
    if (!searched) return LOOKUP_OVER_LIMITS;
    const uint32_t n = find_in(*searched, name.c_str());
    if (n == 0) return LOOKUP_MISSING;
    inode_ptr next = fetch_inode(vol, n);
    const bool last = pending.empty();
    if ((next->i_mode & I_TYPE) == I_SYMBOLIC_LINK && (!last || follow_last || want_directory)) {
      if (++links > MAX_LINKS) return LOOKUP_LINK_LOOP;
      std::string target;
      const lib_status st = read_link(vol, *next, target);
      if (st) report_error("get_inode", st);
      if (target.empty()) return LOOKUP_MISSING;
      if (target.size() > MAX_PATH_TEXT) return LOOKUP_PATH_TOO_LONG;
      component_list parts;
      cut_path(target, parts);
      // The target of the last link stands for the path's end, a "/" after it too.
      if (last && parts.directory) want_directory = true;
      put_first(pending, parts.names.begin(), parts.names.end());
      // A relative target goes on from the directory that holds the link.
      if (target[0] == '/') {
        dir = fetch_inode(vol, ROOT_INODE);
        dir_ino = ROOT_INODE;
      }
      continue;
    }
    if (last) {
      if (want_directory && !is_directory(*next)) return LOOKUP_MISSING;
      inode = std::move(next);
      inum = n;
      return LOOKUP_FOUND;
    }
    // Whatever a component names is searched as a directory when more components follow.
    dir = std::move(next);
    dir_ino = n;
  }
  // No components, or a last link whose target names a directory by slashes alone.
  if (want_directory && !is_directory(*dir)) return LOOKUP_MISSING;
  inode = std::move(dir);
  inum = dir_ino;
  return LOOKUP_FOUND;
}

}  // namespace

inode_ptr get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path) {
  if (!path) return fetch_inode(vol, inum);
  if (!path[0]) {
    // A lookup of nothing: the start directory itself, as a copy the caller owns; inum stays.
    if (!dir) return fetch_inode(vol, inum);
    return copy_of(*dir);
  }
  if (!dir) return nullptr;
  const char* const* end = path;
  while (*end) ++end;
  pending_names pending;
  put_first(pending, path, end);
  inode_ptr found;
  uint32_t n = 0;
  if (walk(vol, copy_of(*dir), inum, std::move(pending), false, false, found, n) != LOOKUP_FOUND) return nullptr;
  inum = n;
  return found;
}

lookup_status lookup_path(const volume& vol, const component_list& path, bool follow_last, inode_ptr& inode,
                          uint32_t& inum, const lookup_limits& limits) {
  pending_names pending;
  put_first(pending, path.names.begin(), path.names.end());
  return walk(vol, fetch_inode(vol, ROOT_INODE), ROOT_INODE, std::move(pending), follow_last, path.directory, inode,
              inum, limits);
}
