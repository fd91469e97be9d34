// Minix paths: cutting them into components, and the lookup through directories read whole.
#include "lib/fs/path.h"

#include <cstring>
#include <new>

bool cut_path(const std::string& path, component_list& out) {
  out.names.clear();
  out.list.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (out.names.size() == static_cast<size_t>(MAX_COMPONENTS)) return false;
      out.names.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  for (const std::string& n : out.names) out.list.push_back(n.c_str());
  out.list.push_back(nullptr);
  return true;
}

uint32_t find_entry(const volume& vol, const minix_inode& dir, const char* name) {
  const dir_data d = read_directory(dir, vol, "get_inode");
  for (uint32_t i = 0; i < d.count; ++i) {
    const dir_slot e = d.entry(i);
    if (e.d_ino == 0) continue;
    if (std::strncmp(e.d_name, name, e.name_len) == 0) return e.d_ino;
  }
  return 0;
}

inode_ptr get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path) {
  if (!path) return fetch_inode(vol, inum);
  if (!path[0]) {
    // A lookup of nothing: the start directory itself, as a copy the caller owns; inum stays.
    if (!dir) return fetch_inode(vol, inum);
    minix_inode* copy = new (std::nothrow) minix_inode(*dir);
    if (!copy) report_error("get_inode", KX_NO_MEMORY);
    return inode_ptr(copy);
  }
  if (!dir) return nullptr;
  inode_ptr held;  // the inode of the directory being searched, once past the start
  const minix_inode* current = dir;
  for (int i = 0; path[i]; ++i) {
    // Each directory is released before the next level is read.
    const uint32_t n = find_entry(vol, *current, path[i]);
    if (n == 0) return nullptr;
    inode_ptr next = fetch_inode(vol, n);
    if (!path[i + 1]) {
      inum = n;
      return next;
    }
    held = std::move(next);
    current = held.get();
  }
  return nullptr;  // not reached: the loop returns at the last component
}

inode_ptr lookup_path(const volume& vol, const component_list& path, uint32_t& inum) {
  inum = ROOT_INODE;
  inode_ptr root = fetch_inode(vol, ROOT_INODE);
  if (path.names.empty()) return root;
  return get_inode(vol, inum, root.get(), path.list.data());
}
