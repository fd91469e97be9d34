/*
 * Runs kxsuper against built disks, floppies and a corpus of images, and compares its output,
 * error text and exit status with text the tests put together. A disk is built as bytes in memory,
 * written to a temporary directory and handed to the tool through a KXHD or KXFD variable. The
 * expected report comes from fs_block, fed with the partition's place and the superblock fields
 * read back from those same bytes; for the corpus the numbers come from its JSON manifests. Most
 * cases then pass through expect_run. The built pair of disks is shared by several tests, so it
 * has to stay unchanged.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/json.h"
#include "tests/support/minix_image.h"
#include "tests/support/run_tool.h"

namespace {

// Partition type bytes for the built tables. Cases below put a real Minix file system in a DOS
// slot and a swap area in a Minix one, so type and content can disagree.
constexpr uint8_t minix = 0x81;
constexpr uint8_t swap = 0x82;
constexpr uint8_t dos = 6;

// Messages are compared whole, prefix included. The prefix tells which step failed: name2parms
// while a device name is resolved, kxsuper later on, and no prefix when the command line or KXCWD
// is turned down before that.
const std::string not_minix = "kxsuper: Disk does not contain a minix file system\n";
const std::string improper = "name2parms: Improper Minix device name format\n";
const std::string whole_disk = "name2parms: Access to whole disk devices is not supported\n";
const std::string no_partition = "name2parms: No such partition\n";
const std::string invalid_name = "Invalid device name on command line\n";
const std::string no_device = "Device name must be in environment or on command line\n";
const std::string usage = "Usage: kxsuper [ -a -? <device> ]\n";
// Follows each file system's block in a -a scan. A report on a single device ends without it.
const std::string separator = "------------------\n\n";

// ---------------------------------------------------------------- the expected report

// The first 24 bytes of a superblock.
struct sb_fields {
  // Members stand in on-disk order, because fields_at fills them by position in one brace list.
  uint16_t ninodes, nzones, imap, zmap, firstdatazone, log_zone_size;
  uint32_t max_size;
  uint16_t magic;
  uint32_t zones;
};

// The offset is that of the superblock in bytes, not a sector number, and 24 bytes must follow it.
// Bytes 18 and 19 are passed over: the magic number ends at 18 and the zone count starts at 20.
sb_fields fields_at(const fx_bytes& img, size_t offset) {
  return {fx_get16(img, offset),      fx_get16(img, offset + 2),  fx_get16(img, offset + 4),
          fx_get16(img, offset + 6),  fx_get16(img, offset + 8),  fx_get16(img, offset + 10),
          fx_get32(img, offset + 12), fx_get16(img, offset + 16), fx_get32(img, offset + 20)};
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Text past 511 characters is cut without an error, so longer reports are joined from several
  // calls, one per line or so.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The nine lines are the same for V1 and V2. Names are padded to 16 characters so that the equals
// signs line up, and the blank before some of the newlines is part of the expected text. The casts
// are there because a uint16_t would be promoted to int, while %u and %X take an unsigned.
std::string field_report(const sb_fields& f) {
  std::string s = "Relevant fields in super-block (decimal,unless noted):\n";
  s += format("%-16s = %u\t Usable number of inodes on minor device\n", "s_ninodes", unsigned(f.ninodes));
  s += format("%-16s = %u\t Total device size, including bitmaps etc\n", "s_nzones", unsigned(f.nzones));
  s += format("%-16s = %u\t # of blocks used by inode bit map\n", "s_imap_blocks", unsigned(f.imap));
  s += format("%-16s = %u\t # of blocks used by zone bit map\n", "s_zmap_blocks", unsigned(f.zmap));
  s += format("%-16s = %u\t # of first data zone\n", "s_firstdatazone", unsigned(f.firstdatazone));
  s += format("%-16s = %u\t log2 of blocks/zone \n", "s_log_zone_size", unsigned(f.log_zone_size));
  s += format("%-16s = %lu\t maximum file size on this device \n", "s_max_size", static_cast<unsigned long>(f.max_size));
  s += format("%-16s = %X\t (Hex) magic number to recognize super-blocks \n", "s_magic", unsigned(f.magic));
  s += format("%-16s = %lu\t number of zones (replaces s_nzones in V2) \n", "s_zones", static_cast<unsigned long>(f.zones));
  return s;
}

// The size line counts bytes and blocks without wrapping.
std::string size_line(uint32_t sectors) {
  // The ull constant makes the product 64 bits wide: 8,388,608 sectors are exactly 2^32 bytes,
  // which would wrap to 0 in 32 bits. The block count rounds down, so an odd number of sectors
  // loses its half block.
  const unsigned long long bytes = 512ull * sectors;
  return format("Partition size = %llu bytes = %llu blocks = %lu sectors\n\n", bytes, bytes / 1024,
                static_cast<unsigned long>(sectors));
}

// The number is 1 to 4 for a primary slot, 5 and up for sub-partitions, and 1 for a floppy. The
// name is printed as given: a scan passes it with its colon ("hd3:"), a single report without
// ("hd3").
std::string fs_block(const std::string& name, unsigned drive, int number, int version, uint32_t start,
                     uint32_t sectors, const sb_fields& f) {
  return format("Minix V%d Filesystem %s (disk  0x%x, partition index %d)\n\n", version, name.c_str(), drive, number) +
         format("Starting sector of filesystem = %lu\n", static_cast<unsigned long>(start)) + size_line(sectors) +
         field_report(f);
}

// ---------------------------------------------------------------- built disks

struct built_fs {
  int version;
  uint32_t start, sectors;  // of the partition
};

// The start counts sectors of 512 bytes but the size counts blocks of 1,024, so a file system of
// 1,440 blocks fills a partition of 2,880 sectors. Each one gets 64 inodes. The partition entry
// itself has to be written separately.
void place_fs(fx_bytes& disk, uint32_t start, int version, uint32_t blocks, int log_zone_size = 0) {
  fx_fs fs = fx_new_fs(version, blocks, 64, log_zone_size);
  fx_place(disk, start, fx_build(fs));
}

// First disk: slot 1 Minix with sub-partitions (a: V2, an entry of size 0, b: V1), slot 2 DOS,
// slot 3 Minix V1 directly, slot 4 swap.
fx_bytes first_disk() {
  // The slots follow each other without a gap up to the end of the disk: 63 + 6000 = 6063, + 1000
  // = 7063, + 2000 = 9063, + 937 = 10000.
  fx_bytes d = fx_new_disk(10000, {{minix, 63, 6000}, {dos, 6063, 1000}, {minix, 7063, 2000}, {swap, 9063, 937}});
  // Sub-partition starts are absolute sectors, and the first lies right behind the table in sector
  // 63. The entry of size 0 takes neither a letter nor an index, so the V1 file system at 2944 is
  // hd1b with number 6, and hd1c does not exist.
  fx_set_subparts(d, 63, {{minix, 64, 2880}, {minix, 2944, 0}, {minix, 2944, 2048}});
  place_fs(d, 64, 2, 1440);
  place_fs(d, 2944, 1, 1024);
  place_fs(d, 6063, 2, 500);  // a DOS slot is never looked into
  place_fs(d, 7063, 1, 1000);
  fx_swap_signature(d, 9063);
  return d;
}

// Second disk: slot 1 empty, slot 2 Minix V2 with zones of two blocks, slot 3 a Minix slot
// holding a swap area, slot 4 a Minix slot with a V1 sub-partition and a DOS one.
fx_bytes second_disk() {
  // The empty first slot still counts: as the second disk's slots are hd6 to hd9, the file system
  // at sector 100 is hd7 with number 2, not hd6.
  fx_bytes d = fx_new_disk(8192, {{0, 0, 0}, {minix, 100, 4000}, {minix, 4100, 1000}, {minix, 5100, 3000}});
  place_fs(d, 100, 2, 2000, 1);
  fx_swap_signature(d, 4100);
  fx_set_subparts(d, 5100, {{minix, 5101, 1440}, {dos, 6541, 1000}});
  place_fs(d, 5101, 1, 720);
  // A valid file system inside a DOS sub-partition, so that hd9b shows the type deciding over the
  // content.
  place_fs(d, 6541, 2, 500);
  return d;
}

// Members are initialised in the order they are declared, so dir has to come before the two paths
// built from it. The bytes stay in memory after they are written, since the expected fields are
// read from them.
struct drives {
  std::string dir = fx_temp_dir();
  fx_bytes first = first_disk();
  fx_bytes second = second_disk();
  std::string first_path = dir + "/hd0.img";
  std::string second_path = dir + "/hd5.img";
  // The copy of the second disk in memory keeps its 8,192 sectors while the file grows. That is
  // enough for reading the expected fields, because its file systems all lie below sector 8192.
  drives() {
    fx_write_file(first_path, first);
    fx_write_file(second_path, second);
    // Sparse up to 600 MiB: seen with 32 heads where the first disk has 16, so a reading of it
    // with the first disk's geometry lands elsewhere.
    EXPECT_EQ(truncate(second_path.c_str(), 600 << 20), 0);
  }
  std::string block(const fx_bytes& disk, const std::string& name, unsigned drive, int number, int version,
                    uint32_t start, uint32_t sectors) const {
    // The superblock lies 1,024 bytes, or two sectors, into the partition: for start 64 that is 64
    // * 512 + 1024 = 33,792. The cast comes before the multiplication so that the product is not
    // computed in 32 bits.
    return fs_block(name, drive, number, version, start, sectors, fields_at(disk, static_cast<size_t>(start) * 512 + 1024));
  }
};

// Built on the first call and then kept for the rest of the process. It is handed out as const
// because later tests compare against the same bytes and files.
const drives& built() {
  static drives d;
  return d;
}

// KXHD0 is the disk reported as 0x80, with slots hd1 to hd4; KXHD5 is 0x81, with slots hd6 to hd9.
tool_env both_disks() { return {{"KXHD0", built().first_path}, {"KXHD5", built().second_path}}; }

// One run of kxsuper: its arguments and environment, then the exact output, error text and exit
// status it must give.
struct report_case {
  std::vector<std::string> args;
  tool_env env;
  std::string out, err;
  int status;
};

// The label is cut to 30 characters per argument and 40 per variable, because some cases pass
// names of more than 4,000. All three results are checked without stopping, so a wrong status
// still comes with the text that explains it.
void expect_run(const report_case& c) {
  std::string what = "kxsuper";
  for (const std::string& a : c.args) what += " '" + a.substr(0, 30) + "'";
  for (const auto& [k, v] : c.env) what += " " + k + "=" + v.substr(0, 40);
  SCOPED_TRACE(what);
  const tool_result r = run_tool("kxsuper", c.args, c.env);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// ---------------------------------------------------------------- reports of built disks

TEST(kxsuper, field_formats) {
  // Values that show width and case of every field, and that each is unsigned.
  fx_bytes d = fx_new_disk(4000, {{minix, 63, 2000}});
  // The values are little-endian: 0x40, 0x9c is 0x9C40 = 40000, which would be negative as a
  // signed 16-bit number. Bytes 18 and 19 (0xef, 0xbe) belong to no printed field, so a zone count
  // read from the wrong place would come out as something else than 0x89ABCDEF = 2309737967.
  const uint8_t raw[24] = {0x40, 0x9c, 0xff, 0xff, 0x01, 0x80, 0x02, 0x00, 0x00, 0x90, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0x7f, 0x13, 0xef, 0xbe, 0xef, 0xcd, 0xab, 0x89};
  // The partition starts at sector 63, so its superblock is in sector 65. Nothing else of a file
  // system is on this disk: the report needs these 24 bytes and no more.
  std::memcpy(d.data() + 65 * 512, raw, sizeof raw);
  const std::string path = fx_temp_dir() + "/odd.img";
  fx_write_file(path, d);
  // Written out in full instead of through fs_block, so this case also pins the layout that the
  // helper produces for the other tests.
  const std::string want =
      "Minix V1 Filesystem hd1 (disk  0x80, partition index 1)\n"
      "\n"
      "Starting sector of filesystem = 63\n"
      "Partition size = 1024000 bytes = 1000 blocks = 2000 sectors\n"
      "\n"
      "Relevant fields in super-block (decimal,unless noted):\n"
      "s_ninodes        = 40000\t Usable number of inodes on minor device\n"
      "s_nzones         = 65535\t Total device size, including bitmaps etc\n"
      "s_imap_blocks    = 32769\t # of blocks used by inode bit map\n"
      "s_zmap_blocks    = 2\t # of blocks used by zone bit map\n"
      "s_firstdatazone  = 36864\t # of first data zone\n"
      "s_log_zone_size  = 65535\t log2 of blocks/zone \n"
      "s_max_size       = 4294967295\t maximum file size on this device \n"
      "s_magic          = 137F\t (Hex) magic number to recognize super-blocks \n"
      "s_zones          = 2309737967\t number of zones (replaces s_nzones in V2) \n";
  expect_run({{"hd1:"}, {{"KXHD0", path}}, want, "", 0});
  // Reporting must leave the image as it was, byte for byte.
  EXPECT_EQ(fx_read_file(path), d);
}

// Covers names that resolve to a file system, names that resolve to something else, and names that
// resolve to nothing. A path after the colon does not change the report.
TEST(kxsuper, single_reports_of_built_disks) {
  const drives& b = built();
  // The last three cases show the order of the checks: hd6a: fails on the missing disk, though
  // slot 6 has no sub-partitions either, and hd1: fails the same way when the second disk alone is
  // present.
  const report_case cases[] = {
      {{"hd1a:"}, both_disks(), b.block(b.first, "hd1a", 0x80, 5, 2, 64, 2880), "", 0},
      {{"hd1b:"}, both_disks(), b.block(b.first, "hd1b", 0x80, 6, 1, 2944, 2048), "", 0},
      {{"hd3:"}, both_disks(), b.block(b.first, "hd3", 0x80, 3, 1, 7063, 2000), "", 0},
      {{"hd3:/usr/bin"}, both_disks(), b.block(b.first, "hd3", 0x80, 3, 1, 7063, 2000), "", 0},
      {{"hd1a:/usr/src"}, both_disks(), b.block(b.first, "hd1a", 0x80, 5, 2, 64, 2880), "", 0},
      {{"hd7:"}, both_disks(), b.block(b.second, "hd7", 0x81, 2, 2, 100, 4000), "", 0},
      {{"hd9a:"}, both_disks(), b.block(b.second, "hd9a", 0x81, 5, 1, 5101, 1440), "", 0},
      // slots and sub-partitions without a Minix file system
      {{"hd1:"}, both_disks(), "", not_minix, 1},   // Minix slot holding a sub-partition table
      {{"hd2:"}, both_disks(), "", not_minix, 1},   // DOS
      {{"hd4:"}, both_disks(), "", not_minix, 1},   // swap
      {{"hd6:"}, both_disks(), "", not_minix, 1},   // empty slot
      {{"hd8:"}, both_disks(), "", not_minix, 1},   // swap area in a Minix slot
      {{"hd9b:"}, both_disks(), "", not_minix, 1},  // DOS sub-partition
      {{"hd9:"}, both_disks(), "", not_minix, 1},
      {{"hd1c:"}, both_disks(), "", no_partition, 1},
      {{"hd2a:"}, both_disks(), "", no_partition, 1},
      {{"hd9c:"}, both_disks(), "", no_partition, 1},
      // a missing second disk
      {{"hd7:"}, {{"KXHD0", b.first_path}}, "", "name2parms:get_part: Illegal disk number\n", 1},
      {{"hd6a:"}, {{"KXHD0", b.first_path}}, "", "name2parms:get_part: Illegal disk number\n", 1},
      {{"hd1:"}, {{"KXHD5", b.second_path}}, "", "name2parms:get_part: Illegal disk number\n", 1},
  };
  for (const report_case& c : cases) expect_run(c);
}

// A scan goes disk by disk, and within a disk takes the primary slots before the sub-partitions.
// So hd3 (number 3) comes ahead of hd1a (5) and hd1b (6), although it lies further into the disk.
TEST(kxsuper, scan_of_all_disks) {
  const drives& b = built();
  const std::string first_disk_blocks = b.block(b.first, "hd3:", 0x80, 3, 1, 7063, 2000) + separator +
                                        b.block(b.first, "hd1a:", 0x80, 5, 2, 64, 2880) + separator +
                                        b.block(b.first, "hd1b:", 0x80, 6, 1, 2944, 2048) + separator;
  const std::string second_disk_blocks = b.block(b.second, "hd7:", 0x81, 2, 2, 100, 4000) + separator +
                                         b.block(b.second, "hd9a:", 0x81, 5, 1, 5101, 1440) + separator;
  // A path with no file behind it. A variable that is set but cannot be opened adds a line of its
  // own before the error that an unset variable gives.
  const std::string missing = fx_temp_dir() + "/none.img";
  // A missing disk ends the scan with status 1, but the blocks printed before it stay. With KXHD5
  // alone nothing is printed: the scan stops at the first disk and does not go on to the second.
  const report_case cases[] = {
      {{"-a"}, both_disks(), first_disk_blocks + second_disk_blocks, "", 0},
      {{"-a"}, {{"KXHD0", b.first_path}}, first_disk_blocks, "kxsuper:get_part: Illegal disk number\n", 1},
      {{"-a"}, {{"KXHD0", b.first_path}, {"KXHD5", missing}}, first_disk_blocks,
       "kx: KXHD5: cannot open '" + missing + "': No such file or directory\nkxsuper:get_part: Illegal disk number\n", 1},
      {{"-a"}, {{"KXHD5", b.second_path}}, "", "kxsuper:get_part: Illegal disk number\n", 1},
      {{"-a"}, {}, "", "kxsuper:get_part: Illegal disk number\n", 1},
  };
  for (const report_case& c : cases) expect_run(c);
}

// Sub-partition numbers run on from one slot to the next: slot 1 has 5 and 6, so hd2a is 7 instead
// of starting again at 5.
TEST(kxsuper, two_minix_primaries_with_two_sub_partitions_each) {
  fx_bytes d = fx_new_disk(8000, {{minix, 100, 3000}, {minix, 3100, 3000}});
  fx_set_subparts(d, 100, {{minix, 101, 1440}, {minix, 1541, 1440}});
  fx_set_subparts(d, 3100, {{minix, 3101, 1440}, {minix, 4541, 1440}});
  place_fs(d, 101, 1, 720);
  place_fs(d, 1541, 2, 720);
  // The fourth sub-partition is left blank. Named directly, hd2b is an error; in the scan it is
  // skipped without a word.
  place_fs(d, 3101, 2, 720);
  // hd2b holds no file system
  const std::string path = fx_temp_dir() + "/two.img";
  fx_write_file(path, d);
  // Every sub-partition here has 1,440 sectors, so a case needs to name no more than its number,
  // version and start.
  auto block = [&](const std::string& name, int number, int version, uint32_t start) {
    return fs_block(name, 0x80, number, version, start, 1440, fields_at(d, static_cast<size_t>(start) * 512 + 1024));
  };
  const tool_env env = {{"KXHD0", path}};
  expect_run({{"hd2a:"}, env, block("hd2a", 7, 2, 3101), "", 0});
  expect_run({{"hd1b:"}, env, block("hd1b", 6, 2, 1541), "", 0});
  expect_run({{"hd2b:"}, env, "", not_minix, 1});
  expect_run({{"-a"}, env,
              block("hd1a:", 5, 1, 101) + separator + block("hd1b:", 6, 2, 1541) + separator +
                  block("hd2a:", 7, 2, 3101) + separator,
              "kxsuper:get_part: Illegal disk number\n", 1});
}

// A scan that fails part of the way keeps the blocks it has already printed, while a failing
// single report prints none.
TEST(kxsuper, read_failures_keep_what_was_printed) {
  // The last slot's first sector is the image's last one: its sub-table is read, its
  // superblock lies past the end of the file (4) or, on a disk of whole cylinders, past the
  // disk (2006).
  struct failing_disk {
    uint32_t sectors;
    std::string err;
  };
  // The superblock would be two sectors after the slot's start: sector 3999 + 2 = 4001 for the
  // first disk, and 4031 + 2 = 4033 for the second.
  for (const failing_disk& f : {failing_disk{4000, "Error number 4"},
                                failing_disk{4032, "Trying to read beyond limits of disk"}}) {
    fx_bytes d = fx_new_disk(f.sectors, {{minix, 100, 1500}, {minix, f.sectors - 1, 1}});
    place_fs(d, 100, 2, 720);
    const std::string path = fx_temp_dir() + "/short.img";
    fx_write_file(path, d);
    const std::string first = fs_block("hd1:", 0x80, 1, 2, 100, 1500, fields_at(d, 100 * 512 + 1024));
    // The read error is the whole error text. No complaint about the absent second disk follows,
    // so the scan ends at the slot it could not read.
    expect_run({{"-a"}, {{"KXHD0", path}}, first + separator, "kxsuper:getfstype: " + f.err + "\n", 1});
    expect_run({{"hd2:"}, {{"KXHD0", path}}, "", "kxsuper:getfstype: " + f.err + "\n", 1});
  }
  // Slots of other types are passed over in silence, even when they cannot be read.
  fx_bytes other = fx_new_disk(4032, {{minix, 100, 1500}, {0x83, 4031, 1}, {dos, 5000, 10}, {swap, 6000, 10}});
  place_fs(other, 100, 1, 720);
  const std::string other_path = fx_temp_dir() + "/other.img";
  fx_write_file(other_path, other);
  // One image serves as both disks, so the two blocks differ just in name and drive: hd1 on 0x80,
  // hd6 on 0x81. With both disks present and the unreadable slots passed over, the scan ends with
  // status 0.
  expect_run({{"-a"}, {{"KXHD0", other_path}, {"KXHD5", other_path}},
              fs_block("hd1:", 0x80, 1, 1, 100, 1500, fields_at(other, 100 * 512 + 1024)) + separator +
                  fs_block("hd6:", 0x81, 1, 1, 100, 1500, fields_at(other, 100 * 512 + 1024)) + separator,
              "", 0});
  // Naming such a slot is different from scanning past it: the tool tries to read it whatever its
  // type, and the failure is reported.
  expect_run({{"hd2:"}, {{"KXHD0", other_path}}, "", "kxsuper:getfstype: Trying to read beyond limits of disk\n", 1});

  // A disk whose partition table lacks its signature.
  fx_bytes d = fx_new_disk(4000, {{minix, 100, 1500}}, false);
  // The file system itself is intact, so the errors below can come from the partition table alone.
  place_fs(d, 100, 2, 720);
  const std::string path = fx_temp_dir() + "/unsigned.img";
  fx_write_file(path, d);
  // The same fault carries two prefixes: name2parms when a device name is being resolved, kxsuper
  // when the scan reads the table itself.
  expect_run({{"hd1:"}, {{"KXHD0", path}}, "", "name2parms:get_part: Disk partitioning is corrupted\n", 1});
  expect_run({{"-a"}, {{"KXHD0", path}}, "", "kxsuper:get_part: Disk partitioning is corrupted\n", 1});
}

// The sector counts lie on both sides of 2^32 bytes and go up to the largest a 32-bit field holds.
TEST(kxsuper, size_line_of_partitions_of_4_gib_and_more) {
  struct size_case {
    uint32_t sectors;
    const char* line;
  };
  // 8388607 * 512 = 4294966784 is the last size that fits 32 bits; one sector more gives
  // 4294967296. Odd sector counts round down: 4294967295 sectors are 2147483647.5 blocks, shown as
  // 2147483647.
  const size_case cases[] = {
      {8388607, "Partition size = 4294966784 bytes = 4194303 blocks = 8388607 sectors\n"},
      {8388608, "Partition size = 4294967296 bytes = 4194304 blocks = 8388608 sectors\n"},
      {10000000, "Partition size = 5120000000 bytes = 5000000 blocks = 10000000 sectors\n"},
      {4294967295u, "Partition size = 2199023255040 bytes = 2147483647 blocks = 4294967295 sectors\n"},
  };
  for (const size_case& c : cases) {
    // The size in the table entry may be far larger than the 4,096 sectors built here. The file
    // system has 1,000 blocks, and the report must show the partition's size, not that one.
    fx_bytes d = fx_new_disk(4096, {{minix, 2048, c.sectors}});
    place_fs(d, 2048, 2, 1000);
    const std::string path = fx_temp_dir() + "/big.img";
    fx_write_file(path, d);
    // The image file reaches the partition's end where that is at most 8 GiB; it stays sparse.
    const uint64_t end = std::min<uint64_t>((2048ull + c.sectors) * 512, 8ull << 30);
    // Stops the test on failure, as the run would otherwise see a shorter disk than intended. The
    // end is computed in 64 bits: in 32 bits, 2048 + 4294967295 would wrap to 2047.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(end)), 0);
    const tool_result r = run_tool("kxsuper", {"hd1:"}, {{"KXHD0", path}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The literal line is looked for first, because the full comparison below takes its size line
    // from size_line and would share a mistake made there.
    EXPECT_NE(r.out.find("\nStarting sector of filesystem = 2048\n" + std::string(c.line) + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out, fs_block("hd1", 0x80, 1, 2, 2048, c.sectors, fields_at(d, 2048 * 512 + 1024)));
  }
}

// ---------------------------------------------------------------- floppies

TEST(kxsuper, floppy_reports) {
  // The size of the file system, of the image and of the drive are kept apart, since the report
  // shows the last of them.
  struct floppy_case {
    int version;
    uint32_t blocks;   // of the file system
    uint64_t bytes;    // of the image
    uint32_t sectors;  // of the drive: the image's format
  };
  // In the last case the image has 614,400 bytes, or 1,200 sectors. The next format up has 1,440
  // sectors, so the size line says 720 blocks although the file system has 500.
  const floppy_case cases[] = {
      {1, 1440, 1474560, 2880}, {2, 1440, 1474560, 2880}, {2, 720, 737280, 1440},
      {1, 360, 368640, 720},    {2, 1200, 1228800, 2400}, {1, 160, 163840, 320},
      {2, 500, 600 * 1024, 1440},  // an image of another size takes the next format
  };
  for (const floppy_case& c : cases) {
    fx_fs fs = fx_new_fs(c.version, c.blocks);
    fx_bytes img = fx_build(fs);
    // Bytes added behind the file system are zeros. The superblock near the start is not affected,
    // so its fields can be read after the resize.
    img.resize(c.bytes);
    const std::string path = fx_temp_dir() + "/fd.img";
    fx_write_file(path, img);
    const sb_fields f = fields_at(img, 1024);
    // The unit is also the drive number in the report, so fd9 is shown as disk 0x9. A floppy has
    // no partition table: its start is sector 0 and its number is 1.
    for (int unit : {0, 1, 9}) {
      const std::string var = "KXFD" + std::to_string(unit);
      const std::string name = "fd" + std::to_string(unit);
      expect_run({{name + ":"}, {{var, path}}, fs_block(name, unit, 1, c.version, 0, c.sectors, f), "", 0});
    }
  }
}

// Keeps apart an image that can be read but holds no Minix file system, a drive with no usable
// image, and a read that fails.
TEST(kxsuper, floppy_failures) {
  const std::string dir = fx_temp_dir();
  const std::string zeros = dir + "/zeros.img";
  fx_write_file(zeros, fx_bytes(1474560));
  const std::string swapped = dir + "/swap.img";
  fx_bytes s(737280);
  fx_swap_signature(s, 0);
  fx_write_file(swapped, s);
  const std::string tiny = dir + "/tiny.img";
  // Two sectors, so the image ends at byte 1,024, exactly where a superblock would begin.
  fx_write_file(tiny, fx_bytes(1024));
  const std::string missing = dir + "/none.img";
  const std::string not_ready = "kxsuper:getfstype: Disk not ready\n";
  // Each unit has its own variable: fd3 is not ready although KXFD0 is set. A name such as fd0a:
  // is turned down as a whole-disk name, before the image matters.
  const report_case cases[] = {
      {{"fd0:"}, {{"KXFD0", zeros}}, "", not_minix, 1},
      {{"fd0:"}, {{"KXFD0", swapped}}, "", not_minix, 1},
      {{"fd0:"}, {}, "", not_ready, 1},
      {{"fd3:"}, {{"KXFD0", zeros}}, "", not_ready, 1},
      {{"fd0:"}, {{"KXFD0", missing}}, "", "kx: KXFD0: cannot open '" + missing + "': No such file or directory\n" + not_ready, 1},
      {{"fd0:"}, {{"KXFD0", dir}}, "", "kx: KXFD0: cannot open '" + dir + "': Is a directory\n" + not_ready, 1},
      // too small for the probe to find a sector: the verify answers 4
      {{"fd0:"}, {{"KXFD0", tiny}}, "", "kxsuper:getfstype: Error number 4\n", 1},
      {{"fd0a:"}, {{"KXFD0", zeros}}, "", whole_disk, 1},
  };
  for (const report_case& c : cases) expect_run(c);
}

// ---------------------------------------------------------------- choosing the device

TEST(kxsuper, device_from_kxcwd) {
  // With no argument the device comes from KXCWD. A value without a device part, such as "/usr" or
  // "usr/bin", means fd0.
  const drives& b = built();
  fx_fs fs = fx_new_fs(1, 1440);
  const fx_bytes img = fx_build(fs);
  const std::string floppy = fx_temp_dir() + "/fd0.img";
  fx_write_file(floppy, img);
  const std::string fd0 = fs_block("fd0", 0, 1, 1, 0, 2880, fields_at(img, 1024));
  // Gives every case both disks and a floppy in fd0, so that a wrongly chosen device would show up
  // as another device's report.
  auto env = [&](const std::string& kxcwd) {
    tool_env e = both_disks();
    e["KXFD0"] = floppy;
    e["KXCWD"] = kxcwd;
    return e;
  };
  // A disk whose first primary partition holds a file system directly.
  fx_bytes plain = fx_new_disk(4000, {{minix, 100, 1500}});
  // Needed because hd1 of the shared first disk holds a sub-partition table and can only give the
  // not-Minix error.
  place_fs(plain, 100, 2, 720);
  const std::string plain_path = fx_temp_dir() + "/plain.img";
  fx_write_file(plain_path, plain);
  tool_env plain_env = env("hd1:/usr");
  plain_env["KXHD0"] = plain_path;
  // The limit is 9 + 1 + 4095 = 4105 characters. "hd1a:/" and 4,099 more make exactly 4105 and are
  // accepted; "hd1:/" and 4,101 more make 4106, which is treated as if KXCWD were not set. In
  // "hd7:/a:b" the first colon ends the device name.
  const report_case cases[] = {
      {{}, env(tool_unset), "", no_device, 1},
      {{}, env(""), "", no_device, 1},
      // A location holds 9 + 1 + 4,095 characters.
      {{}, env("hd1:/" + std::string(4101, 'x')), "", no_device, 1},
      {{}, env("hd1a:/" + std::string(4099, 'x')), b.block(b.first, "hd1a", 0x80, 5, 2, 64, 2880), "", 0},
      {{}, env("/usr"), fd0, "", 0},
      {{}, env("usr/bin"), fd0, "", 0},
      {{}, env("/" + std::string(1022, 'x')), fd0, "", 0},
      {{}, plain_env, fs_block("hd1", 0x80, 1, 2, 100, 1500, fields_at(plain, 100 * 512 + 1024)), "", 0},
      {{}, env("hd1:/usr"), "", not_minix, 1},
      {{}, env("hd1a:/usr"), b.block(b.first, "hd1a", 0x80, 5, 2, 64, 2880), "", 0},
      {{}, env("hd3:"), b.block(b.first, "hd3", 0x80, 3, 1, 7063, 2000), "", 0},
      {{}, env("hd7:/a:b"), b.block(b.second, "hd7", 0x81, 2, 2, 100, 4000), "", 0},
      {{}, env("fd0:/"), fd0, "", 0},
      {{}, env(":/usr"), "", improper, 1},
      {{}, env("hd0:/"), "", whole_disk, 1},
      {{}, env("hd1d:/"), "", no_partition, 1},
      // an argument wins over KXCWD
      {{"hd3:"}, env("hd1a:/usr"), b.block(b.first, "hd3", 0x80, 3, 1, 7063, 2000), "", 0},
      {{"hd3"}, env("hd1a:/usr"), "", invalid_name, 1},
  };
  for (const report_case& c : cases) expect_run(c);
}

// The cases follow the order of the checks: the number of arguments, then the form of the single
// argument, then the device name, then the disk and its partitions.
TEST(kxsuper, command_line_failures) {
  const drives& b = built();
  const tool_env env = both_disks();
  // An argument with no colon that is not exactly -a or -? is an invalid name, while "-a:" has one
  // and is parsed as a device. The unit digit is looked at before the letters: "xx5a:" gets the
  // whole-disk message, but "xx1:" is improper. The long name has 5 + 4101 = 4106 characters, one
  // more than a location can hold.
  const report_case cases[] = {
      {{"-a", "-?"}, env, "", usage, 1},
      {{"-?", "-?"}, env, "", usage, 1},
      {{"hd1a:", "hd3:"}, env, "", usage, 1},
      {{"a", "b", "c"}, env, "", usage, 1},
      {{"hd3a"}, env, "", invalid_name, 1},
      {{"-x"}, env, "", invalid_name, 1},
      {{"-A"}, env, "", invalid_name, 1},
      {{"-?x"}, env, "", invalid_name, 1},
      {{"-ax"}, env, "", invalid_name, 1},
      {{"/usr"}, env, "", invalid_name, 1},
      {{""}, env, "", invalid_name, 1},
      {{"hd1:/" + std::string(4101, 'x')}, env, "", invalid_name, 1},
      {{"-a:"}, env, "", improper, 1},
      {{":"}, env, "", improper, 1},
      {{":/usr"}, env, "", improper, 1},
      {{"HD1:"}, env, "", improper, 1},
      {{"hd12a:"}, env, "", improper, 1},
      {{"hd:"}, env, "", improper, 1},
      {{"xx1:"}, env, "", improper, 1},
      {{"fd1a:"}, env, "", improper, 1},
      {{"hd1e:"}, env, "", improper, 1},
      {{"abcdefghij:/x"}, env, "", improper, 1},
      {{std::string(1000, 'h') + ":/"}, env, "", improper, 1},
      {{"hd0:"}, env, "", whole_disk, 1},
      {{"hd5:/x"}, env, "", whole_disk, 1},
      {{"hd0a:"}, env, "", whole_disk, 1},
      {{"xx5a:"}, env, "", whole_disk, 1},
      {{"hd4d:"}, env, "", no_partition, 1},
      {{"hd1:"}, {}, "", "name2parms:get_part: Illegal disk number\n", 1},
      {{"hd1:"}, {{"KXHD0", b.dir + "/none.img"}}, "",
       "kx: KXHD0: cannot open '" + b.dir + "/none.img': No such file or directory\nname2parms:get_part: Illegal disk number\n", 1},
  };
  for (const report_case& c : cases) expect_run(c);
}

// Help goes to the error stream and still ends with status 0, unlike the usage line for a wrong
// number of arguments.
TEST(kxsuper, help_text) {
  const tool_result r = run_tool("kxsuper", {"-?"}, both_disks());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  size_t from = 0;
  // Each pass takes the text up to the next newline. Afterwards from stands behind the last
  // newline found, so it equals the length of the text just when nothing follows that newline.
  for (size_t nl; (nl = r.err.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(r.err.substr(from, nl - from));
  }
  EXPECT_EQ(from, r.err.size()) << "every line ends with a newline";
  // Has to stop the test on failure: the loop below uses the line number as an index into a table
  // of ten entries.
  ASSERT_EQ(lines.size(), 10u) << r.err;
  const char* const fixed[] = {"",
                               "Kxsuper.exe: print information on superblocks of minix filesystems.",
                               "",
                               nullptr,  // the author line
                               "",
                               "",
                               "Usage: kxsuper [ -a -? <device:> ]",
                               "where device is a device name in Minix format (e.g, hd3a).",
                               "-a: print info on all Minix filesystems on first two ATA fixed disks.",
                               "If no arguments are given, gets device name from the KXCWD envar."};
  for (size_t i = 0; i < lines.size(); ++i) {
    // A null entry marks the line whose wording is not fixed; it just has to be there and not be
    // empty.
    if (fixed[i]) {
      EXPECT_EQ(lines[i], fixed[i]) << "line " << i;
    } else {
      EXPECT_FALSE(lines[i].empty());
    }
  }
}

// ---------------------------------------------------------------- the corpus

struct corpus_entry {
  // What a report on one corpus file system must contain, gathered from its manifest and the
  // layout of its disk.
  std::string device;  // as named by the corpus list, without colon
  unsigned drive;
  int number;  // index in the partition table + 1
  int version;
  uint32_t start, sectors;
  // Left at zero for V3, whose superblock has other fields.
  sb_fields fields;
};

// A floppy variable ends in its unit, which is also its drive number: "KXFD0" gives 0.
unsigned drive_of(const std::string& var) {
  if (var == "KXHD0") return 0x80;
  if (var == "KXHD5") return 0x81;
  return static_cast<unsigned>(std::stoi(var.substr(4)));
}

// The table index of every partition of a layout, by its start sector: primaries by slot,
// then the sub-partitions of size above 0 in order.
std::map<uint32_t, int> table_indexes(const json_value& layout) {
  // Values count from 0, while the reports count from 1, so the caller adds one.
  std::map<uint32_t, int> index;
  // Sub-partitions start behind the four primary slots, whether or not those are in use. The first
  // one gets index 4 and is reported as 5.
  int next = 4;
  for (const json_value& slot : layout["slots"].items) {
    // An empty slot has no start sector in the layout and gets no entry, but the slots after it
    // keep their own numbers.
    if (slot.has("start_sector")) index[static_cast<uint32_t>(slot["start_sector"].integer())] = int(slot["slot"].integer()) - 1;
  }
  // A second pass, so that the sub-partitions of all slots are numbered in one run. Those in slots
  // of another type than 0x81 are left out and use up no number.
  for (const json_value& slot : layout["slots"].items) {
    if (!slot.has("sub_partitions") || slot["type"].text != "0x81") continue;
    for (const json_value& sub : slot["sub_partitions"].items) {
      // An entry of size 0 uses up no index, which matches how the tool numbers the one on the
      // built first disk.
      if (!sub.has("sectors") || sub["sectors"].integer() == 0) continue;
      index[static_cast<uint32_t>(sub["start_sector_absolute"].integer())] = next++;
    }
  }
  return index;
}

// Works from the manifests, not from the tool's output or, apart from one V1 field, the image.
corpus_entry corpus_expectation(const corpus_fs& c) {
  const json_value m = json_read_file(corpus_manifest_path(c.name + ".json"));
  corpus_entry e{};
  e.device = c.device;
  e.drive = drive_of(c.var);
  e.version = int(m["minix_version"].integer());
  // No partition means that the image is the file system: it starts at sector 0, has number 1 and
  // spans the whole file.
  if (m["partition"].is_null()) {
    e.number = 1;
    e.start = 0;
    e.sectors = static_cast<uint32_t>(m["size_bytes"].integer() / 512);
  } else {
    // The part of the name before the double dash is the disk, and it leads to the layout that all
    // file systems on that disk share.
    const std::string disk = c.name.substr(0, c.name.find("--"));
    const json_value layout = json_read_file(corpus_manifest_path(disk + "--layout.json"));
    e.start = static_cast<uint32_t>(m["partition"]["start_sector"].integer());
    e.sectors = static_cast<uint32_t>(m["partition"]["sectors"].integer());
    // Uses at() so that a start sector missing from the layout throws, where operator[] would
    // quietly give index 0 and a report number of 1.
    e.number = table_indexes(layout).at(e.start) + 1;
  }
  const json_value& sb = m["superblock"];
  if (e.version == 3) return e;  // its fields are shown by variant_block
  e.fields.ninodes = static_cast<uint16_t>(sb["s_ninodes"].integer());
  e.fields.nzones = static_cast<uint16_t>(sb["s_nzones"].integer());
  e.fields.imap = static_cast<uint16_t>(sb["s_imap_blocks"].integer());
  e.fields.zmap = static_cast<uint16_t>(sb["s_zmap_blocks"].integer());
  e.fields.firstdatazone = static_cast<uint16_t>(sb["s_firstdatazone"].integer());
  e.fields.log_zone_size = static_cast<uint16_t>(sb["s_log_zone_size"].integer());
  e.fields.max_size = static_cast<uint32_t>(sb["s_max_size"].integer());
  // The manifest has the magic number as hex text. Base 16 accepts it with or without a leading
  // 0x.
  e.fields.magic = static_cast<uint16_t>(std::stoul(sb["s_magic"].text, nullptr, 16));
  if (sb["s_zones"].is_null()) {
    // A V1 superblock has no such field: the line shows whatever the four bytes hold.
    const fx_bytes img = fx_read_file(c.image);
    // The file system's offset, plus 1,024 to the superblock, plus 20 to the field. For big-endian
    // images variant_block reads these bytes again in the disk's own order.
    e.fields.zones = fx_get32(img, static_cast<size_t>(m["offset_bytes"].integer()) + 1024 + 20);
  } else {
    e.fields.zones = static_cast<uint32_t>(sb["s_zones"].integer());
  }
  return e;
}

// The name is passed apart from the entry because a scan shows it with a colon and a single report
// without.
std::string corpus_block(const corpus_entry& e, const std::string& name) {
  return fs_block(name, e.drive, e.number, e.version, e.start, e.sectors, e.fields);
}

TEST(kxsuper_corpus, single_reports) {
  // Without this an empty corpus would pass, as the loop would check nothing.
  ASSERT_FALSE(corpus_filesystems().empty());
  for (const corpus_fs& c : corpus_filesystems()) {
    const corpus_entry e = corpus_expectation(c);
    expect_run({{e.device + ":"}, {{c.var, c.image}}, corpus_block(e, e.device), "", 0});
    // The same report must come out when the device is taken from KXCWD instead of an argument.
    expect_run({{}, {{c.var, c.image}, {"KXCWD", e.device + ":/"}}, corpus_block(e, e.device), "", 0});
  }
}

// Compares with a fixed line, independent of the manifest: 1440 * 512 = 737280 bytes. Reaching the
// end of the loop is a failure, so the check cannot drop out unnoticed if the image leaves the
// corpus.
TEST(kxsuper_corpus, the_720k_floppy_reports_its_own_size) {
  for (const corpus_fs& c : corpus_filesystems()) {
    if (c.name != "v2-720k--whole") continue;
    const tool_result r = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", c.image}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nPartition size = 737280 bytes = 720 blocks = 1440 sectors\n\n"), std::string::npos) << r.out;
    return;
  }
  FAIL() << "no 720 KiB floppy in the corpus";
}

TEST(kxsuper_corpus, scan_of_one_and_two_disks) {
  // The number goes first in each pair, so that sorting puts the blocks in the order of the scan,
  // however the corpus list is ordered.
  std::map<std::string, std::vector<std::pair<int, std::string>>> blocks;  // var -> (number, block)
  std::map<std::string, std::string> images;
  for (const corpus_fs& c : corpus_filesystems()) {
    if (c.var == "KXFD0") continue;
    const corpus_entry e = corpus_expectation(c);
    blocks[c.var].push_back({e.number, corpus_block(e, e.device + ":") + separator});
    images[c.var] = c.image;
  }
  // Stops here unless both disks were found, since the lookups by name below would otherwise add
  // empty paths to the map.
  ASSERT_EQ(images.size(), 2u);
  std::string disk0, disk1;
  std::sort(blocks["KXHD0"].begin(), blocks["KXHD0"].end());
  std::sort(blocks["KXHD5"].begin(), blocks["KXHD5"].end());
  for (const auto& [n, text] : blocks["KXHD0"]) disk0 += text;
  for (const auto& [n, text] : blocks["KXHD5"]) disk1 += text;

  // Taken before the tool runs. They are first checked against the manifests, so that expectations
  // and images belong together, and compared again at the end to show that the scans changed
  // nothing.
  std::map<std::string, std::string> sums;
  for (const auto& [var, image] : images) {
    const fx_bytes bytes = fx_read_file(image);
    sums[var] = sha256_hex(std::string(bytes.begin(), bytes.end()));
  }
  const json_value layout0 = json_read_file(corpus_manifest_path("disk0--layout.json"));
  const json_value layout1 = json_read_file(corpus_manifest_path("disk1--layout.json"));
  EXPECT_EQ(sums["KXHD0"], layout0["sha256"].text);
  EXPECT_EQ(sums["KXHD5"], layout1["sha256"].text);

  expect_run({{"-a"}, {{"KXHD0", images["KXHD0"]}, {"KXHD5", images["KXHD5"]}}, disk0 + disk1, "", 0});
  // Leaving out the second disk keeps the first one's blocks and adds the error.
  expect_run({{"-a"}, {{"KXHD0", images["KXHD0"]}}, disk0, "kxsuper:get_part: Illegal disk number\n", 1});

  for (const auto& [var, image] : images) {
    const fx_bytes bytes = fx_read_file(image);
    EXPECT_EQ(sha256_hex(std::string(bytes.begin(), bytes.end())), sums[var]) << image << " changed";
  }
}

// The variants and the big-endian twins: the type line names the format, a V3 superblock
// shows its own fields, and the size line counts the file system's blocks.
std::string variant_block(const corpus_fs& c, const std::string& name) {
  const json_value m = json_read_file(corpus_manifest_path(c.name + ".json"));
  const json_value& sb = m["superblock"];
  const corpus_entry e = corpus_expectation(c);
  // V3 records its own block size, and the size line divides by it: with 4,096-byte blocks, 2,880
  // sectors are 360 blocks instead of 1,440.
  const unsigned long long block = c.version == 3 ? static_cast<unsigned long long>(sb["s_blocksize"].integer()) : 1024;
  const unsigned long long bytes = 512ull * e.sectors;
  std::string s = format("Minix V%d%s%s Filesystem %s (disk  0x%x, partition index %d)\n\n", c.version,
                         c.name_len == 30 ? " 30-char" : "", c.big_endian ? " big-endian" : "", name.c_str(), e.drive,
                         e.number) +
                  format("Starting sector of filesystem = %lu\n", static_cast<unsigned long>(e.start)) +
                  format("Partition size = %llu bytes = %llu blocks = %lu sectors\n\n", bytes, bytes / block,
                         static_cast<unsigned long>(e.sectors));
  if (c.version != 3) {
    // A copy, as the entry is const and the zone count may have to be replaced.
    sb_fields f = e.fields;
    if (sb["s_zones"].is_null()) {  // V1: the four bytes where V2 keeps s_zones, in the disk's order
      const fx_bytes img = fx_read_file(c.image);
      const uint64_t at = static_cast<uint64_t>(m["offset_bytes"].integer());
      // Replaces the value from corpus_expectation, which takes no account of the byte order. On a
      // big-endian disk the same four bytes make a different number.
      f.zones = mi_get(img, *mi_open(img, at), at + 1024 + 20, 4);
    }
    return s + field_report(f);
  }
  // V3 values are printed as 64-bit numbers straight from the manifest, without passing through
  // the 16-bit and 32-bit members of sb_fields. The s_nzones line is absent, and two lines are
  // added at the end.
  const auto n = [&](const char* field) { return sb[field].integer(); };
  s += "Relevant fields in super-block (decimal,unless noted):\n";
  s += format("%-16s = %lld\t Usable number of inodes on minor device\n", "s_ninodes", n("s_ninodes"));
  s += format("%-16s = %lld\t # of blocks used by inode bit map\n", "s_imap_blocks", n("s_imap_blocks"));
  s += format("%-16s = %lld\t # of blocks used by zone bit map\n", "s_zmap_blocks", n("s_zmap_blocks"));
  s += format("%-16s = %lld\t # of first data zone\n", "s_firstdatazone", n("s_firstdatazone"));
  s += format("%-16s = %lld\t log2 of blocks/zone \n", "s_log_zone_size", n("s_log_zone_size"));
  s += format("%-16s = %lld\t maximum file size on this device \n", "s_max_size", n("s_max_size"));
  // Drops the leading 0x, which the report does not print. The digits are used as the manifest
  // writes them.
  s += format("%-16s = %s\t (Hex) magic number to recognize super-blocks \n", "s_magic", sb["s_magic"].text.substr(2).c_str());
  s += format("%-16s = %lld\t number of zones (replaces s_nzones in V2) \n", "s_zones", n("s_zones"));
  s += format("%-16s = %lld\t block size in bytes \n", "s_blocksize", n("s_blocksize"));
  s += format("%-16s = %lld\t file system format sub-version \n", "s_disk_version", n("s_disk_version"));
  return s;
}

// Carries no state of its own; it exists so that each variant becomes a test with its own name and
// result.
class kxsuper_corpus_case : public testing::TestWithParam<corpus_case> {};

TEST_P(kxsuper_corpus_case, single_report) {
  const corpus_fs c = corpus_case_fs(GetParam());
  expect_run({{c.device + ":"}, {{c.var, c.image}}, variant_block(c, c.device), "", 0});
}

// Adapts corpus_case_name to the signature googletest calls to name a case. Such names must be
// unique within a suite and consist of letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); }

// Both lines run the same test body, once over the variants as written and once over the
// big-endian images; the first argument keeps the two sets of names apart.
INSTANTIATE_TEST_SUITE_P(variants, kxsuper_corpus_case, testing::ValuesIn(corpus_variant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(big_endian, kxsuper_corpus_case, testing::ValuesIn(corpus_big_endian_cases()), case_name);

// The scan of the variant disk, as written and as its twin: every file system in table order.
TEST(kxsuper_corpus, scan_of_the_variant_disk) {
  for (const bool big_endian : {false, true}) {
    std::vector<std::pair<int, std::string>> blocks;
    std::string image;
    for (const corpus_fs& v : corpus_variant_filesystems()) {
      if (v.var != "KXHD0") continue;
      // The list gives names and variables; the image, and whether it is the twin, come from this
      // lookup with the byte order of the current pass.
      const corpus_fs c = corpus_case_fs({v.name, big_endian});
      blocks.push_back({corpus_expectation(c).number, variant_block(c, c.device + ":") + separator});
      image = c.image;
    }
    // Guards against a shortened corpus list, with which the expected scan would be incomplete.
    ASSERT_EQ(blocks.size(), 3u);
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const auto& [number, text] : blocks) out += text;
    // There is no second disk, so even a full scan of this one ends with the disk error and status
    // 1.
    expect_run({{"-a"}, {{"KXHD0", image}}, out, "kxsuper:get_part: Illegal disk number\n", 1});
  }
}

}  // namespace
