// The image-file disk service, reached through the BIOS requests and through readdisk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/support/drive_numbers.h"
#include "lib/disk/disk.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tools/common/report.h"

namespace {

constexpr uint64_t kb = 1024;

// Sets (or, with nullopt, removes) a drive variable for one test, with the service and the
// geometry cache starting afresh.
class drive_var {
 public:
  // The old value is kept only if the variable was set. An empty saved_ therefore means "was not
  // set", and the destructor removes the variable instead of setting it.
  drive_var(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the environment is touched, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    // This comes after the change of the environment, so that nothing remembered under the old
    // value serves the requests made under the new one. The destructor keeps the same order.
    forget_test_drives();
    reset_geometry();
  }
  ~drive_var() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    forget_test_drives();
    reset_geometry();
  }
  // A copy would restore the variable a second time, perhaps over a value set in between.
  drive_var(const drive_var&) = delete;
  drive_var& operator=(const drive_var&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals or table entries that point to them.
  const char* name_;
  std::optional<std::string> saved_;
};

// A sparse image file of `bytes` bytes whose listed sectors carry their own number.
std::string image_file(uint64_t bytes, const std::vector<uint64_t>& tagged = {}) {
  // The file name is the same on every call. the_second_disk_is_kxhd5 holds two images at once, so
  // it needs a separate directory from each fx_temp_dir call; otherwise the second image would
  // overwrite the first.
  const std::string path = fx_temp_dir() + "/disk.img";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // Extending by ftruncate writes no data, which keeps images of many gigabytes cheap where the
  // file system supports holes. The gaps read as zeros, so an untagged sector shows the tag 0,
  // just as a tagged sector 0 does.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  for (uint64_t s : tagged) {
    uint8_t tag[4];
    // The low 32 bits of the number, lowest byte first: sector 2880 (0x0B40) is stored as 40 0B 00
    // 00, and tag_of puts it together again.
    for (int b = 0; b < 4; ++b) tag[b] = static_cast<uint8_t>(s >> (8 * b));
    // A tag at or past the end would lengthen the file and spoil the size under test, so listed
    // sectors must be below bytes / 512.
    EXPECT_EQ(pwrite(fd, tag, 4, static_cast<off_t>(s * 512)), 4);
  }
  close(fd);
  return path;
}

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t tag_of(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// ---------------------------------------------------------------- geometry rules

struct floppy_size_case {
  uint64_t bytes;
  uint16_t tracks, heads, sectors;
};

TEST(image_geometry, floppy_sizes) {
  const floppy_size_case cases[] = {
      {160 * kb, 40, 1, 8},   {180 * kb, 40, 1, 9},   {320 * kb, 40, 2, 8},       {360 * kb, 40, 2, 9},
      {720 * kb, 80, 2, 9},   {1200 * kb, 80, 2, 15}, {1440 * kb, 80, 2, 18},
      // other sizes: the smallest standard format that holds them
      {0, 40, 1, 8},          {512, 40, 1, 8},        {160 * kb + 1, 40, 1, 9},   {200 * kb, 40, 2, 8},
      {321 * kb, 40, 2, 9},   {361 * kb, 80, 2, 9},   {720 * kb + 512, 80, 2, 15}, {1300 * kb, 80, 2, 18},
      // 2.88 MB has a format of its own
      {2880 * kb, 80, 2, 36},
      // larger sizes are superfloppies, in the 1.44 MB format to cylinder/head/sector requests
      {1440 * kb + 1, 80, 2, 18}, {2048 * kb, 80, 2, 18}, {2880 * kb - 512, 80, 2, 18}, {2880 * kb + 512, 80, 2, 18},
      {20 * kb * kb, 80, 2, 18},  {uint64_t{3} << 30, 80, 2, 18},
  };
  for (const floppy_size_case& c : cases) {
    const image_geometry g = floppy_geometry_for_size(c.bytes);
    EXPECT_FALSE(g.fixed);
    EXPECT_EQ(g.cylinders, c.tracks) << c.bytes;
    EXPECT_EQ(g.heads, c.heads) << c.bytes;
    EXPECT_EQ(g.sectors, c.sectors) << c.bytes;
    // Only a superfloppy reports the extensions.
    EXPECT_EQ(g.extensions, c.bytes > 1440 * kb && c.bytes != 2880 * kb) << c.bytes;
  }
  // Even a fixed disk of a single sector reports the extensions, while floppies depend on their
  // size.
  EXPECT_TRUE(fixed_geometry_for_size(512).extensions);
}

struct fixed_size_case {
  uint64_t sectors;
  // The cylinder figure is the sector count divided by the sectors of a cylinder, rounded up, and
  // the BIOS reports that same figure as the highest cylinder number. The heads are a plain count.
  uint16_t highest_cylinder, heads;
};

TEST(image_geometry, fixed_disk_sizes) {
  // Sectors in one cylinder with 16 and with 255 heads: 1008 and 16065. The heads double when more
  // than 1023 cylinders would be needed: 1023 * 1008 + 1 sectors would take 1024 cylinders of 16
  // heads, so 32 heads are used, and 1031185 / 2016 rounds up to 512. The step after 128 heads is
  // 255, not 256.
  const uint64_t cyl16 = 63 * 16, cyl255 = 63 * 255;
  const fixed_size_case cases[] = {
      {1, 1, 16},
      {cyl16, 1, 16},
      {cyl16 + 1, 2, 16},                 // rounded up
      {16384, 17, 16},                    // 8 MiB
      {1023 * cyl16, 1023, 16},
      {1023 * cyl16 + 1, 512, 32},
      {1023 * 63 * 32 + 1, 512, 64},
      {1023 * 63 * 64 + 1, 512, 128},
      {1023 * 63 * 128 + 1, 514, 255},
      {1023 * cyl255, 1023, 255},
      {1023 * cyl255 + 1, 1023, 255},     // too large: what lies past is out of reach
      {uint64_t{1} << 32, 1023, 255},
  };
  for (const fixed_size_case& c : cases) {
    const image_geometry g = fixed_geometry_for_size(c.sectors * 512);
    EXPECT_TRUE(g.fixed);
    EXPECT_EQ(g.sectors, 63);
    EXPECT_EQ(g.heads, c.heads) << c.sectors;
    EXPECT_EQ(g.cylinders, c.highest_cylinder) << c.sectors;
  }
  // A partial last sector still counts.
  EXPECT_EQ(fixed_geometry_for_size(cyl16 * 512 + 1).cylinders, 2);
}

// ---------------------------------------------------------------- floppy images

struct floppy_file_case {
  uint64_t bytes;
  int16_t tracks, heads, sectors;
};

// The TEST cases further down may share this suite name, because the parameterised ones run under
// their instantiation's prefix, as in sizes/floppy_image.
class floppy_image : public testing::TestWithParam<floppy_file_case> {};

TEST_P(floppy_image, the_probe_finds_its_format_and_sectors_past_the_file_answer_4) {
  const floppy_file_case& c = GetParam();
  const uint64_t file_sectors = c.bytes / 512;
  const uint32_t total = static_cast<uint32_t>(c.tracks) * c.heads * c.sectors;
  // The last sector that both the file and the format hold. For 200 KB the file has 400 sectors
  // and the format 40 * 2 * 8 = 640, so it is 399; for 2048 KB the file has 4096 and the format
  // 2880, so it is 2879.
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(file_sectors, total) - 1);
  drive_var var("KXFD0", image_file(c.bytes, {0, last}));
  const floppy_probe_result r = probe_floppy(0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.tracks, c.tracks);
  EXPECT_EQ(r.heads, c.heads);
  EXPECT_EQ(r.sectors, c.sectors);

  uint8_t buf[512];
  ASSERT_EQ(readdisk(0, last, 1, buf), 0);
  EXPECT_EQ(tag_of(buf), last);
  // This is the size of the format, whether the file is shorter or longer than that.
  EXPECT_EQ(current_geometry().total_sects, total);
  // Sectors inside the format but past the file get the BIOS status 4, here 400 and 639 for the
  // 200 KB image. KX_BEYOND_DISK below is kept for sectors outside both.
  if (file_sectors < total) {
    EXPECT_EQ(readdisk(0, static_cast<uint32_t>(file_sectors), 1, buf), 4);
    EXPECT_EQ(readdisk(0, total - 1, 1, buf), 4);
  }
  // A superfloppy's sectors past the format are read too, up to the end of the file.
  const uint32_t limit = static_cast<uint32_t>(std::max<uint64_t>(total, file_sectors));
  EXPECT_EQ(readdisk(0, limit, 1, buf), KX_BEYOND_DISK);
}

// Exact standard sizes, then 200 KB and 1000 KB, which fall short of the format chosen for them,
// and 2048 KB, which exceeds its format.
INSTANTIATE_TEST_SUITE_P(
    sizes, floppy_image,
    testing::Values(floppy_file_case{160 * kb, 40, 1, 8}, floppy_file_case{180 * kb, 40, 1, 9},
                    floppy_file_case{320 * kb, 40, 2, 8}, floppy_file_case{360 * kb, 40, 2, 9},
                    floppy_file_case{720 * kb, 80, 2, 9}, floppy_file_case{1200 * kb, 80, 2, 15},
                    floppy_file_case{1440 * kb, 80, 2, 18}, floppy_file_case{200 * kb, 40, 2, 8},
                    floppy_file_case{1000 * kb, 80, 2, 15}, floppy_file_case{2048 * kb, 80, 2, 18}));

INSTANTIATE_TEST_SUITE_P(extra_density, floppy_image, testing::Values(floppy_file_case{2880 * kb, 80, 2, 36}));

// ---------------------------------------------------------------- the extensions

TEST(extensions, who_reports_them_and_what_they_answer) {
  struct ext_case {
    const char* var;
    uint16_t drive;
    uint64_t bytes;
    bool reported;
  };
  const ext_case cases[] = {
      {"KXFD0", 0, 1440 * kb, false},       {"KXFD0", 0, 2880 * kb, false}, {"KXFD0", 0, 360 * kb, false},
      {"KXFD0", 0, 1000 * kb, false},       {"KXFD0", 0, 2048 * kb, true},  {"KXFD0", 0, 20 * kb * kb + 100, true},
      {"KXHD0", 0x80, 16384 * 512, true},   {"KXHD5", 0x81, 64 * 512, true},
  };
  for (const ext_case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + std::to_string(c.bytes));
    drive_var var(c.var, image_file(c.bytes, {c.bytes / 512 - 1}));
    uint16_t support = 0;
    bios_ext_params p{};
    uint8_t buf[1024];
    const uint64_t last = c.bytes / 512 - 1;
    // A drive without the extensions must refuse all three calls alike, not just the query, so
    // that a caller that skips the query still gets no data.
    if (!c.reported) {
      EXPECT_EQ(bios_check_extensions(c.drive, &support), bios_invalid_function);
      EXPECT_EQ(bios_extended_params(c.drive, &p), bios_invalid_function);
      EXPECT_EQ(bios_extended_read(c.drive, 0, 1, buf), bios_invalid_function);
      continue;
    }
    ASSERT_EQ(bios_check_extensions(c.drive, &support), 0);
    EXPECT_TRUE(support & bios_ext_disk_access);
    ASSERT_EQ(bios_extended_params(c.drive, &p), 0);
    // With 20 MB and 100 bytes the answer is 40960 sectors, and the 100 bytes left over are out of
    // reach.
    EXPECT_EQ(p.sectors, c.bytes / 512);  // whole sectors only
    // Two sectors that end exactly at the end of the file; only the second one is tagged, hence
    // the offset of 512.
    ASSERT_EQ(bios_extended_read(c.drive, last - 1, 2, buf), 0);
    EXPECT_EQ(tag_of(buf + 512), last);
    // This request starts on a valid sector and runs over the end, so checking the start alone
    // would let it through.
    EXPECT_EQ(bios_extended_read(c.drive, last, 2, buf), 4);
    EXPECT_EQ(bios_extended_read(c.drive, last + 1, 1, buf), 4);
    // Here first sector plus count wraps round to 0, so a range check made on that sum would
    // accept the request.
    EXPECT_EQ(bios_extended_read(c.drive, UINT64_MAX, 1, buf), 4);
    EXPECT_EQ(bios_extended_read(c.drive, 0, 0, buf), 4);
  }
  drive_var none("KXHD5", std::nullopt);
  uint16_t support = 0;
  EXPECT_EQ(bios_check_extensions(0x81, &support), 7);
}

TEST(extensions, large_sparse_images_are_read_whole) {
  struct large_case {
    const char* var;
    uint16_t drive;
    uint64_t bytes;
    uint32_t reach;  // what cylinder/head/sector requests reach
  };
  const large_case cases[] = {
      {"KXFD0", 0, 20 * kb * kb, 2880},
      {"KXFD0", 0, uint64_t{3} << 30, 2880},
      {"KXHD0", 0x80, uint64_t{64} << 30, 1023u * 255 * 63},
  };
  for (const large_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const uint64_t sectors = c.bytes / 512;
    // On both sides of the cylinder/head/sector limit: reach - 1 is the last sector such requests
    // can address and reach the first that needs the extensions. The middle and the last sector
    // show that large offsets are not cut off.
    const std::vector<uint64_t> tags = {0, c.reach - 1, c.reach, sectors / 2, sectors - 1};
    drive_var var(c.var, image_file(c.bytes, tags));
    for (uint64_t s : tags) {
      uint8_t buf[512];
      // The narrowing loses nothing: the largest image, 64 GiB, has 2^27 sectors.
      ASSERT_EQ(readdisk(c.drive, static_cast<uint32_t>(s), 1, buf), 0) << s;
      EXPECT_EQ(tag_of(buf), s);
    }
    // The geometry still counts only what cylinder/head/sector requests reach, while disk_sectors
    // gives the full size, which is the limit readdisk applies.
    EXPECT_EQ(current_geometry().total_sects, c.reach);
    EXPECT_EQ(disk_sectors(), sectors);
    uint8_t buf[512];
    EXPECT_EQ(readdisk(c.drive, static_cast<uint32_t>(sectors), 1, buf), KX_BEYOND_DISK);
  }
}

TEST(floppy_image, requests_outside_the_format_answer_4) {
  struct req {
    uint8_t head;
    uint16_t cyl, sec, count;
    uint8_t status;
  };
  const req in_720k[] = {
      {0, 0, 1, 1, 0},  {1, 79, 9, 1, 0}, {0, 0, 10, 1, 4}, {0, 0, 18, 1, 4}, {2, 0, 1, 1, 4},
      {0, 80, 1, 1, 4}, {0, 0, 0, 1, 4},  {1, 79, 9, 2, 4}, {0, 0, 8, 2, 0},
  };
  // An image larger than 1.44 MB: what lies past the format is out of reach although the file has it.
  const req in_2m[] = {
      {1, 79, 18, 1, 0}, {0, 80, 1, 1, 4}, {1, 80, 1, 1, 4}, {0, 0, 19, 1, 4},
      {2, 0, 1, 1, 4},   {1, 79, 18, 2, 4}, {1, 79, 17, 2, 0},
  };
  struct image_case {
    uint64_t bytes;
    std::vector<req> requests;
  };
  for (const image_case& image : {image_case{720 * kb, {std::begin(in_720k), std::end(in_720k)}},
                                  image_case{2048 * kb, {std::begin(in_2m), std::end(in_2m)}}}) {
    // No sector is tagged, as only the statuses are compared here.
    drive_var var("KXFD0", image_file(image.bytes));
    for (const req& c : image.requests) {
      uint8_t buf[1024];
      const uint16_t cx = bios_pack_cx(c.cyl, c.sec);
      // The verify asks for one sector whatever the count, so every case with a count of 2 must
      // start on a valid sector. At head 1, cylinder 79, sector 9 of the 720 KB image the verify
      // gives 0, while the read of two sectors runs off the disk and gives 4.
      EXPECT_EQ(bios_verify(0, c.head, cx, 1), c.count == 1 ? c.status : 0)
          << "h" << int(c.head) << " c" << c.cyl << " s" << c.sec;
      EXPECT_EQ(bios_read(0, c.head, cx, c.count, buf), c.status)
          << "h" << int(c.head) << " c" << c.cyl << " s" << c.sec << " n" << c.count;
    }
  }
}

TEST(floppy_image, one_request_reads_count_sectors) {
  drive_var var("KXFD0", image_file(1440 * kb, {17, 18, 19}));
  uint8_t buf[3 * 512];
  std::memset(buf, 0xCC, sizeof buf);
  // With 18 sectors to a track, 17 is the last sector under head 0 and 18 the first under head 1,
  // so the request crosses a track. Sector 19 is tagged as well: a third sector read by mistake
  // would replace the 0xCC filler checked below.
  ASSERT_EQ(readdisk(0, 17, 2, buf), 0);
  EXPECT_EQ(tag_of(buf), 17u);
  EXPECT_EQ(tag_of(buf + 512), 18u);
  EXPECT_EQ(buf[1024], 0xCC);
}

// ---------------------------------------------------------------- fixed-disk images

TEST(fixed_image, parameters_and_reads) {
  struct fixed_case {
    uint64_t sectors;
    uint16_t highest_cylinder;
    uint8_t highest_head;
  };
  // 5000 sectors more than cylinder/head/sector requests can address, so that the limit below
  // comes from the file and not from the geometry.
  const uint64_t huge = 1023ull * 255 * 63 + 5000;
  const fixed_case cases[] = {
      {16384, 17, 15},
      {1023ull * 16 * 63, 1023, 15},
      {1023ull * 16 * 63 + 1, 512, 31},
      {huge, 1023, 254},
  };
  for (const fixed_case& c : cases) {
    // The highest cylinder is used as a count, without adding one, as the geometry does. For 16384
    // sectors that gives 63 * 16 * 17 = 17136, so sectors 16384 to 17135 lie in the geometry but
    // not in the file.
    const uint32_t total = static_cast<uint32_t>(63ull * (c.highest_head + 1) * c.highest_cylinder);
    const uint64_t last_reachable = std::min<uint64_t>(c.sectors, total) - 1;
    drive_var var("KXHD0", image_file(c.sectors * 512, {0, last_reachable}));
    bios_drive_params p{};
    ASSERT_EQ(bios_get_params(0x80, &p), 0);
    EXPECT_EQ(p.cl & 0x3f, 63);
    // The low eight bits of the cylinder are in CH and the upper two in the top bits of CL.
    // Cylinder 512 comes as CH 0 and CL bits 0x80, and 0x80 << 2 is 512.
    EXPECT_EQ(p.ch | ((p.cl & 0xc0) << 2), c.highest_cylinder) << c.sectors;
    EXPECT_EQ(p.dh, c.highest_head) << c.sectors;

    uint8_t buf[512];
    ASSERT_EQ(readdisk(0x80, static_cast<uint32_t>(last_reachable), 1, buf), 0) << c.sectors;
    EXPECT_EQ(tag_of(buf), last_reachable);
    EXPECT_EQ(current_geometry().total_sects, total);
    if (c.sectors < total) {
      EXPECT_EQ(readdisk(0x80, static_cast<uint32_t>(c.sectors), 1, buf), 4);  // past the end of the file
      EXPECT_EQ(readdisk(0x80, total - 1, 1, buf), 4);
    }
    // Past cylinder/head/sector reach the extensions read up to the end of the file.
    const uint32_t limit = static_cast<uint32_t>(std::max<uint64_t>(total, c.sectors));
    EXPECT_EQ(readdisk(0x80, limit, 1, buf), KX_BEYOND_DISK);
  }
}

TEST(fixed_image, the_second_disk_is_kxhd5) {
  drive_var first("KXHD0", image_file(16384 * 512, {5}));
  drive_var second("KXHD5", image_file(8192 * 512, {5, 6}));
  uint8_t a[1024], b[1024];
  ASSERT_EQ(readdisk(0x80, 5, 2, a), 0);
  reset_geometry();
  ASSERT_EQ(readdisk(0x81, 5, 2, b), 0);
  // Sector 6 is tagged in the second image only, so 0 here and 6 below prove that each drive read
  // its own file.
  EXPECT_EQ(tag_of(a + 512), 0u);
  EXPECT_EQ(tag_of(b + 512), 6u);
  // 8192 sectors over 1008 round up to 9. The first image would give 17, so this geometry is the
  // second drive's.
  EXPECT_EQ(current_geometry().cylinders, 9);
}

// ---------------------------------------------------------------- missing and unusable images

struct missing_case {
  const char* var;
  uint16_t drive;
  uint8_t status;
};
const missing_case missing_cases[] = {
    {"KXFD0", 0, 128}, {"KXFD9", 9, 128}, {"KXHD0", 0x80, 7}, {"KXHD5", 0x81, 7}};

// The BIOS requests and readdisk must all give the same status, so readdisk has to pass the BIOS
// error on unchanged.
void expect_all_requests(uint16_t drive, uint8_t status) {
  uint8_t buf[512];
  bios_drive_params p{};
  EXPECT_EQ(bios_reset(drive), status);
  EXPECT_EQ(bios_verify(drive, 0, bios_pack_cx(0, 1), 1), status);
  EXPECT_EQ(bios_read(drive, 0, bios_pack_cx(0, 1), 1, buf), status);
  EXPECT_EQ(bios_get_params(drive, &p), status);
  EXPECT_EQ(readdisk(drive, 0, 1, buf), status);
}

TEST(missing_image, a_drive_without_a_variable) {
  for (const missing_case& c : missing_cases) {
    drive_var var(c.var, std::nullopt);
    testing::internal::CaptureStderr();
    expect_all_requests(c.drive, c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.var;
  }
}

TEST(missing_image, a_variable_naming_what_cannot_be_opened) {
  const std::string dir = fx_temp_dir();
  struct unusable {
    std::string path;
    int error;
  };
  // A FIFO would block a plain open for ever; it is refused like the others.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const unusable paths[] = {{dir + "/none.img", ENOENT}, {dir, EISDIR}, {dir + "/none/x.img", ENOENT}, {"", ENOENT},
                            {fifo, ENODEV}};
  for (const missing_case& c : missing_cases) {
    for (const unusable& u : paths) {
      drive_var var(c.var, u.path);
      // Notices left by earlier cases are taken and dropped, so that the ones gathered below
      // belong to this path alone.
      take_disk_notices();
      testing::internal::CaptureStderr();
      expect_all_requests(c.drive, c.status);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the service printed";
      std::string err;
      for (const disk_notice& n : take_disk_notices()) err += disk_notice_text(n) + "\n";
      SCOPED_TRACE(std::string(c.var) + "=" + u.path + ": " + err);
      // This has to stop the test: with an empty text both find and size() - 1 give the largest
      // size_t, and the one-line check below would pass.
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line, however many requests
      EXPECT_NE(err.find(c.var), std::string::npos);
      EXPECT_NE(err.find("'" + u.path + "'"), std::string::npos);
      EXPECT_NE(err.find(std::strerror(u.error)), std::string::npos);
    }
  }
}

TEST(missing_image, drives_without_a_variable_name) {
  drive_var var("KXFD0", std::nullopt);
  // The first numbers past those with a variable: floppies end at 9 and fixed disks at 0x81.
  expect_all_requests(10, 128);
  expect_all_requests(0x82, 7);
}

// ---------------------------------------------------------------- images are only read

TEST(read_only, a_read_only_image_serves_and_stays_unchanged) {
  const std::string path = fx_temp_dir() + "/ro.img";
  fx_bytes img(1440 * kb);
  // The i / 512 term makes neighbouring sectors differ; without it every sector would be the same,
  // because i * 7 repeats every 256 bytes. Sector s begins with the byte s modulo 256.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + i / 512);
  fx_write_file(path, img);
  // The mode stops an open for writing, but not for root, so the contents and the modification
  // time are compared as well.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    // The inner block ends the variable's life before the second stat, so that a change made while
    // the drive is being dropped would show too.
    drive_var var("KXFD0", path);
    uint8_t buf[1024];
    // Pairs at the start of the disk, across the edge between cylinders 39 and 40 (sectors 1439
    // and 1440), and at the very end.
    for (uint32_t s : {0u, 1u, 1439u, 2878u}) {
      ASSERT_EQ(readdisk(0, s, 2, buf), 0);
      EXPECT_EQ(std::memcmp(buf, img.data() + s * 512, 1024), 0) << s;
    }
  }
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(fx_read_file(path), img);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
}

}  // namespace
