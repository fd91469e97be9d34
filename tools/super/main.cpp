// kxsuper: where a Minix file system lies and the main fields of its superblock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "platform/dos/dos_start.h"
#include "tools/common/std_output.h"
#include "tools/common/report.h"
#include "tools/common/tool_help.h"

namespace {

const char* const usage_line = "Usage: kxsuper [ -a -? <device> ]";

const char* const more_options = "";

void print_help(std::FILE* out) {
  std::fprintf(out, "%s", "\n");
  std::fprintf(out, "%s", "Kxsuper.exe: print information on superblocks of minix filesystems.\n");
  std::fprintf(out, "%s", "\n");
  std::fprintf(out, "%s (%s). %s.\n", kx_credit_line,
               "V1 and V2 with 14- or 30-character names, V3 with blocks of 1 to 32 KiB, written little- or big-endian",
               kx_rights_line);
  const char* const lines[] = {
      "\n",
      "\n",
      "Usage: kxsuper [ -a -? <device:> ]\n",
      "where device is a device name in Minix format (e.g, hd3a).\n",
      "-a: print info on all Minix filesystems on first two ATA fixed disks.\n",
      "If no arguments are given, gets device name from the KXCWD envar.\n",
  };
  for (const char* line : lines) std::fprintf(out, "%s", line);
}

// The superblock as the variant lays it out, in the disk's byte order; printed without any
// test of its values.
void print_fields(const super_block& sb, const fs_variant& variant) {
  std::printf("Relevant fields in super-block (decimal,unless noted):\n");
  // Every field unsigned, as the Linux driver reads them: V1 and V2 keep 16-bit counts.
  std::printf("%-16s = %lu\t Usable number of inodes on minor device\n", "s_ninodes",
              static_cast<unsigned long>(sb.s_ninodes));
  if (variant.version != 3) {
    std::printf("%-16s = %u\t Total device size, including bitmaps etc\n", "s_nzones", sb.s_nzones);
  }
  std::printf("%-16s = %u\t # of blocks used by inode bit map\n", "s_imap_blocks",
              static_cast<uint16_t>(sb.s_imap_blocks));
  std::printf("%-16s = %u\t # of blocks used by zone bit map\n", "s_zmap_blocks",
              static_cast<uint16_t>(sb.s_zmap_blocks));
  std::printf("%-16s = %u\t # of first data zone\n", "s_firstdatazone", sb.s_firstdatazone);
  std::printf("%-16s = %u\t log2 of blocks/zone \n", "s_log_zone_size", static_cast<uint16_t>(sb.s_log_zone_size));
  std::printf("%-16s = %lu\t maximum file size on this device \n", "s_max_size",
              static_cast<unsigned long>(sb.s_max_size));
  std::printf("%-16s = %X\t (Hex) magic number to recognize super-blocks \n", "s_magic", sb.s_magic);
  std::printf("%-16s = %lu\t number of zones (replaces s_nzones in V2) \n", "s_zones",
              static_cast<unsigned long>(sb.s_zones));
  if (variant.version == 3) {
    std::printf("%-16s = %u\t block size in bytes \n", "s_blocksize", sb.s_blocksize);
    std::printf("%-16s = %u\t file system format sub-version \n", "s_disk_version", sb.s_disk_version);
  }
}

// "V1", "V2", and for the other variants what sets them apart.
std::string variant_name(const fs_variant& v) {
  std::string name = "V" + std::to_string(v.version);
  if (v.version != 3 && v.name_len != 14) name += " " + std::to_string(v.name_len) + "-char";
  if (v.big_endian) name += " big-endian";
  return name;
}

// What is printed of one file system, from `sector`, the sector of its superblock that
// recognising it read. A V3 superblock gives the block size the size line counts in, and must
// be acceptable: false when it is not (nothing is printed then).
bool print_fs_block(const char* name, uint16_t drive, int number, const fs_variant& variant, const part_entry& e,
                    const unsigned char* sector) {
  uint32_t block_size = MIN_BLOCK_SIZE;
  if (variant.version == 3) {
    volume vol;
    if (!accept_super_block(decode_super_block(sector, variant), variant, vol)) return false;
    block_size = vol.block_size;
  }
  std::printf("Minix %s Filesystem %s (disk  0x%x, partition index %d)\n\n", variant_name(variant).c_str(), name,
              drive, number);
  std::printf("Starting sector of filesystem = %lu\n", static_cast<unsigned long>(e.start));
  // Computed in 64 bits: a partition of 4 GiB or more shows its true size.
  const unsigned long long bytes = static_cast<unsigned long long>(e.size) * SECTOR_SIZE;
  std::printf("Partition size = %llu bytes = %llu blocks = %lu sectors\n\n", bytes, bytes / block_size,
              static_cast<unsigned long>(e.size));
  print_fields(decode_super_block(sector, variant), variant);
  return true;
}

int failed(const kx_status& st) {
  print_failure(st);
  return 1;
}

int report_one(const std::string& device) {
  volume vol;
  unsigned char sector[SECTOR_SIZE];
  if (kx_status st = find_volume(device, vol, {"kxsuper:getfstype", "kxsuper"}, sector); st.failed()) return failed(st);
  const part_entry e{vol.first_sector, vol.sectors, 0, PART_MINIX, -1};
  // A V3 superblock that no other tool accepts is refused as they refuse it.
  if (!print_fs_block(device.c_str(), vol.drive, vol.part_index + 1, vol.variant, e, sector)) {
    return failed(kx_failure("kxsuper", KX_NOT_MINIX));
  }
  return 0;
}

int scan_all() {
  part_table table;
  int status = 0;
  kx_status failure;
  for (uint16_t drive : {FIRST_FIXED_DISK, SECOND_FIXED_DISK}) {
    const std::shared_ptr<drive_handle> disk = open_drive(drive);
    const lib_status st = each_minix_device(*disk, table, [&](int i) {
      char name[10];
      parms2name(drive, static_cast<uint16_t>(i), name, table);
      // A slot whose sub-partition table cannot be read is reported, and the scan goes on.
      if (i < primary_slots && table.slot_status[i]) {
        std::fflush(stdout);
        const std::string device(name, std::strlen(name) - 1);
        print_error("kxsuper:get_part: " + device, table.slot_status[i]);
        status = 1;
        return true;
      }
      fs_variant variant;
      unsigned char sector[SECTOR_SIZE];
      const int t = getfstype(*disk, table[i], &variant, sector);
      if (t < 0) {
        failure = kx_failure("kxsuper:getfstype", static_cast<lib_status>(-t));
        return false;
      }
      if (is_minix(t) && print_fs_block(name, drive, i + 1, variant, table[i], sector)) {
        std::printf("------------------\n\n");
      }
      return true;
    });
    if (st) {
      kx_status f = drive_failure("kxsuper:get_part", st, disk);
      // The usual end of a scan with one disk: its report is whole.
      if (drive == SECOND_FIXED_DISK && st == bios_st_illegal_drive && !std::getenv("KXHD5")) {
        f.hint = [] {
          return std::string("the scan ended at the second disk, which is absent (KXHD5 is not set): every file "
                             "system of the first is reported above");
        };
      }
      return failed(f);
    }
    if (failure.failed()) return failed(failure);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  report_disk_notices();
  if (answer_help({"kxsuper", print_help, more_options, stderr, true}, argc, argv)) return 0;
  // "--" ends the options: what follows is a location, even "-a".
  const bool options = !(argc > 1 && is_end_of_options(argv[1]));
  if (!options) {
    --argc;
    ++argv;
  }
  if (argc > 2) {
    std::fprintf(stderr, "%s\n", usage_line);
    return 1;
  }
  std::string device;
  std::string path;
  if (argc == 2) {
    if (options && std::strcmp(argv[1], "-a") == 0) return scan_all();
    const int r = split_location(argv[1], device, path);
    if (r != LOC_DEVICE_ONLY && r != LOC_DEVICE_PATH) {
      std::fprintf(stderr, "Invalid device name on command line\n");
      if (options && argv[1][0] == '-') {
        print_hint(std::string(argv[1]) + " is no option of kxsuper: see kxsuper --help");
      } else if (r == LOC_NO_COLON) {
        print_hint("write the device with its colon, as in " + std::string(argv[1]) + ":");
      }
      return 1;
    }
    return report_one(device);
  }
  const int r = get_location(device, path);
  if (r == LOC_MISSING || r == LOC_EMPTY) {
    std::fprintf(stderr, "Device name must be in environment or on command line\n");
    print_hint(no_device_hint);
    return 1;
  }
  return report_one(device);
}
