// Builds Minix file-system images and partitioned disks for the tests, independently of the
// library's readers: a file system is described node by node and laid out by fx_build.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using fx_bytes = std::vector<uint8_t>;

struct fx_node {
  uint16_t mode = 0100644;
  uint16_t nlinks = 1;
  uint16_t uid = 0;
  uint16_t gid = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;
  std::string data;                                     // file contents (directories: built from entries)
  std::vector<std::pair<uint32_t, std::string>> entries;  // directory entries in order, "." and ".." included
  bool sparse = false;        // zones and index zones holding only zeros are left as holes
  bool raw_zones = false;     // use `zones` as given and write no data
  uint32_t zones[10] = {};    // i_zone after fx_build (or as given with raw_zones)
  bool size_given = false;    // use `size` instead of the data's length
  int32_t size = 0;
  bool used = false;
};

struct fx_fs {
  int version = 2;            // 1, 2 or 3
  uint16_t name_len = 14;     // 14 or 30 on V1 and V2; 60 on V3
  uint32_t block_size = 1024; // V3: a power of two from 1024 to 32768
  bool big_endian = false;    // every multi-byte field of the file system written big-endian
  int log_zone_size = 0;
  uint32_t blocks = 1440;     // size of the file system in its own blocks
  uint32_t ninodes = 64;
  int16_t imap_blocks = 1;
  int16_t zmap_blocks = 1;
  std::vector<fx_node> nodes;  // nodes[0] unused; nodes[1] is the root
  // Filled by fx_build:
  uint32_t first_data_zone = 0;
  uint32_t next_zone = 0;
};

// A file system holding only its root directory (inode 1, with "." and ".."). The name
// length, block size and byte order may be changed before anything is added.
fx_fs fx_new_fs(int version, uint32_t blocks = 1440, uint32_t ninodes = 64, int log_zone_size = 0);
uint16_t fx_new_node(fx_fs& fs, const fx_node& node);
// Puts `node` at inode number `ino` (above every node so far), as a V3 disk may hold it.
uint32_t fx_place_node(fx_fs& fs, uint32_t ino, const fx_node& node);
void fx_link(fx_fs& fs, uint32_t dir, const std::string& name, uint32_t ino);  // appends an entry
uint16_t fx_mkdir(fx_fs& fs, uint16_t parent, const std::string& name, uint16_t mode = 040755);
// A directory at inode number `ino` (above every node so far), as fx_place_node puts it.
uint32_t fx_place_dir(fx_fs& fs, uint32_t parent, const std::string& name, uint32_t ino);
uint16_t fx_file(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& data,
                 uint16_t mode = 0100644);
uint16_t fx_sparse_file(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& data);
// A symbolic link (mode 0120777): the target's bytes at the start of its first zone, i_size of
// them, without a terminator, as Linux and Minix write it.
uint16_t fx_symlink(fx_fs& fs, uint16_t dir, const std::string& name, const std::string& target);
fx_node& fx_at(fx_fs& fs, uint16_t ino);

// Lays the file system out: superblock, inode table, directories, files and their zones.
fx_bytes fx_build(fx_fs& fs);

// Helpers on built images.
uint32_t fx_inode_table_block(const fx_fs& fs);
size_t fx_inode_offset(const fx_fs& fs, uint32_t ino);  // byte offset of the on-disk inode
size_t fx_dir_entry_size(const fx_fs& fs);
// Little-endian fields (partition tables, and file systems of the PC's byte order).
void fx_put16(fx_bytes& img, size_t offset, uint16_t v);
void fx_put32(fx_bytes& img, size_t offset, uint32_t v);
uint16_t fx_get16(const fx_bytes& img, size_t offset);
uint32_t fx_get32(const fx_bytes& img, size_t offset);
// Fields of the file system, in its byte order.
void fx_put16(const fx_fs& fs, fx_bytes& img, size_t offset, uint16_t v);
void fx_put32(const fx_fs& fs, fx_bytes& img, size_t offset, uint32_t v);
uint16_t fx_get16(const fx_fs& fs, const fx_bytes& img, size_t offset);
uint32_t fx_get32(const fx_fs& fs, const fx_bytes& img, size_t offset);
// Writes zone number `zone` into slot `slot` of inode `ino` (16 or 32 bits as the format has it).
void fx_set_zone(const fx_fs& fs, fx_bytes& img, uint32_t ino, int slot, uint32_t zone);
void fx_set_size(const fx_fs& fs, fx_bytes& img, uint32_t ino, int32_t size);

// Partitioned disks.
struct fx_part {
  uint8_t type;
  uint32_t start;  // absolute sector
  uint32_t size;   // sectors
};
// A disk of `sectors` sectors whose sector 0 holds the four primary entries (fewer given: empty).
fx_bytes fx_new_disk(uint32_t sectors, const std::vector<fx_part>& primaries, bool signature = true);
// Writes a sub-partition table into the sector `table_sector` (the primary's first sector).
void fx_set_subparts(fx_bytes& disk, uint32_t table_sector, const std::vector<fx_part>& subs, bool signature = true);
// Copies a file-system image to the disk at `start_sector`.
void fx_place(fx_bytes& disk, uint32_t start_sector, const fx_bytes& image);
// Writes a swap signature at the end of the first 4096 bytes of the area starting at `start_sector`.
void fx_swap_signature(fx_bytes& disk, uint32_t start_sector);

// Seconds since 1970 of a UTC calendar date, for the times of nodes.
int32_t fx_utc(int year, int month, int day, int hour = 0, int minute = 0);

// Files on the host.
void fx_write_file(const std::string& path, const fx_bytes& bytes);
void fx_write_text(const std::string& path, const std::string& text);
fx_bytes fx_read_file(const std::string& path);
std::string fx_temp_dir();  // a fresh directory, removed at the end of the test program
