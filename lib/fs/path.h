// Minix paths: their limits, their cutting into components, and the lookup from a volume and
// a path (or a start directory and components) to an inode number and its inode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fs/fs.h"

// Most components a path may have.
constexpr int MAX_COMPONENTS = 128;
// Longest Minix path the tools take (location texts hold as many characters), and a buffer
// that holds one with its terminator.
constexpr size_t MAX_PATH_TEXT = 271;
constexpr size_t PATH_BUFFER = MAX_PATH_TEXT + 1;

// An absolute path cut at "/" into its non-empty components, ended by a null entry.
struct component_list {
  std::vector<std::string> names;
  std::vector<const char*> list;
};
// False when the path has more than MAX_COMPONENTS components.
bool cut_path(const std::string& path, component_list& out);

// The inode number of the first entry in use of directory `dir` whose name matches `name`
// (bytes compared up to the file system's name length, a NUL ending either side earlier), or
// 0 when there is none. The directory is read whole; its failures are reported with "get_inode".
uint32_t find_entry(const volume& vol, const minix_inode& dir, const char* name);

// Looks up `path` (components ending with a null entry) from directory `dir`, one
// component after another, and returns the inode of the last one with its number in `inum`;
// null when a component is not found. With `path` null fetches inode `inum`.
inode_ptr get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path);

// Looks up `path` from the root directory: the root itself (inum 1) when it has no
// components, else as get_inode does.
inode_ptr lookup_path(const volume& vol, const component_list& path, uint32_t& inum);
