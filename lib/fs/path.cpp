// Minix paths: cutting them into components, and the lookup through directories read whole.
#include "lib/fs/path.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string>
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

bool is_directory(const minix_inode& inode) { return (inode.i_mode & I_TYPE) == I_DIRECTORY; }

// Looks the pending names up from directory `dir` (number `dir_ino`), which it owns. With
// `want_directory` the last name is followed through links and must name a directory.
lookup_status walk(const volume& vol, inode_ptr dir, uint32_t dir_ino, pending_names pending, bool follow_last,
                   bool want_directory, inode_ptr& inode, uint32_t& inum) {
  int links = 0;
  // The directory searched last, kept while names are looked up in the same one: "." and the
  // targets that start again at the root would otherwise read it again each time.
  dir_data searched;
  minix_inode searched_inode{};
  bool have_searched = false;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (!have_searched || std::memcmp(&searched_inode, dir.get(), sizeof(minix_inode)) != 0) {
      searched = dir_data();  // released before the next one is read
      searched = read_directory(*dir, vol, "get_inode");
      searched_inode = *dir;
      have_searched = true;
    }
    const uint32_t n = find_in(searched, name.c_str());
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
                          uint32_t& inum) {
  pending_names pending;
  put_first(pending, path.names.begin(), path.names.end());
  return walk(vol, fetch_inode(vol, ROOT_INODE), ROOT_INODE, std::move(pending), follow_last, path.directory, inode,
              inum);
}
