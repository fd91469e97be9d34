// The failures each layer hands back, one table a layer: the cause, and the prefix and code
// of what comes back. Nothing is printed by the library and nothing ends the test: a
// failure is a value.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/unit/fs_support.h"
#include "tools/common/file_sink.h"

namespace {

// Sets up one failing situation per table row and compares the prefix and code that come back with
// the row. Device rows give the fake its drives and then call open_volume; file rows damage a
// built image, mount it and run one operation on the volume. Both kinds go through run, which
// captures the output around the call, and expect_failure, which judges the result. Two further
// tests take sound input through the same calls and expect no failure. The fake disk has to be in
// scope before an image is set or mounted.
constexpr int16_t minix = 0x81;
constexpr int16_t dos = 6;

// What came back, with what the library printed meanwhile (it must print nothing).
struct outcome {
  kx_status status;
  std::string out, err;
};

// Capturing redirects the output of the whole process while f runs, so the message of a gtest
// expectation failing inside f is captured too and then turns up in `out`.
template <class F>
outcome run(F&& f) {
  outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.status = f();
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// These are EXPECTs, not ASSERTs, so a wrong row doesn't end the table it belongs to; `what` names
// the row in the message.
void expect_failure(const outcome& o, const std::string& what, const std::string& prefix, int code) {
  EXPECT_TRUE(o.status.failed()) << what;
  EXPECT_EQ(o.status.prefix, prefix) << what;
  EXPECT_EQ(o.status.code, code) << what;
  EXPECT_EQ(o.out, "") << what << ": the library printed";
  EXPECT_EQ(o.err, "") << what << ": the library printed";
}

fx_bytes floppy(int version = 2) {
  fx_fs f = fx_new_fs(version, 720);
  return fx_build(f);
}

// ---------------------------------------------------------------- device layer

struct device_case {
  const char* what;
  // Called once the row's fake disk is in scope, not while the table is built.
  std::function<void()> disks;  // the drives the fake serves
  const char* device;
  const char* prefix;
  int code;
  bool hint;  // a hint comes with the failure
};

TEST(failure_values, opening_a_volume) {
  // The prefix tells which step refused: a name at fault gives name2parms, a bad partition table
  // name2parms:get_part, an unrecognized file system init_fs, and a superblock refused after that
  // the prefix the caller passed.
  const device_case cases[] = {
      {"no device named", [] {}, "", "name2parms", KX_BAD_DEVICE_NAME, true},
      {"an improper name", [] {}, "xx1", "name2parms", KX_BAD_DEVICE_NAME, false},
      {"a name in Linux's convention", [] {}, "hda3", "name2parms", KX_BAD_DEVICE_NAME, true},
      {"a name longer than any device's", [] {}, "hd1abcdefgh", "name2parms", KX_BAD_DEVICE_NAME, false},
      {"a whole disk", [] {}, "hd0", "name2parms", KX_WHOLE_DISK, false},
      {"a sub-partition that is not there",
       [] { fake_set_image(0x80, fx_new_disk(4000, {{minix, 100, 1000}})); }, "hd1a", "name2parms", KX_NO_PARTITION,
       false},
      {"a fixed disk without its variable", [] {}, "hd6", "name2parms:get_part", 7, true},
      {"a partition table without its signature",
       [] { fake_set_image(0x80, fx_new_disk(4000, {{minix, 100, 1000}}, false)); }, "hd1", "name2parms:get_part",
       KX_BAD_PARTITIONING, true},
      {"a DOS partition", [] { fake_set_image(0x80, fx_new_disk(4000, {{dos, 100, 1000}})); }, "hd1", "init_fs",
       KX_NOT_MINIX, true},
      {"an empty floppy drive", [] {}, "fd0", "init_fs:getfstype", 128, true},
      {"a floppy without a file system", [] { fake_set_image(0, fx_bytes(1474560, 0)); }, "fd0", "init_fs",
       KX_NOT_MINIX, true},
      {"a superblock without inodes",
       [] {
         // The superblock starts at byte 1024 and its first 16-bit field is the number of inodes.
         // Its magic number stays intact, so the type is still recognized and the refusal comes
         // from a later check.
         fx_bytes img = floppy();
         fx_put16(img, 1024, 0);
         fake_set_image(0, img);
       },
       "fd0", "kxls", KX_NOT_MINIX, false},
  };
  for (const device_case& c : cases) {
    fake_disk_scope fake;
    c.disks();
    volume vol;
    const outcome o = run([&] { return open_volume(c.device, "kxls:readdisk", "kxls", vol); });
    expect_failure(o, c.what, c.prefix, c.code);
    // Only the presence of a hint is compared here; calling one may read the drive, which the next
    // test looks at.
    EXPECT_EQ(static_cast<bool>(o.status.hint), c.hint) << c.what;
  }
}

TEST(failure_values, hints_are_data_worked_out_when_asked) {
  fake_disk_scope fake;
  volume vol;
  const kx_status none = open_volume("", "r", "p", vol);
  // This must be an ASSERT, because the next line calls the hint.
  ASSERT_TRUE(none.hint);
  EXPECT_EQ(none.hint(), no_device_hint);
  // A floppy image that holds a partitioned disk: the hint says so once asked, and only then
  // reads the drive.
  fake_set_image(0, fx_new_disk(2880, {{minix, 100, 1000}}));
  const kx_status st = open_volume("fd0", "r", "p", vol);
  ASSERT_EQ(st.code, KX_NOT_MINIX);
  ASSERT_TRUE(st.hint);
  // Opening the volume has already read the drive, so the log is emptied here; a read found below
  // can only come from the call of the hint.
  fake_clear_log();
  EXPECT_EQ(st.hint(), "this is a partitioned disk: give it as KXHD0");
  EXPECT_FALSE(fake_reads().empty());
}

TEST(failure_values, a_good_volume_opens_without_a_failure) {
  fake_disk_scope fake;
  fake_set_image(0, floppy());
  volume vol;
  const outcome o = run([&] { return open_volume("fd0", "kxls:readdisk", "kxls", vol); });
  EXPECT_FALSE(o.status.failed()) << failure_text(o.status);
  EXPECT_EQ(o.status.prefix, "");
  EXPECT_EQ(vol.variant.version, 2);
}

// ---------------------------------------------------------------- file layer

// A floppy with a file, a directory and a link, each damaged as the case asks.
struct damaged_tree {
  fx_fs f = fx_new_fs(2, 1440, 64);
  uint16_t file = 0, dir = 0, link = 0;
  // Built once by the constructor. A case then damages these bytes, with `f` still telling where
  // inodes and zones lie, so the damage has to come before the image is mounted.
  fx_bytes img;
  damaged_tree() {
    // Nine zones of 1024 bytes: seven hang directly on the inode and the last two are reached
    // through the single-indirect zone.
    file = fx_file(f, 1, "file", std::string(9 * 1024, 'x'));
    dir = fx_mkdir(f, 1, "dir");
    link = fx_symlink(f, 1, "link", "/file");
    img = fx_build(f);
  }
};

struct fs_case {
  const char* what;
  std::function<void(damaged_tree&)> damage;
  // The operation, on the mounted volume.
  std::function<kx_status(const mounted_fs&, const damaged_tree&)> op;
  // The prefix expected back; for read_directory it is the one the operation itself passes in.
  const char* prefix;
  int code;
};

kx_status lookup(const mounted_fs& m, const char* path) {
  component_list c;
  cut_path(path, c);
  inode_ptr inode;
  uint32_t inum = 0;
  kx_status failure;
  const lookup_status how = lookup_path(m.vol, c, true, inode, inum, failure);
  // The two ways of telling a failure must agree: LOOKUP_FAILED comes back exactly when `failure`
  // is filled in. Any other result leaves the status clean.
  EXPECT_EQ(how == LOOKUP_FAILED, failure.failed()) << path;
  return failure;
}

kx_status extract(const mounted_fs& m, uint32_t ino) {
  inode_ptr n;
  if (kx_status st = fetch_inode(m.vol, ino, n); st.failed()) return st;
  FILE* out = std::tmpfile();
  const min2dos_result r = min2dos(0, *n, m.vol, out);
  std::fclose(out);
  // Only a failed read is handed on; the damage and write error that min2dos also reports are
  // dropped here.
  return r.failure;
}

kx_status read_whole(const mounted_fs& m, uint32_t ino, bool report_repeats) {
  inode_ptr n;
  if (kx_status st = fetch_inode(m.vol, ino, n); st.failed()) return st;
  std::vector<unsigned char> buffer(64 * 1024);
  size_t got = 0;
  bool repeated = false;
  // With report_repeats the null pointer leaves read_file no place to note a repeated zone, so the
  // repeat comes back as a failure. Otherwise it lands in `repeated`, which is ignored, and only
  // other failures are seen.
  return read_file(buffer.data(), buffer.size(), *n, m.vol, got, report_repeats ? nullptr : &repeated);
}

// The first sector of the file's data zone `slot`, failing once with status 0x40.
void fail_data_read(const mounted_fs& m, const damaged_tree& t, int slot) {
  inode_ptr n = must_fetch(m.vol, t.file);
  // The product is right only while a zone is one block, as in this tree; with block_sectors 2,
  // zone 30 starts 60 sectors after m.start. Slots 0 to 6 name data, slot 7 and up index zones.
  fs_fail_read_at(m.start + m.vol.block_sectors * n->i_zone[slot], 0x40);
}

TEST(failure_values, reading_files_and_directories) {
  const fs_case cases[] = {
      {"inode 0", [](damaged_tree&) {},
       [](const mounted_fs& m, const damaged_tree&) {
         inode_ptr n;
         return fetch_inode(m.vol, 0, n);
       },
       "get_inode", KX_BAD_INODE},
      {"an inode past the table", [](damaged_tree&) {},
       [](const mounted_fs& m, const damaged_tree&) {
         inode_ptr n;
         // The tree is made with 64 inodes and numbering starts at 1, so 65 is the first number
         // past the table.
         return fetch_inode(m.vol, 65, n);
       },
       "get_inode", KX_BAD_INODE},
      {"a directory of negative size", [](damaged_tree& t) { fx_set_size(t.f, t.img, t.dir, -16); },
       [](const mounted_fs& m, const damaged_tree& t) {
         dir_data d;
         // The inode itself is fetched without complaint; its size is refused only when the
         // directory is read. The temporary inode lives until the call has returned.
         return read_directory(*must_fetch(m.vol, t.dir), m.vol, "kxls:do_ls", d);
       },
       "kxls:do_ls", KX_DAMAGED_DIRECTORY},
      {"a damaged directory on the way", [](damaged_tree& t) { fx_set_size(t.f, t.img, t.dir, -16); },
       [](const mounted_fs& m, const damaged_tree&) { return lookup(m, "/dir/x"); }, "get_inode",
       KX_DAMAGED_DIRECTORY},
      {"a link without a data zone", [](damaged_tree& t) { fx_set_zone(t.f, t.img, t.link, 0, 0); },
       [](const mounted_fs& m, const damaged_tree&) { return lookup(m, "/link"); }, "get_inode", KX_DAMAGED_LINK},
      {"a zone named twice, with no place for the news",
       [](damaged_tree& t) {
         // A V2 inode keeps its first zone number 24 bytes in, as 32 bits. Copying it into slot 1
         // makes the second zone repeat the first.
         fx_set_zone(t.f, t.img, t.file, 1, fx_get32(t.img, fx_inode_offset(t.f, t.file) + 24));
       },
       [](const mounted_fs& m, const damaged_tree& t) { return read_whole(m, t.file, true); }, "read_file",
       KX_REPEATED_ZONE},
      {"a failed read of a direct zone", [](damaged_tree&) {},
       [](const mounted_fs& m, const damaged_tree& t) {
         fail_data_read(m, t, 2);
         return read_whole(m, t.file, false);
       },
       "readfile1", 0x40},
      {"a failed read while extracting", [](damaged_tree&) {},
       [](const mounted_fs& m, const damaged_tree& t) {
         fail_data_read(m, t, 0);
         return extract(m, t.file);
       },
       "minix_to_dos:readdisk", 0x40},
  };
  for (const fs_case& c : cases) {
    fake_disk_scope fake;
    damaged_tree t;
    c.damage(t);
    // Mounting happens outside run, so only the operation itself is captured and judged.
    mounted_fs m(t.img);
    const outcome o = run([&] { return c.op(m, t); });
    expect_failure(o, c.what, c.prefix, c.code);
  }
}

TEST(failure_values, sound_files_read_without_a_failure) {
  fake_disk_scope fake;
  damaged_tree t;
  mounted_fs m(t.img);
  // The strict form is used, so a repeated zone wrongly seen in a sound file would fail here.
  EXPECT_FALSE(read_whole(m, t.file, true).failed());
  EXPECT_FALSE(extract(m, t.file).failed());
  EXPECT_FALSE(lookup(m, "/link").failed());
}

}  // namespace
