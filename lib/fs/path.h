// Minix paths: their limits, their cutting into components, and the lookup from a volume and
// a path (or a start directory and components) to an inode number and its inode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fs/fs.h"

// An absolute path cut at "/" into its non-empty components, ended by a null entry. Paths
// are at most MAX_PATH_TEXT long, so they have as many components as fit in that.
struct component_list {
  std::vector<std::string> names;
  std::vector<const char*> list;
  // The path ends in "/" after its last component, which must then name a directory.
  bool directory = false;
};
void cut_path(const std::string& path, component_list& out);

// The inode number of the first entry in use of directory `dir` whose name matches `name`
// (bytes compared up to the file system's name length, a NUL ending either side earlier), or
// 0 when there is none. The directory is read whole; its failures have the prefix "get_inode".
kx_status find_entry(const volume& vol, const minix_inode& dir, const char* name, uint32_t& ino);

// Most symbolic links one lookup follows, as Linux does.
constexpr int MAX_LINKS = 40;
// What a tool prints, with the path it was given, when a lookup passes MAX_LINKS.
constexpr const char* LINK_LOOP_MESSAGE = "Too many levels of symbolic links: %s\n";

// How a lookup ended.
enum lookup_status {
  LOOKUP_FOUND,
  LOOKUP_MISSING,          // a component is not there (a link leading nowhere too)
  LOOKUP_LINK_LOOP,        // more than MAX_LINKS links
  LOOKUP_PATH_TOO_LONG,    // a link's target longer than MAX_PATH_TEXT
  LOOKUP_OVER_LIMITS,      // the lookup would read more than its limits allow
  LOOKUP_FAILED,           // a read failed, a link was damaged or memory ran out: see `failure`
};

// What one lookup may read. A lookup keeps the directories it has read (within a memory
// bound), so each is read once however often links lead through it; the limit bounds the
// sizes of those directories together, for a caller that must answer quickly (completion).
struct lookup_limits {
  uint64_t directory_bytes = UINT64_MAX;
};

// Looks up `path` (components ending with a null entry) from directory `dir`, one
// component after another, and sets `found` to the inode of the last one with its number in
// `inum`; null when a component is not found or the links on the way cannot be followed.
// Every component but the last is followed through symbolic links. With `path` null fetches
// inode `inum`; with no components gives a copy of `dir`, `inum` unchanged. A failure on the
// way has the prefix "get_inode".
kx_status get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path,
                    inode_ptr& found);

// Looks up `path` from the root directory, following symbolic links as the kernel does: a
// relative target is taken against the link's directory, an absolute one against the root,
// ".." is the entry of that name. Every component but the last is followed; the last too when
// `follow_last` is set or the path ends in "/". A path that ends in "/" (or whose last link's
// target does) and names anything but a directory is missing. On LOOKUP_FOUND `inode` and
// `inum` are what the path names (the root, number 1, for a path without components). A
// damaged link on the way, a damaged directory or inode, gives LOOKUP_FAILED with `failure`
// ("get_inode").
lookup_status lookup_path(const volume& vol, const component_list& path, bool follow_last, inode_ptr& inode,
                          uint32_t& inum, kx_status& failure, const lookup_limits& limits = {});
