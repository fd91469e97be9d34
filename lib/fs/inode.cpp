// Inodes of every format, delivered in the V2 layout.
#include <cstring>
#include <new>

#include "lib/device/layouts.h"
#include "lib/fs/fs.h"

namespace {

// The block that holds the inode being fetched; every fetch reads it afresh. One a thread:
// threads fetch inodes of one volume at once.
thread_local unsigned char inode_block[MAX_BLOCK_SIZE];

v1_inode decode_v1(const volume& vol, const unsigned char* p) {
  using f = inode_v1;
  const bool be = vol.variant.big_endian;
  v1_inode v{};
  v.i_mode = read_field(p, f::i_mode, be);
  v.i_uid = read_field(p, f::i_uid, be);
  v.i_size = static_cast<int32_t>(read_field(p, f::i_size, be));
  v.i_mtime = read_field(p, f::i_mtime, be);
  v.i_gid = read_field(p, f::i_gid);
  v.i_nlinks = read_field(p, f::i_nlinks);
  for (int i = 0; i < f::zone_slots; ++i) v.i_zone[i] = read_field(p, element(f::i_zone, i), be);
  return v;
}

void decode_v2(const volume& vol, const unsigned char* p, minix_inode& n) {
  using f = inode_v2;
  const bool be = vol.variant.big_endian;
  n.i_mode = read_field(p, f::i_mode, be);
  n.i_nlinks = read_field(p, f::i_nlinks, be);
  n.i_uid = read_field(p, f::i_uid, be);
  n.i_gid = read_field(p, f::i_gid, be);
  n.i_size = static_cast<int32_t>(read_field(p, f::i_size, be));
  n.i_atime = read_field(p, f::i_atime, be);
  n.i_mtime = read_field(p, f::i_mtime, be);
  n.i_ctime = read_field(p, f::i_ctime, be);
  for (int i = 0; i < f::zone_slots; ++i) n.i_zone[i] = read_field(p, element(f::i_zone, i), be);
}

}  // namespace

minix_inode v1_to_v2(const v1_inode& old) {
  minix_inode n{};
  n.i_mode = old.i_mode;
  n.i_uid = old.i_uid;
  n.i_size = old.i_size;
  n.i_nlinks = old.i_nlinks;
  n.i_gid = old.i_gid;
  n.i_atime = old.i_mtime;
  n.i_mtime = old.i_mtime;
  n.i_ctime = old.i_mtime;
  for (int i = 0; i < inode_v1::zone_slots; ++i) n.i_zone[i] = old.i_zone[i];
  n.i_zone[TRIPLE_INDIRECT_SLOT] = 0;
  return n;
}

lib_status read_inode(const volume& vol, uint32_t n, minix_inode& out) {
  // Inode 0 marks a free slot and numbers past s_ninodes lie outside the inode table: only a
  // damaged directory names them, and reading whatever block lies there would pass data or
  // bitmap bytes off as an inode.
  if (n == 0 || n > vol.sb.s_ninodes) return KX_BAD_INODE;
  const uint64_t block = vol.inode_table_block + static_cast<uint64_t>((n - 1u) / vol.inodes_per_block);
  const uint32_t slot = (n - 1u) % vol.inodes_per_block;
  const lib_status st = read_blocks(vol, block, 1, inode_block);
  if (st) return st;
  decode_inode(vol, inode_block + static_cast<size_t>(slot) * vol.inode_size, out);
  return 0;
}

void decode_inode(const volume& vol, const unsigned char* raw, minix_inode& out) {
  if (vol.inode_size == sizeof(minix_inode)) {
    decode_v2(vol, raw, out);
  } else {
    out = v1_to_v2(decode_v1(vol, raw));
  }
}

kx_status fetch_inode(const volume& vol, uint32_t n, inode_ptr& out) {
  out.reset(new (std::nothrow) minix_inode{});
  if (!out) return kx_failure("get_inode", KX_NO_MEMORY);
  const lib_status st = read_inode(vol, n, *out);
  if (st) {
    out.reset();
    return kx_failure("get_inode", st);
  }
  return {};
}
