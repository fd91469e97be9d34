// A reader of the Minix file systems inside image bytes, of every variant and in either byte
// order, kept apart from the library's readers: the tests find with it the bytes they damage,
// check what an image holds, and turn corpus images into the images a big-endian machine
// would have written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

struct mi_fs {
  uint64_t start = 0;  // byte offset of the file system in the image
  int version = 0;     // 1, 2 or 3
  bool big_endian = false;
  uint16_t magic = 0;  // as the file system's own byte order reads it
  int name_len = 14;
  uint32_t entry_size = 16;  // directory entry
  uint32_t inode_size = 32;
  uint32_t zone_width = 2;  // bytes of a zone number
  uint32_t block_size = 1024;
  uint32_t zone_size = 1024;  // bytes
  uint32_t ninodes = 0;
  uint32_t zones = 0;
  uint16_t imap_blocks = 0, zmap_blocks = 0;
  uint64_t superblock = 0;   // byte offset in the image
  uint64_t inode_table = 0;  // byte offset in the image
};

struct mi_inode {
  uint16_t mode = 0, nlinks = 0, uid = 0, gid = 0;
  int32_t size = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;
  uint32_t zones[10] = {};
};

struct mi_entry {
  uint32_t ino = 0;
  std::string name;  // without the padding NULs
  uint64_t at = 0;   // byte offset of the entry in the image
};

// The file system that begins `start` bytes into the image, if its superblock has a Minix magic.
std::optional<mi_fs> mi_open(const fx_bytes& image, uint64_t start);
// Every Minix file system of an image: the image itself, or the partitions and sub-partitions
// (type 0x81) of a partitioned disk, in table order.
std::vector<mi_fs> mi_filesystems(const fx_bytes& image);

uint32_t mi_get(const fx_bytes& image, const mi_fs& fs, uint64_t at, int width);
void mi_put(fx_bytes& image, const mi_fs& fs, uint64_t at, int width, uint32_t value);

uint64_t mi_inode_at(const mi_fs& fs, uint32_t ino);
mi_inode mi_read_inode(const fx_bytes& image, const mi_fs& fs, uint32_t ino);
// Byte offset of zone slot `slot` of inode `ino`.
uint64_t mi_zone_slot_at(const mi_fs& fs, uint32_t ino, int slot);
// The byte offset of each zone of the file's data within its size, in order; 0 for a hole.
std::vector<uint64_t> mi_data_zones(const fx_bytes& image, const mi_fs& fs, const mi_inode& inode);
std::string mi_read_data(const fx_bytes& image, const mi_fs& fs, const mi_inode& inode);
// Every slot of a directory, free ones included.
std::vector<mi_entry> mi_read_dir(const fx_bytes& image, const mi_fs& fs, const mi_inode& dir);
// The inode number that an absolute path names, or 0.
uint32_t mi_lookup(const fx_bytes& image, const mi_fs& fs, const std::string& path);

// Rewrites every Minix file system of the image in the other byte order, field by field: the
// superblock, every inode of the inode table, the inode number of every directory entry of
// every directory reached from the root, and every index zone of every file, directory and
// link reached. The bitmaps stay as they are: the tools never read them, and a machine of
// either order may address them as bytes. File data, boot blocks and partition tables stay
// too (PC partition tables are little-endian on every disk). Applied twice it gives the image
// it was given.
void mi_swap_byte_order(fx_bytes& image);
