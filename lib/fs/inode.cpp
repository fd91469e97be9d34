// Inodes of every format, delivered in the V2 layout.
#include <cstring>
#include <new>

#include "lib/fs/fs.h"

namespace {

// The block that holds the inode being fetched; every fetch reads it afresh.
unsigned char inode_block[MAX_BLOCK_SIZE];

v1_inode decode_v1(const volume& vol, const unsigned char* p) {
  v1_inode v{};
  v.i_mode = get16(vol, p + 0);
  v.i_uid = get16(vol, p + 2);
  v.i_size = static_cast<int32_t>(get32(vol, p + 4));
  v.i_mtime = get32(vol, p + 8);
  v.i_gid = p[12];
  v.i_nlinks = p[13];
  for (int i = 0; i < 9; ++i) v.i_zone[i] = get16(vol, p + 14 + 2 * i);
  return v;
}

void decode_v2(const volume& vol, const unsigned char* p, minix_inode& n) {
  n.i_mode = get16(vol, p + 0);
  n.i_nlinks = get16(vol, p + 2);
  n.i_uid = get16(vol, p + 4);
  n.i_gid = get16(vol, p + 6);
  n.i_size = static_cast<int32_t>(get32(vol, p + 8));
  n.i_atime = get32(vol, p + 12);
  n.i_mtime = get32(vol, p + 16);
  n.i_ctime = get32(vol, p + 20);
  for (int i = 0; i < 10; ++i) n.i_zone[i] = get32(vol, p + 24 + 4 * i);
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
  for (int i = 0; i < 9; ++i) n.i_zone[i] = old.i_zone[i];
  n.i_zone[9] = 0;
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
  const unsigned char* raw = inode_block + static_cast<size_t>(slot) * vol.inode_size;
  if (vol.inode_size == sizeof(minix_inode)) {
    decode_v2(vol, raw, out);
  } else {
    out = v1_to_v2(decode_v1(vol, raw));
  }
  return 0;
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
