// Inodes of both formats, delivered in the V2 layout.
#include <cstring>
#include <new>

#include "lib/fs/fs.h"

namespace {

// The block that holds the inode being fetched; every fetch reads it afresh.
unsigned char inode_block[1024];

constexpr uint32_t v1_inode_bytes = 32;
constexpr uint32_t v2_inode_bytes = 64;

minix_inode* new_inode(const char* prefix) {
  minix_inode* p = new (std::nothrow) minix_inode{};
  if (!p) report_error(prefix, KX_NO_MEMORY);
  return p;
}

v1_inode decode_v1(const unsigned char* p) {
  v1_inode v{};
  v.i_mode = get_le16(p + 0);
  v.i_uid = get_le16(p + 2);
  v.i_size = static_cast<int32_t>(get_le32(p + 4));
  v.i_mtime = static_cast<int32_t>(get_le32(p + 8));
  v.i_gid = p[12];
  v.i_nlinks = p[13];
  for (int i = 0; i < 9; ++i) v.i_zone[i] = get_le16(p + 14 + 2 * i);
  return v;
}

void decode_v2(const unsigned char* p, minix_inode& n) {
  n.i_mode = get_le16(p + 0);
  n.i_nlinks = get_le16(p + 2);
  n.i_uid = get_le16(p + 4);
  n.i_gid = get_le16(p + 6);
  n.i_size = static_cast<int32_t>(get_le32(p + 8));
  n.i_atime = static_cast<int32_t>(get_le32(p + 12));
  n.i_mtime = static_cast<int32_t>(get_le32(p + 16));
  n.i_ctime = static_cast<int32_t>(get_le32(p + 20));
  for (int i = 0; i < 10; ++i) n.i_zone[i] = get_le32(p + 24 + 4 * i);
}

}  // namespace

uint32_t zone_blocks(const minix_fs& fs) {
  // The low 8 bits are the shift count (the superblock loader accepts only 0 to 8).
  return 1u << ((static_cast<uint16_t>(fs.log_zone_size) & 0xff) & 31);
}

uint32_t index_entries(const minix_fs& fs) { return zone_blocks(fs) * (fs.fs_type == FS_MINIX_V2 ? 256u : 512u); }

inode_ptr v1_to_v2(const v1_inode& old) {
  inode_ptr n(new_inode("v1_to_v2"));
  n->i_mode = old.i_mode;
  n->i_uid = old.i_uid;
  n->i_size = old.i_size;
  n->i_nlinks = old.i_nlinks;
  n->i_gid = old.i_gid;
  n->i_atime = old.i_mtime;
  n->i_mtime = old.i_mtime;
  n->i_ctime = old.i_mtime;
  for (int i = 0; i < 9; ++i) n->i_zone[i] = old.i_zone[i];
  n->i_zone[9] = 0;
  return n;
}

inode_ptr fetch_inode(const minix_fs& fs, const super_block& sb, uint16_t n) {
  // Inode 0 marks a free slot and numbers past s_ninodes lie outside the inode table: only a
  // damaged directory names them, and reading whatever block lies there would pass data or
  // bitmap bytes off as an inode.
  if (n == 0 || n > sb.s_ninodes) report_error("get_inode", KX_BAD_INODE);
  const bool v2 = fs.fs_type == FS_MINIX_V2;
  const uint32_t per_block = 1024 / (v2 ? v2_inode_bytes : v1_inode_bytes);
  const uint32_t base = 2u + static_cast<uint32_t>(static_cast<uint16_t>(sb.s_imap_blocks)) +
                        static_cast<uint32_t>(static_cast<uint16_t>(sb.s_zmap_blocks));
  const uint32_t block = base + (n - 1u) / per_block;
  const uint32_t slot = (n - 1u) % per_block;
  const uint64_t sector = static_cast<uint64_t>((*fs.table)[fs.part_index].start) + 2ull * block;
  lib_status st = KX_BEYOND_DISK;
  if (sector <= 0xFFFFFFFFull) st = readdisk(fs.drive, static_cast<uint32_t>(sector), 2, inode_block);
  if (st) report_error("get_inode", st);
  if (v2) {
    inode_ptr p(new_inode("get_inode"));
    decode_v2(inode_block + slot * v2_inode_bytes, *p);
    return p;
  }
  const v1_inode old = decode_v1(inode_block + slot * v1_inode_bytes);
  return v1_to_v2(old);
}
