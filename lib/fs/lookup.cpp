// Path lookup through directories read whole.
#include <cstring>
#include <new>

#include "lib/fs/fs.h"

namespace {

// The inode number of the first entry in use whose name matches `name` (bytes, at most 14,
// a NUL ending either side earlier), or 0 when there is none.
uint16_t find_entry(const dir_data& d, const char* name) {
  for (uint32_t i = 0; i < d.count; ++i) {
    const unsigned char* e = d.bytes.data() + static_cast<size_t>(i) * sizeof(dir_entry);
    const uint16_t ino = get_le16(e);
    if (ino == 0) continue;
    if (std::strncmp(reinterpret_cast<const char*>(e + 2), name, sizeof(dir_entry::d_name)) == 0) return ino;
  }
  return 0;
}

}  // namespace

inode_ptr get_inode(const minix_fs& fs, const super_block& sb, uint16_t& inum, const minix_inode* dir,
                    const char* const* path) {
  if (!path) return fetch_inode(fs, sb, inum);
  if (!path[0]) {
    // A lookup of nothing: the start directory itself, as a copy the caller owns; inum stays.
    if (!dir) return fetch_inode(fs, sb, inum);
    minix_inode* copy = new (std::nothrow) minix_inode(*dir);
    if (!copy) report_error("get_inode", KX_NO_MEMORY);
    return inode_ptr(copy);
  }
  if (!dir) return nullptr;
  inode_ptr held;  // the inode of the directory being searched, once past the start
  const minix_inode* current = dir;
  for (int i = 0; path[i]; ++i) {
    uint16_t n = 0;
    {
      // Each directory is released before the next level is read.
      const dir_data d = read_directory(*current, fs, "get_inode");
      n = find_entry(d, path[i]);
    }
    if (n == 0) return nullptr;
    inode_ptr next = fetch_inode(fs, sb, n);
    if (!path[i + 1]) {
      inum = n;
      return next;
    }
    held = std::move(next);
    current = held.get();
  }
  return nullptr;  // not reached: the loop returns at the last component
}
