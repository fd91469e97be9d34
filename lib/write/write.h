// Changes to a Minix file system: new directories and files, made in memory as the blocks
// they touch will be, and handed over whole to whoever writes them into the image (the
// writing tools, through platform/disk/drive_writer.h). Nothing reaches the disk here: every
// block is read once through the volume and kept, changed, until the change is taken.
//
// Allocation is first fit in the bitmaps (bit i of a bitmap in byte i / 8 at i % 8, as the
// readers take them), a file's zones following one another where they are free, so that a
// large file lies in one run. What a change touches is checked first: an inode or zone in
// use whose bit is clear, or a free bit whose inode is in use, is the file system's damage,
// and the change is refused before anything is written.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/fs/fs.h"

// What a change fails with, besides the failed reads of the volume.
enum : lib_status {
  KX_NO_SPACE = 2040,
  KX_NO_FREE_INODE = 2041,
  KX_NAME_TOO_LONG = 2042,
  KX_FILE_EXISTS = 2043,
  KX_NOT_A_DIRECTORY = 2044,
  KX_BITMAP_DISAGREES = 2045,
  KX_FILE_TOO_LARGE = 2046,
  KX_UNWRITABLE_FORMAT = 2047,  // zones of several blocks
  KX_IS_A_DIRECTORY = 2048,
  KX_TOO_MANY_LINKS = 2049,
  KX_NO_SUCH_DIRECTORY = 2050,
  KX_NO_LINKS_ON_V1 = 2051,
  KX_NO_SUCH_FILE = 2052,
  KX_DIRECTORY_NOT_EMPTY = 2053,
  KX_MOVE_INTO_ITSELF = 2054,
};
// The words of those failures (any other status: lib_message's).
const char* write_message(lib_status code);

// The owner, mode and times a new inode gets.
struct new_inode_meta {
  uint16_t mode = 0;  // the permission bits (and set-id, sticky); the type is the call's
  uint16_t uid = 0;
  uint16_t gid = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;
};

struct fs_change {
  const volume* vol = nullptr;
  // Every block read or made, by block number, as it will be written; `dirty` those changed.
  std::map<uint32_t, std::vector<unsigned char>> blocks;
  std::map<uint32_t, bool> dirty;
  uint32_t zone_hint = 0;  // where the next zone is looked for first
};

// Starts a change of `vol`; KX_UNWRITABLE_FORMAT for a format that is not written.
lib_status begin_change(const volume& vol, fs_change& out);

// The blocks changed, as (byte offset from the file system's start, contents), in block order.
struct changed_block {
  uint64_t offset;
  const std::vector<unsigned char>* data;
};
std::vector<changed_block> changed_blocks(const fs_change& change);

// Inode `n` as the change has it.
lib_status change_read_inode(fs_change& change, uint32_t n, minix_inode& out);
lib_status change_write_inode(fs_change& change, uint32_t n, const minix_inode& inode);

// The inode number of `name` in directory inode `dir` (0: none).
lib_status change_find_entry(fs_change& change, const minix_inode& dir, const std::string& name, uint32_t& ino);

// Looks up an absolute path's components from the root, following no links: the inode
// number of the last one, 0 when it is missing (then `parent` is the directory that lacks it,
// and `missing` the index of the first missing component). KX_NOT_A_DIRECTORY when a
// component on the way is no directory.
lib_status change_lookup(fs_change& change, const std::vector<std::string>& components, uint32_t& ino, uint32_t& parent,
                         size_t& missing);

// A new directory `name` in directory `parent`: KX_FILE_EXISTS when the name is there.
lib_status make_directory(fs_change& change, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                          uint32_t& made);

// The regular file `name` in directory `parent` with `data`: made, or an existing regular file
// replaced (its data, and with `keep_meta` false only the size and times, else all of `meta`).
lib_status write_regular_file(fs_change& change, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                              bool replace_meta, const unsigned char* data, size_t size, uint32_t& written);

// A new symbolic link `name` to `target` (V2 and V3; KX_NO_LINKS_ON_V1 on V1).
lib_status write_symbolic_link(fs_change& change, uint32_t parent, const std::string& name, const new_inode_meta& meta,
                               const std::string& target, uint32_t& written);

// Removes the entry `name` of directory `parent` that is no directory; the inode and its
// zones are freed with its last link. KX_NO_SUCH_FILE when it is not there.
lib_status remove_file(fs_change& change, uint32_t parent, const std::string& name);

// Removes the empty directory `name` of `parent` (KX_DIRECTORY_NOT_EMPTY when it holds more
// than "." and "..").
lib_status remove_directory(fs_change& change, uint32_t parent, const std::string& name);

// The names in use in directory inode `dir`, "." and ".." left out, in directory order.
lib_status list_names(fs_change& change, uint32_t dir, std::vector<std::string>& names);

// Renames `from_name` in `from_parent` to `to_name` in `to_parent`: the inode keeps its
// data, only entries (and a moved directory's ".." and its parents' link counts) change. An
// existing target is replaced when both are files or the target an empty directory and the
// source a directory; a directory is never moved below itself (KX_MOVE_INTO_ITSELF).
lib_status rename_entry(fs_change& change, uint32_t from_parent, const std::string& from_name, uint32_t to_parent,
                        const std::string& to_name);

// A new entry `name` in `parent` for the existing inode `ino` (no directory): a hard link.
lib_status add_link(fs_change& change, uint32_t parent, const std::string& name, uint32_t ino);
