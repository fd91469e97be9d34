/*
 * Takes a device name to an open Minix volume. open_volume calls find_volume, which resolves the
 * name and has init_fs recognise the file system and record where it lies; load_super_block then
 * reads the superblock and accept_super_block derives the block, zone and inode quantities. That
 * order matters: the superblock read needs the disk and first sector that init_fs stores, and
 * block_sector and read_blocks need the block_sectors set on acceptance.
 */
#include "lib/device/volume.h"

lib_status block_sector(const volume& v, uint64_t block, uint32_t& sector) {
  // Summed in 64 bits so that a result past 32 bits is seen and not wrapped: first sector 63 and
  // block 10 of 2 sectors give 83.
  const uint64_t s = static_cast<uint64_t>(v.first_sector) + block * v.block_sectors;
  if (s > 0xFFFFFFFFull) return KX_BEYOND_DISK;
  sector = static_cast<uint32_t>(s);
  return 0;
}

lib_status read_blocks(const volume& v, uint64_t block, uint32_t count, void* buffer) {
  uint32_t sector = 0;
  const lib_status st = block_sector(v, block, sector);
  if (st) return st;
  // The request carries its length in 16 bits, so count times block_sectors must not exceed 65535:
  // with 8 sectors a block, at most 8191 blocks.
  return readdisk(*v.disk, sector, static_cast<uint16_t>(count * v.block_sectors), buffer);
}

kx_status init_fs(const std::shared_ptr<drive_handle>& drive, uint16_t part_index, const part_table& table, volume& vol,
                  const recognition_prefixes& prefixes, unsigned char* super_sector) {
  fs_variant variant;
  const int r = getfstype(*drive, table[part_index], &variant, super_sector);
  // A negative answer is a negated error code, made positive again for the report.
  if (r < 0) return drive_failure(prefixes.read, -r, drive);
  if (!is_minix(r)) return not_minix_failure(prefixes.not_minix, drive, part_index, table);
  vol.drive = drive->drive;
  vol.disk = drive;
  vol.part_index = part_index;
  vol.first_sector = table[part_index].start;
  vol.sectors = table[part_index].size;
  vol.fs_type = r;
  vol.variant = variant;
  return {};
}

bool accept_super_block(const super_block& sb, const fs_variant& variant, volume& vol) {
  if (variant.version == 0) return false;
  // The bitmap counts are signed, so disk values from 0x8000 on arrive negative and are refused
  // here.
  if (sb.s_ninodes < 1 || sb.s_imap_blocks < 1 || sb.s_zmap_blocks < 1) return false;
  if ((variant.version == 1 ? sb.s_nzones : sb.s_zones) == 0) return false;
  const uint32_t block_size = super_block_size(sb, variant);
  if (block_size == 0) return false;
  // Checked before the shift, which is undefined for a negative count. At the limit of 8,
  // 1024-byte blocks give 262144-byte zones, just MAX_ZONE_BYTES.
  if (sb.s_log_zone_size < 0 || sb.s_log_zone_size > 8) return false;
  const uint32_t zone_bytes = block_size << sb.s_log_zone_size;
  if (zone_bytes > MAX_ZONE_BYTES) return false;

  // Every check is passed; vol is written only from here on.
  const bool v1 = variant.version == 1;
  vol.variant = variant;
  vol.name_len = variant.name_len;
  vol.dir_ino_bytes = variant.version == 3 ? dir_entry_v3::d_ino.width : dir_entry_v1::d_ino.width;
  // 2 + 14 = 16, 2 + 30 = 32 or 4 + 60 = 64 bytes.
  vol.dir_entry_size = static_cast<uint16_t>(vol.dir_ino_bytes + vol.name_len);
  vol.block_size = block_size;
  vol.block_sectors = block_size / SECTOR_SIZE;
  vol.zone_blocks = 1u << sb.s_log_zone_size;
  vol.zone_bytes = zone_bytes;
  vol.zone_number_bytes = v1 ? inode_v1::i_zone.width : inode_v2::i_zone.width;
  // A 1024-byte zone holds 512 two-byte numbers on V1, 256 four-byte ones otherwise.
  vol.index_entries = zone_bytes / vol.zone_number_bytes;
  vol.index_levels = v1 ? 2 : 3;
  vol.inode_size = v1 ? inode_v1::bytes : inode_v2::bytes;
  vol.inodes_per_block = block_size / vol.inode_size;
  vol.inode_table_block =
      FIRST_BITMAP_BLOCK + static_cast<uint16_t>(sb.s_imap_blocks) + static_cast<uint16_t>(sb.s_zmap_blocks);
  vol.sb = sb;
  return true;
}

kx_status load_super_block(volume& vol, const char* read_prefix, const char* prefix) {
  unsigned char sector[SECTOR_SIZE];
  const lib_status st = read_part_sector(*vol.disk, vol.first_sector, SUPER_BLOCK_SECTOR, sector);
  if (st) return kx_failure(read_prefix, st);
  // The variant is worked out afresh from this sector, and on acceptance replaces the one init_fs
  // stored.
  const fs_variant variant = minix_variant(sector);
  if (!accept_super_block(decode_super_block(sector, variant), variant, vol)) return kx_failure(prefix, KX_NOT_MINIX);
  return {};
}

kx_status find_volume(const std::string& device, volume& vol, const recognition_prefixes& prefixes,
                      unsigned char* super_sector) {
  // Names longer than the tools' 10-byte buffers are improper like every other bad name.
  if (device.size() > max_device_text) return kx_failure("name2parms", KX_BAD_DEVICE_NAME);
  part_table table;
  uint16_t drive = 0;
  uint16_t index = 0;
  std::shared_ptr<drive_handle> disk;
  kx_status st = name2parms(drive, index, device.c_str(), table, disk);
  // Held on a failure too, so that what its opening told is not told again by the next.
  if (disk) vol.disk = disk;
  if (st.failed()) return st;
  return init_fs(disk, index, table, vol, prefixes, super_sector);
}

kx_status open_volume(const std::string& device, const char* read_prefix, const char* prefix, volume& vol) {
  if (kx_status st = find_volume(device, vol); st.failed()) return st;
  return load_super_block(vol, read_prefix, prefix);
}
