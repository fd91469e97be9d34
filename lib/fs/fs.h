// Minix file access: inodes of every format in the V2 layout, whole-file reads through the
// zone lists and directories. The path lookup is in lib/fs/path.h, a file's data as runs for
// a writer in lib/fs/file_runs.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/device/layouts.h"
#include "lib/device/volume.h"

// The 64-byte V2 inode: the in-memory form of every inode.
struct minix_inode {
  uint16_t i_mode;
  uint16_t i_nlinks;
  uint16_t i_uid;
  uint16_t i_gid;
  int32_t i_size;
  // Seconds since 1970, unsigned as the Linux driver reads and writes them (to 2106).
  uint32_t i_atime;
  uint32_t i_mtime;
  uint32_t i_ctime;
  uint32_t i_zone[inode_v2::zone_slots];
};
static_assert(sizeof(minix_inode) == inode_v2::bytes);

// The 32-byte V1 inode as it lies on disk.
struct v1_inode {
  uint16_t i_mode;
  uint16_t i_uid;
  int32_t i_size;
  uint32_t i_mtime;
  uint8_t i_gid;
  uint8_t i_nlinks;
  uint16_t i_zone[inode_v1::zone_slots];
};
static_assert(sizeof(v1_inode) == inode_v1::bytes);

// The slots of an inode's zone list: the direct zones, then the single-, double- and (V2
// and V3 only) triple-indirect zone.
constexpr int DIRECT_ZONES = 7;
constexpr int SINGLE_INDIRECT_SLOT = DIRECT_ZONES;
constexpr int DOUBLE_INDIRECT_SLOT = SINGLE_INDIRECT_SLOT + 1;
constexpr int TRIPLE_INDIRECT_SLOT = DOUBLE_INDIRECT_SLOT + 1;
static_assert(TRIPLE_INDIRECT_SLOT + 1 == inode_v2::zone_slots && DOUBLE_INDIRECT_SLOT + 1 == inode_v1::zone_slots);

constexpr uint16_t I_TYPE = 0xF000;
constexpr uint16_t I_REGULAR = 0x8000;
constexpr uint16_t I_DIRECTORY = 0x4000;
constexpr uint16_t I_CHAR_SPECIAL = 0x2000;
constexpr uint16_t I_BLOCK_SPECIAL = 0x6000;
constexpr uint16_t I_SYMBOLIC_LINK = 0xA000;
constexpr uint16_t I_NAMED_PIPE = 0x1000;
constexpr uint16_t I_SOCKET = 0xC000;
constexpr uint32_t ROOT_INODE = 1;

inline uint16_t file_type(uint16_t mode) { return mode & I_TYPE; }
inline bool is_regular(uint16_t mode) { return file_type(mode) == I_REGULAR; }
inline bool is_directory(uint16_t mode) { return file_type(mode) == I_DIRECTORY; }
inline bool is_symbolic_link(uint16_t mode) { return file_type(mode) == I_SYMBOLIC_LINK; }

// An inode handed to a caller, who owns it.
using inode_ptr = std::unique_ptr<minix_inode>;

// Inode `n` of the volume (1 to s_ninodes, else KX_BAD_INODE), or the status of a failed read.
lib_status read_inode(const volume& vol, uint32_t n, minix_inode& out);
// The same, as an inode the caller owns (`out`, null on failure); a failure has the prefix
// "get_inode".
kx_status fetch_inode(const volume& vol, uint32_t n, inode_ptr& out);
minix_inode v1_to_v2(const v1_inode& old);
// The inode whose on-disk record (of the volume's format) is at `raw`.
void decode_inode(const volume& vol, const unsigned char* raw, minix_inode& out);

// The target of the symbolic link `link`: the first i_size bytes of its first zone, up to a
// NUL byte if one comes earlier. KX_DAMAGED_LINK when the size is negative or larger than one
// block or the first zone is 0, else the status of a failed read; `target` is then empty.
lib_status read_link(const volume& vol, const minix_inode& link, std::string& target);

// Reads every block that the inode's zone lists reach into `buffer`, never past
// `buffer_size` bytes, and sets `got` to how many bytes it wrote. Zero zones inside the
// file's size are holes and read as zeros. A failed read fails with the prefix of its depth
// in the zone lists ("readfile1" to "readfile10"). The read stops at a zone that the lists
// name a second time: with `repeated` given it is set, else that fails with "read_file".
kx_status read_file(void* buffer, size_t buffer_size, const minix_inode& inode, const volume& vol, size_t& got,
                    bool* repeated = nullptr);

// A read of `length` bytes of the file from byte `offset` into `buffer`, cut at the file's
// size; `got` is how many bytes were written. Only the index zones on the way to the zones
// that hold those bytes are read, and those zones' blocks; holes read as zeros. A failed read
// has the prefix of its depth in the zone lists, as read_file's; a part of the file that its
// zone lists cannot reach fails with "read_file" and KX_DAMAGED_FILE. The lists are not
// checked for a zone named twice: summarize_zones tells how far they hold without one.
kx_status read_file_range(const volume& vol, const minix_inode& inode, uint64_t offset, size_t length, void* buffer,
                          size_t& got);

// What the zone lists of an inode hold, within its size.
struct zone_summary {
  uint64_t zones = 0;  // the zones they name, index zones included, holes not
  // The bytes from the file's start that its lists serve soundly: all of its size, or up to
  // a zone named a second time (damage KX_REPEATED_ZONE), the end of what the lists reach
  // (KX_DAMAGED_FILE) or an index zone that cannot be read (the status tells of that read).
  uint64_t reach = 0;
  lib_status damage = 0;
  uint32_t highest = 0;  // the highest zone number they name
};
// Walks the lists of `inode`, reading its index zones but no data.
kx_status summarize_zones(const volume& vol, const minix_inode& inode, zone_summary& out);

// The free inodes and zones, as the bitmaps count them: the bits past bit 0 (never free) up to
// the last inode and the last zone, each bitmap in its own blocks after the superblock.
struct free_counts {
  uint32_t inodes = 0;
  uint32_t zones = 0;
  bool counted = false;  // false: a bitmap is too short for the bits the superblock counts
};
// Fails when a bitmap cannot be read.
lib_status count_free(const volume& vol, free_counts& out);

// The largest directory taken as sound: far above what any Minix directory holds.
constexpr int32_t MAX_DIRECTORY_BYTES = 16 * 1024 * 1024;

// One directory entry: its inode number (0: a free slot) and its name, `name_len` bytes
// padded with NULs; a name of the full length has no terminator.
struct dir_slot {
  uint32_t d_ino;
  const char* d_name;
  uint16_t name_len;
  std::string_view name() const;  // up to the first NUL, at most name_len bytes
};

// A directory's data read whole, as entries of the volume's entry size: `i_size` / entry
// size of them, in directory order. A damaged size (negative, or larger than any Minix
// directory) or a zone named twice in its lists fails with `prefix`. The buffer holds whole
// zones plus one spare zero entry.
// Memory that is written whole before it is read: the elements are left as they are when
// the vector grows, instead of being zero-filled first.
template <class T>
struct uninitialized_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  uninitialized_allocator() = default;
  template <class U>
  uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct dir_data {
  std::vector<unsigned char, uninitialized_allocator<unsigned char>> bytes;
  uint32_t count = 0;  // number of entries examined
  const volume* vol = nullptr;
  dir_slot entry(uint32_t i) const;
};
kx_status read_directory(const minix_inode& dir, const volume& vol, const char* prefix, dir_data& out);
