#include "lib/device/volume.h"

namespace {

uint16_t read16(const unsigned char* p, bool big_endian) { return big_endian ? get_be16(p) : get_le16(p); }
uint32_t read32(const unsigned char* p, bool big_endian) { return big_endian ? get_be32(p) : get_le32(p); }

}  // namespace

super_block decode_super_block(const unsigned char* s, const fs_variant& variant) {
  const bool be = variant.big_endian;
  super_block sb{};
  if (variant.version == 3) {
    sb.s_ninodes = read32(s + 0, be);
    sb.s_imap_blocks = static_cast<int16_t>(read16(s + 6, be));
    sb.s_zmap_blocks = static_cast<int16_t>(read16(s + 8, be));
    sb.s_firstdatazone = read16(s + 10, be);
    sb.s_log_zone_size = static_cast<int16_t>(read16(s + 12, be));
    sb.s_max_size = read32(s + 16, be);
    sb.s_zones = read32(s + 20, be);
    sb.s_magic = read16(s + 24, be);
    sb.s_blocksize = read16(s + 28, be);
    sb.s_disk_version = s[30];
    return sb;
  }
  sb.s_ninodes = read16(s + 0, be);
  sb.s_nzones = read16(s + 2, be);
  sb.s_imap_blocks = static_cast<int16_t>(read16(s + 4, be));
  sb.s_zmap_blocks = static_cast<int16_t>(read16(s + 6, be));
  sb.s_firstdatazone = read16(s + 8, be);
  sb.s_log_zone_size = static_cast<int16_t>(read16(s + 10, be));
  sb.s_max_size = read32(s + 12, be);
  sb.s_magic = read16(s + 16, be);
  sb.s_zones = read32(s + 20, be);
  return sb;
}

lib_status block_sector(const volume& v, uint64_t block, uint32_t& sector) {
  const uint64_t s = static_cast<uint64_t>(v.first_sector) + block * v.block_sectors;
  if (s > 0xFFFFFFFFull) return KX_BEYOND_DISK;
  sector = static_cast<uint32_t>(s);
  return 0;
}

lib_status read_blocks(const volume& v, uint64_t block, uint32_t count, void* buffer) {
  uint32_t sector = 0;
  const lib_status st = block_sector(v, block, sector);
  if (st) return st;
  return readdisk(v.drive, sector, static_cast<uint16_t>(count * v.block_sectors), buffer);
}

int init_fs(uint16_t drive, uint16_t part_index, const part_table& table, volume& vol) {
  fs_variant variant;
  const int r = getfstype(drive, table[part_index], &variant);
  if (r < 0) report_drive_error("init_fs:getfstype", -r, drive);
  if (!is_minix(r)) report_not_minix("init_fs", drive, part_index, table);
  vol.drive = drive;
  vol.part_index = part_index;
  vol.first_sector = table[part_index].start;
  vol.sectors = table[part_index].size;
  vol.fs_type = r;
  vol.variant = variant;
  return 0;
}

uint32_t super_block_size(const super_block& sb, const fs_variant& variant) {
  if (variant.version != 3) return MIN_BLOCK_SIZE;
  const uint32_t b = sb.s_blocksize;
  const bool power_of_two = b != 0 && (b & (b - 1)) == 0;
  return power_of_two && b >= MIN_BLOCK_SIZE && b <= MAX_BLOCK_SIZE ? b : 0;
}

bool accept_super_block(const super_block& sb, const fs_variant& variant, volume& vol) {
  if (variant.version == 0) return false;
  if (sb.s_ninodes < 1 || sb.s_imap_blocks < 1 || sb.s_zmap_blocks < 1) return false;
  if ((variant.version == 1 ? sb.s_nzones : sb.s_zones) == 0) return false;
  const uint32_t block_size = super_block_size(sb, variant);
  if (block_size == 0) return false;
  if (sb.s_log_zone_size < 0 || sb.s_log_zone_size > 8) return false;
  const uint32_t zone_bytes = block_size << sb.s_log_zone_size;
  if (zone_bytes > MAX_ZONE_BYTES) return false;

  const bool v1 = variant.version == 1;
  vol.variant = variant;
  vol.name_len = variant.name_len;
  vol.dir_ino_bytes = variant.version == 3 ? 4 : 2;
  vol.dir_entry_size = static_cast<uint16_t>(vol.dir_ino_bytes + vol.name_len);
  vol.block_size = block_size;
  vol.block_sectors = block_size / 512;
  vol.zone_blocks = 1u << sb.s_log_zone_size;
  vol.zone_bytes = zone_bytes;
  vol.zone_number_bytes = v1 ? 2 : 4;
  vol.index_entries = zone_bytes / vol.zone_number_bytes;
  vol.index_levels = v1 ? 2 : 3;
  vol.inode_size = v1 ? 32 : 64;
  vol.inodes_per_block = block_size / vol.inode_size;
  vol.inode_table_block = 2u + static_cast<uint16_t>(sb.s_imap_blocks) + static_cast<uint16_t>(sb.s_zmap_blocks);
  vol.sb = sb;
  return true;
}

void load_super_block(volume& vol, const char* read_prefix, const char* prefix) {
  unsigned char sector[512];
  const lib_status st = read_part_sector(vol.drive, vol.first_sector, 2, sector);
  if (st) report_error(read_prefix, st);
  const fs_variant variant = minix_variant(sector);
  if (!accept_super_block(decode_super_block(sector, variant), variant, vol)) report_error(prefix, KX_NOT_MINIX);
}

void open_volume(const std::string& device, const char* read_prefix, const char* prefix, volume& vol,
                 const std::function<void()>& recognised) {
  // Names longer than the tools' 10-byte buffers are improper like every other bad name.
  if (device.size() > max_device_text) report_error("name2parms", KX_BAD_DEVICE_NAME);
  part_table table;
  uint16_t drive = 0;
  uint16_t index = 0;
  name2parms(drive, index, device.c_str(), table);
  init_fs(drive, index, table, vol);
  if (recognised) recognised();
  load_super_block(vol, read_prefix, prefix);
}
