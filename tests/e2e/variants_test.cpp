// The tools on the formats beyond V1 and V2 with 14-character names: kxsuper's type line,
// V3 fields and size line; kxls with long names and inode numbers past 16 bits; extraction
// in blocks of 4 KiB; kxcwd into a directory whose inode number needs 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

// First member of the partition entries given to fx_new_disk and fx_set_subparts, followed by the
// first sector and the sector count.
constexpr uint8_t minix = 0x81;

// The file name is fixed, so two images in one test stay apart only if fx_temp_dir gives a
// different directory on each call.
std::string write_image(const fx_bytes& image) {
  const std::string path = fx_temp_dir() + "/image.img";
  fx_write_file(path, image);
  return path;
}

// Runs in an empty directory, so that no owner table is found.
tool_result run(const std::string& tool, const std::vector<std::string>& args, const tool_env& env) {
  // Made on the first call and shared by all later ones. A test that let a tool write to a
  // relative path would leave files here for the runs after it, so output paths are given in full.
  static const std::string dir = fx_temp_dir();
  return run_tool(tool, args, env, "", 60, dir);
}

// With the defaults, a run must also be silent on stderr and end with status 0. The checks are
// EXPECT, so one failure still shows the other two values.
void expect(const tool_result& r, const std::string& out, const std::string& err = "", int status = 0) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

// A floppy image of 1.44 MB holding only the given 32 superblock bytes.
fx_bytes floppy_with_super_block(const uint8_t (&raw)[32]) {
  fx_bytes img(1474560, 0);
  // The superblock starts 1024 bytes into the image. The parameter is a reference to an array, so
  // sizeof gives 32; with a plain pointer it would give the size of the pointer.
  std::memcpy(img.data() + 1024, raw, sizeof raw);
  return img;
}

// ---------------------------------------------------------------- kxsuper

const char* const v3_fields =
    "Relevant fields in super-block (decimal,unless noted):\n"
    "s_ninodes        = 74565\t Usable number of inodes on minor device\n"
    "s_imap_blocks    = 2049\t # of blocks used by inode bit map\n"
    "s_zmap_blocks    = 3\t # of blocks used by zone bit map\n"
    "s_firstdatazone  = 40000\t # of first data zone\n"
    "s_log_zone_size  = 2\t log2 of blocks/zone \n"
    "s_max_size       = 2147483647\t maximum file size on this device \n"
    "s_magic          = 4D5A\t (Hex) magic number to recognize super-blocks \n"
    "s_zones          = 2309737967\t number of zones (replaces s_nzones in V2) \n";

TEST(kxsuper_variants, a_v3_superblock_in_either_byte_order) {
  // s_ninodes 0x12345, s_imap_blocks 0x801, s_zmap_blocks 3, s_firstdatazone 40000,
  // s_log_zone_size 2, s_max_size 0x7fffffff, s_zones 0x89abcdef, s_blocksize 8192, version 7.
  const uint8_t little[32] = {0x45, 0x23, 0x01, 0x00, 0xaa, 0xaa, 0x01, 0x08, 0x03, 0x00, 0x40,
                              0x9c, 0x02, 0x00, 0xbb, 0xbb, 0xff, 0xff, 0xff, 0x7f, 0xef, 0xcd,
                              0xab, 0x89, 0x5a, 0x4d, 0x00, 0x00, 0x00, 0x20, 0x07, 0x00};
  // The same values with the bytes of each wider field reversed. The version at offset 30 is a
  // single byte and stays where it is. The 0xaa and 0xbb pairs are padding, nonzero so that a
  // field read from the wrong offset shows up in the report.
  const uint8_t big[32] = {0x00, 0x01, 0x23, 0x45, 0xaa, 0xaa, 0x08, 0x01, 0x00, 0x03, 0x9c,
                           0x40, 0x00, 0x02, 0xbb, 0xbb, 0x7f, 0xff, 0xff, 0xff, 0x89, 0xab,
                           0xcd, 0xef, 0x4d, 0x5a, 0x00, 0x00, 0x20, 0x00, 0x07, 0x00};
  const std::string tail = std::string(v3_fields) +
                           "s_blocksize      = 8192\t block size in bytes \n"
                           "s_disk_version   = 7\t file system format sub-version \n";
  // The partition size comes from the image and not from s_zones, which is far larger here. It is
  // counted in blocks of s_blocksize: 1474560 / 8192 = 180, and 1474560 / 512 = 2880 sectors.
  const std::string head = "\nStarting sector of filesystem = 0\n"
                           "Partition size = 1474560 bytes = 180 blocks = 2880 sectors\n\n";
  const std::string path_le = write_image(floppy_with_super_block(little));
  expect(run("kxsuper", {"fd0:"}, {{"KXFD0", path_le}}),
         "Minix V3 Filesystem fd0 (disk  0x0, partition index 1)\n" + head + tail);
  const std::string path_be = write_image(floppy_with_super_block(big));
  expect(run("kxsuper", {"fd0:"}, {{"KXFD0", path_be}}),
         "Minix V3 big-endian Filesystem fd0 (disk  0x0, partition index 1)\n" + head + tail);
}

TEST(kxsuper_variants, a_v3_block_size_that_no_file_system_has_is_refused_by_every_tool) {
  // util-linux 2.20 wrote the block count where the block size belongs.
  const uint8_t raw[32] = {0x45, 0x23, 0x01, 0x00, 0xaa, 0xaa, 0x01, 0x08, 0x03, 0x00, 0x40,
                           0x9c, 0x02, 0x00, 0xbb, 0xbb, 0xff, 0xff, 0xff, 0x7f, 0xef, 0xcd,
                           0xab, 0x89, 0x5a, 0x4d, 0x00, 0x00, 0xa0, 0x05, 0x00, 0x00};
  // Bytes 28 and 29 hold 0xa0 0x05, that is 1440, the number of 1 KiB blocks on the floppy. The
  // magic is intact and version 0 is accepted elsewhere, so the block size alone causes the
  // refusal.
  const std::string path = write_image(floppy_with_super_block(raw));
  expect(run("kxsuper", {"fd0:"}, {{"KXFD0", path}}), "", "kxsuper: Disk does not contain a minix file system\n", 1);
  expect(run("kxls", {"fd0:/"}, {{"KXFD0", path}}), "", "kxls: Disk does not contain a minix file system\n", 1);
}

// The lines of a V1 or V2 superblock whose fields are those the fixture writes.
std::string v1v2_report(const fx_fs& f, const std::string& type_line, uint32_t sectors, uint32_t start) {
  const bool v1 = f.version == 1;
  // Any name length other than 30 is reported with the magic for 14 characters.
  const unsigned magic = v1 ? (f.name_len == 30 ? 0x138F : 0x137F) : (f.name_len == 30 ? 0x2478 : 0x2468);
  char buf[2048];
  // V1 keeps its size in s_nzones and V2 in s_zones; the other of the two is printed as 0. Blocks
  // are 1 KiB, so 2880 sectors give 1440 blocks. The bitmap sizes are fixed at 1, which holds only
  // while inodes and zones each fit the 8192 bits of one block. The V1 maximum is (7 + 512 + 512 *
  // 512) * 1024 bytes.
  std::snprintf(buf, sizeof buf,
                "%s\n\n"
                "Starting sector of filesystem = %u\n"
                "Partition size = %llu bytes = %u blocks = %u sectors\n\n"
                "Relevant fields in super-block (decimal,unless noted):\n"
                "s_ninodes        = %u\t Usable number of inodes on minor device\n"
                "s_nzones         = %u\t Total device size, including bitmaps etc\n"
                "s_imap_blocks    = 1\t # of blocks used by inode bit map\n"
                "s_zmap_blocks    = 1\t # of blocks used by zone bit map\n"
                "s_firstdatazone  = %u\t # of first data zone\n"
                "s_log_zone_size  = 0\t log2 of blocks/zone \n"
                "s_max_size       = %u\t maximum file size on this device \n"
                "s_magic          = %X\t (Hex) magic number to recognize super-blocks \n"
                "s_zones          = %u\t number of zones (replaces s_nzones in V2) \n",
                type_line.c_str(), start, 512ull * sectors, sectors / 2, sectors, f.ninodes, v1 ? f.blocks : 0,
                f.first_data_zone, v1 ? 268966912u : 0x7fffffffu, magic, v1 ? 0 : f.blocks);
  return buf;
}

TEST(kxsuper_variants, thirty_character_file_systems_name_their_variant) {
  for (bool big_endian : {false, true}) {
    for (int version : {1, 2}) {
      // Name length and byte order are set before fx_build, which turns the description into the
      // image bytes.
      fx_fs f = fx_new_fs(version, 1440, 96);
      f.name_len = 30;
      f.big_endian = big_endian;
      const std::string path = write_image(fx_build(f));
      const std::string type = "Minix V" + std::to_string(version) + " 30-char" + (big_endian ? " big-endian" : "") +
                               " Filesystem fd0 (disk  0x0, partition index 1)";
      expect(run("kxsuper", {"fd0:"}, {{"KXFD0", path}}), v1v2_report(f, type, 2880, 0));
    }
  }
  // Fourteen characters, big-endian: the type line says so, and only that.
  fx_fs f = fx_new_fs(2, 1440, 96);
  f.big_endian = true;
  const std::string path = write_image(fx_build(f));
  expect(run("kxsuper", {"fd0:"}, {{"KXFD0", path}}),
         v1v2_report(f, "Minix V2 big-endian Filesystem fd0 (disk  0x0, partition index 1)", 2880, 0));
}

TEST(kxsuper_variants, the_scan_finds_every_variant) {
  fx_fs v3 = fx_new_fs(3, 500, 64);
  v3.block_size = 4096;
  fx_fs v2_30 = fx_new_fs(2, 1000, 64);
  v2_30.name_len = 30;
  v2_30.big_endian = true;
  // Partition 1 covers sectors 63 to 16062 and partition 2 covers 16100 to 19099, both within the
  // 20000 of the disk.
  fx_bytes disk = fx_new_disk(20000, {{minix, 63, 16000}, {minix, 16100, 3000}});
  fx_place(disk, 63, fx_build(v3));
  fx_set_subparts(disk, 16100, {{minix, 16101, 2000}});
  // The subpartition table belongs to sector 16100 and the file system starts one sector later, so
  // neither overwrites the other. Its 1000 blocks of 1 KiB fill the 2000 sectors exactly.
  fx_place(disk, 16101, fx_build(v2_30));
  const std::string path = write_image(disk);
  const tool_result r = run("kxsuper", {"-a"}, {{"KXHD0", path}});
  // In a scan the device name is followed by a colon, unlike in the report on a single named
  // device. The 2000 blocks are the partition's 8192000 bytes divided by 4096; the file system
  // itself uses only 500 of them, as s_zones says.
  const std::string v3_block =
      "Minix V3 Filesystem hd1: (disk  0x80, partition index 1)\n\n"
      "Starting sector of filesystem = 63\n"
      "Partition size = 8192000 bytes = 2000 blocks = 16000 sectors\n\n"
      "Relevant fields in super-block (decimal,unless noted):\n"
      "s_ninodes        = 64\t Usable number of inodes on minor device\n"
      "s_imap_blocks    = 1\t # of blocks used by inode bit map\n"
      "s_zmap_blocks    = 1\t # of blocks used by zone bit map\n"
      "s_firstdatazone  = " + std::to_string(v3.first_data_zone) + "\t # of first data zone\n"
      "s_log_zone_size  = 0\t log2 of blocks/zone \n"
      "s_max_size       = 2147483647\t maximum file size on this device \n"
      "s_magic          = 4D5A\t (Hex) magic number to recognize super-blocks \n"
      "s_zones          = 500\t number of zones (replaces s_nzones in V2) \n"
      "s_blocksize      = 4096\t block size in bytes \n"
      "s_disk_version   = 0\t file system format sub-version \n";
  // Printed after the last report too, not just between reports. Partition 2 gets no report of its
  // own, since only its subpartition holds a file system.
  const std::string separator = "------------------\n\n";
  EXPECT_EQ(r.out, v3_block + separator +
                       v1v2_report(v2_30, "Minix V2 30-char big-endian Filesystem hd2a: (disk  0x80, partition index 5)",
                                   2000, 16101) +
                       separator);
  // The second disk is missing: the scan ends there, as it always did.
  EXPECT_EQ(r.err, "kxsuper:get_part: Illegal disk number\n");
  // The status is 1 although both file systems were found and printed.
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------- kxls

TEST(kxls_variants, long_names_whole_in_every_format) {
  fx_fs f = fx_new_fs(2, 1440, 64);
  f.name_len = 30;
  // Exactly 30 characters, so the name fills its directory field and leaves no room for a
  // terminating zero.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  fx_file(f, 1, "a", "1");
  fx_mkdir(f, 1, thirty);
  fx_file(f, 1, "b", "333", 0100755);
  fx_file(f, 1, "fifteen_chars_x", "4444");
  // Inode numbers start at 1, the root. The loop must follow the last fx_file or fx_mkdir, or
  // later nodes would keep another time. Noon UTC keeps the date at April 1 in time zones less
  // than twelve hours away.
  for (uint16_t i = 1; i < f.nodes.size(); ++i) fx_at(f, i).mtime = fx_utc(1997, 4, 1, 12, 0);
  const std::string path = write_image(fx_build(f));
  const tool_env env = {{"KXFD0", path}};

  static const std::string dir = fx_temp_dir();
  // On a terminal: three cells a row; a name longer than a cell widens it, the others keep
  // their 15 places.
  expect(run_tool_on_terminal("kxls", {"-F", "fd0:/"}, env, 60, dir),
         "          a              "
         "          abcdefghijklmnopqrstuvwxyz0123/"
         "          b              *\n"
         "          fifteen_chars_x"
         "\n");
  expect(run("kxls", {"-i", "fd0:/"}, env), "       2 a\n       3 " + thirty + "\n       4 b\n       5 fifteen_chars_x\n\n");
  const std::string date = "Apr 01  1997 ";
  // The directory's 64 bytes are its two entries, . and .., of 32 bytes each: a 2-byte inode
  // number and 30 characters of name.
  expect(run("kxls", {"-l", "fd0:/"}, env),
         "total 6\n"
         "-rw-r--r--   1 0        0                1 " + date + "a\n"
         "drwxr-xr-x   2 0        0               64 " + date + thirty + "\n"
         "-rwxr-xr-x   1 0        0                3 " + date + "b\n"
         "-rw-r--r--   1 0        0                4 " + date + "fifteen_chars_x\n\n");
  // A component longer than the file system's names finds the entry of its first 30
  // characters, and -d names the record by them.
  expect(run("kxls", {"-ld", "fd0:/" + thirty + "-and-more"}, env),
         "total 1\ndrwxr-xr-x   2 0        0               64 " + date + thirty + "\n\n");
  // A directory's listing stands at its place among the entries, before b, and its heading
  // replaces the plain name.
  expect(run("kxls", {"-R", "fd0:/"}, env), "a\n\n/" + thirty + ":\n\nb\nfifteen_chars_x\n\n");
}

// A V3 disk whose second directory has an inode number past 16 bits: cut to 16 bits it would
// be the first one's.
struct high_inodes {
  std::string path;
  high_inodes() {
    fx_fs f = fx_new_fs(3, 1200, 65600);
    f.block_size = 4096;
    const uint16_t a = fx_mkdir(f, 1, "a");
    fx_file(f, a, "x", "in a\n");
    // The number is chosen so that 65538 - 65536 = 2, the inode of a. In the same way 65539 would
    // become 3, the inode of x. The result needs 32 bits here, while the small number from
    // fx_mkdir fits 16.
    const uint32_t b = fx_place_dir(f, 1, "b", 65538);
    fx_node file;
    file.data = "in b\n";
    fx_link(f, b, "y", fx_place_node(f, 65539, file));
    const fx_bytes img = fx_build(f);
    const uint32_t sectors = static_cast<uint32_t>(img.size() / 512);
    // The disk has 63 sectors before the partition and 2016 spare ones after it.
    fx_bytes disk = fx_new_disk(63 + sectors + 2 * 63 * 16, {{minix, 63, sectors}});
    fx_place(disk, 63, img);
    path = write_image(disk);
  }
};

TEST(kxls_variants, inode_numbers_past_16_bits) {
  const high_inodes h;
  const tool_env env = {{"KXHD0", h.path}};
  expect(run("kxls", {"-iR", "hd1:/"}, env), "\n/a:\n       3 x\n\n\n/b:\n   65539 y\n\n\n");
  expect(run("kxls", {"-id", "hd1:/b"}, env), "   65538 b\n\n");
  // Reading the content shows which inode was really opened: a number cut to 16 bits would lead to
  // x and print "in a".
  expect(run("kxcat", {"hd1:/b/y"}, env), "in b\n");
  const tool_result cd = run("kxcwd", {"hd1:/b"}, env);
  expect(cd, "cd to hd1:/b/\n");
  expect(run("kxcwd", {"hd1:/b/y"}, env), "", "Minix file '/b/y' is not a directory\n", 1);
}

// ---------------------------------------------------------------- extraction

TEST(extraction_variants, blocks_of_4_kib_plain_and_translated) {
  // 360 blocks of 4096 bytes make 1474560 bytes, the size of a 1.44 MB floppy.
  fx_fs f = fx_new_fs(3, 360, 64);
  f.block_size = 4096;
  f.big_endian = true;
  std::string data;
  // At least 37864 bytes, so the file runs into a tenth, partly filled block and past the seven
  // direct zones of its inode. Lines whose number divides by 7 already end in a carriage return
  // and a newline.
  for (int i = 0; data.size() < 9 * 4096 + 1000; ++i) data += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
  const std::string name = std::string(60, 'n');
  fx_file(f, 1, name, data);
  const std::string path = write_image(fx_build(f));
  const tool_env env = {{"KXFD0", path}};
  std::string dos;
  for (char c : data) {
    // A newline gets a carriage return even when one stands before it, so "\r\n" becomes "\r\r\n".
    // The text grows, and translated output no longer lines up with the 4 KiB input blocks.
    if (c == '\n') dos += '\r';
    dos += c;
  }
  expect(run("kxcat", {"fd0:/" + name}, env), data);
  expect(run("kxcat", {"-a", "fd0:/" + name}, env), dos);
  const std::string out = fx_temp_dir() + "/out.txt";
  expect(run("kxcp", {"-a", "fd0:/" + name, out}, env), "");
  const fx_bytes written = fx_read_file(out);
  // kxcp -a ends the file with the byte 0x1a, which kxcat -a does not print.
  EXPECT_EQ(std::string(written.begin(), written.end()), dos + '\x1a');
}

}  // namespace
