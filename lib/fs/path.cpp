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

kx_status find_entry(const volume& vol, const minix_inode& dir, const char* name, uint32_t& ino) {
  ino = 0;
  dir_data d;
  if (kx_status st = read_directory(dir, vol, "get_inode", d); st.failed()) return st;
  ino = find_in(d, name);
  return {};
}

namespace {

const char* const lookup_prefix = "get_inode";

// The names still to look up, the next one last: a link's target takes the place of the link.
using pending_names = std::vector<std::string>;

// Puts the names [first, last) in front of the pending ones (throws std::bad_alloc).
template <class It>
void put_first(pending_names& pending, It first, It last) {
  pending.insert(pending.end(), std::make_reverse_iterator(last), std::make_reverse_iterator(first));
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

// The entries in use of `dir`, number `ino`: from what the lookup kept, or read now. Null
// when reading it would pass the limits, or (with `failure` set) when it cannot be read.
// Throws std::bad_alloc.
const dir_data* directory_of(const volume& vol, const minix_inode& dir, uint32_t ino, kept_directories& kept,
                             const lookup_limits& limits, kx_status& failure) {
  const auto found = kept.by_ino.find(ino);
  if (found != kept.by_ino.end() && std::memcmp(&found->second.inode, &dir, sizeof dir) == 0) {
    return &found->second.entries;
  }
  const uint64_t size = dir.i_size > 0 ? static_cast<uint64_t>(dir.i_size) : 0;
  if (size > limits.directory_bytes || kept.read_bytes > limits.directory_bytes - size) return nullptr;
  kept.read_bytes += size;
  dir_data all;
  failure = read_directory(dir, vol, lookup_prefix, all);
  if (failure.failed()) return nullptr;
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
}

lookup_status failed_with(kx_status& failure, kx_status st) {
  failure = std::move(st);
  return LOOKUP_FAILED;
}

// Looks the pending names up from directory `dir` (number `dir_ino`), which it owns. With
// `want_directory` the last name is followed through links and must name a directory.
// Throws std::bad_alloc.
lookup_status walk(const volume& vol, inode_ptr dir, uint32_t dir_ino, pending_names pending, bool follow_last,
                   bool want_directory, inode_ptr& inode, uint32_t& inum, kx_status& failure,
                   const lookup_limits& limits) {
  int links = 0;
  kept_directories kept;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const dir_data* searched = directory_of(vol, *dir, dir_ino, kept, limits, failure);
    if (failure.failed()) return LOOKUP_FAILED;
    if (!searched) return LOOKUP_OVER_LIMITS;
    const uint32_t n = find_in(*searched, name.c_str());
    if (n == 0) return LOOKUP_MISSING;
    inode_ptr next;
    if (kx_status st = fetch_inode(vol, n, next); st.failed()) return failed_with(failure, std::move(st));
    const bool last = pending.empty();
    if (is_symbolic_link(next->i_mode) && (!last || follow_last || want_directory)) {
      if (++links > MAX_LINKS) return LOOKUP_LINK_LOOP;
      std::string target;
      const lib_status st = read_link(vol, *next, target);
      if (st) return failed_with(failure, kx_failure(lookup_prefix, st));
      if (target.empty()) return LOOKUP_MISSING;
      if (target.size() > MAX_PATH_TEXT) return LOOKUP_PATH_TOO_LONG;
      component_list parts;
      cut_path(target, parts);
      // The target of the last link stands for the path's end, a "/" after it too.
      if (last && parts.directory) want_directory = true;
      put_first(pending, parts.names.begin(), parts.names.end());
      // A relative target goes on from the directory that holds the link.
      if (target[0] == '/') {
        if (kx_status rs = fetch_inode(vol, ROOT_INODE, dir); rs.failed()) return failed_with(failure, std::move(rs));
        dir_ino = ROOT_INODE;
      }
      continue;
    }
    if (last) {
      if (want_directory && !is_directory(next->i_mode)) return LOOKUP_MISSING;
      inode = std::move(next);
      inum = n;
      return LOOKUP_FOUND;
    }
    // Whatever a component names is searched as a directory when more components follow.
    dir = std::move(next);
    dir_ino = n;
  }
  // No components, or a last link whose target names a directory by slashes alone.
  if (want_directory && !is_directory(dir->i_mode)) return LOOKUP_MISSING;
  inode = std::move(dir);
  inum = dir_ino;
  return LOOKUP_FOUND;
}

}  // namespace

kx_status get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path,
                    inode_ptr& found) {
  found.reset();
  if (!path || (!path[0] && !dir)) return fetch_inode(vol, inum, found);
  try {
    // A lookup of nothing: the start directory itself, as a copy the caller owns; inum stays.
    if (!path[0]) {
      found = std::make_unique<minix_inode>(*dir);
      return {};
    }
    if (!dir) return {};
    const char* const* end = path;
    while (*end) ++end;
    pending_names pending;
    put_first(pending, path, end);
    inode_ptr result;
    uint32_t n = 0;
    kx_status failure;
    const lookup_status how = walk(vol, std::make_unique<minix_inode>(*dir), inum, std::move(pending), false, false,
                                   result, n, failure, {});
    if (how == LOOKUP_FAILED) return failure;
    if (how != LOOKUP_FOUND) return {};
    inum = n;
    found = std::move(result);
    return {};
  } catch (const std::bad_alloc&) {
    found.reset();
    return kx_failure(lookup_prefix, KX_NO_MEMORY);
  }
}

lookup_status lookup_path(const volume& vol, const component_list& path, bool follow_last, inode_ptr& inode,
                          uint32_t& inum, kx_status& failure, const lookup_limits& limits) {
  failure = kx_status{};
  try {
    pending_names pending;
    put_first(pending, path.names.begin(), path.names.end());
    inode_ptr root;
    if (kx_status st = fetch_inode(vol, ROOT_INODE, root); st.failed()) return failed_with(failure, std::move(st));
    return walk(vol, std::move(root), ROOT_INODE, std::move(pending), follow_last, path.directory, inode, inum, failure,
                limits);
  } catch (const std::bad_alloc&) {
    return failed_with(failure, kx_failure(lookup_prefix, KX_NO_MEMORY));
  }
}
