/*
 * Checks the disk layer by putting a scripted BIOS in its place: a test loads an image, calls
 * readdisk, probe_floppy or get_geometry, then compares the status, the bytes read and the log of
 * requests. Images number their own sectors, so a wrong address shows up as a wrong tag even when
 * the read succeeds. Geometry is kept between calls, so many tests make a first read to fill it
 * and clear the log before the step they judge. The last tests turn status codes into message text
 * and need no disk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib/disk/disk.h"
#include "tests/support/fake_disk.h"
#include "tests/support/failure_seen.h"

namespace {

// Every sector carries its own number in its first four bytes.
std::vector<uint8_t> numbered_image(size_t sectors) {
  // The vector starts zeroed, so whatever follows the four number bytes in a sector is zero.
  std::vector<uint8_t> img(sectors * 512);
  for (size_t s = 0; s < sectors; ++s) {
    // Low byte first: sector 2879 is 0x0B3F and is stored as 3F 0B 00 00. sector_tag must read the
    // bytes in the same order.
    for (int b = 0; b < 4; ++b) img[s * 512 + b] = static_cast<uint8_t>(s >> (8 * b));
  }
  return img;
}

// Rebuilds the number byte by byte, so the buffer needs no alignment. The top byte is widened to
// unsigned before the shift, because shifting it as a signed int would overflow from 0x80 up.
uint32_t sector_tag(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Adds the comparison result, 0 or 1, for every logged request, so the count covers all drives
// since the log was last cleared.
size_t count_kind(char kind) {
  size_t n = 0;
  for (const fake_request& r : fake_log()) n += r.kind == kind;
  return n;
}

// Compares whole requests, so the same sector on another drive or with another count is not
// counted.
size_t count_request(const fake_request& want) {
  size_t n = 0;
  for (const fake_request& r : fake_log()) n += r == want;
  return n;
}

// Streamed into assertions as their failure message, so a failed check shows the full request
// sequence.
std::string log_text() {
  std::string s;
  for (const fake_request& r : fake_log()) s += to_string(r) + "\n";
  return s;
}

// The helpers take cylinder before head, while fake_request stores head before cylinder, so the
// two are swapped here. verify(0, 41, 0, 1) becomes {'V', 0, 0, 41, 1, 1}. The scripted answers
// further down put the cylinder first, after the status.
fake_request verify(uint16_t drive, uint16_t cyl, uint8_t head, uint16_t sec) { return {'V', drive, head, cyl, sec, 1}; }
fake_request reset(uint16_t drive) { return {'Z', drive, 0, 0, 0, 0}; }
fake_request params(uint16_t drive) { return {'P', drive, 0, 0, 0, 0}; }
fake_request read(uint16_t drive, uint16_t cyl, uint8_t head, uint16_t sec, uint16_t count = 1) {
  return {'R', drive, head, cyl, sec, count};
}

constexpr size_t kb = 1024;

// ---------------------------------------------------------------- geometry cache

TEST(geometry_cache, fixed_disk_asks_once_and_again_after_reset) {
  // The exact request counts below depend on the scope starting with no geometry kept and an empty
  // log.
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(4000));
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0x80, 5, 1, buf), 0);
  ASSERT_EQ(readdisk(0x80, 6, 1, buf), 0);
  // The last sector the image holds, in the fourth cylinder of 1008 sectors.
  ASSERT_EQ(readdisk(0x80, 3999, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), 3999u);
  EXPECT_EQ(count_kind('P'), 1u) << log_text();
  // The parameters have to come before the first read, since a sector number cannot be turned into
  // cylinder, head and sector without them.
  EXPECT_EQ(fake_log().front(), params(0x80));
  EXPECT_EQ(count_kind('R'), 3u);

  reset_geometry();
  // Zero sectors per track is the mark of no geometry being held.
  EXPECT_EQ(current_geometry().sectors, 0);
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, 7, 1, buf), 0);
  ASSERT_EQ(fake_log().size(), 2u) << log_text();
  EXPECT_EQ(fake_log()[0], params(0x80));
  EXPECT_EQ(fake_log()[1].kind, 'R');
}

TEST(geometry_cache, floppy_is_probed_once_and_again_after_reset) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0, 100, 1, buf), 0);
  // The number of verifies depends on the format found, so it is taken here as a baseline and not
  // written out as a constant.
  const size_t verifies = count_kind('V');
  EXPECT_GT(verifies, 0u);
  ASSERT_EQ(readdisk(0, 101, 1, buf), 0);
  EXPECT_EQ(count_kind('V'), verifies);
  EXPECT_EQ(count_kind('R'), 2u);

  reset_geometry();
  fake_clear_log();
  ASSERT_EQ(readdisk(0, 102, 1, buf), 0);
  // A reset as the first request shows that the whole probe ran again before the read.
  EXPECT_EQ(fake_log().front(), reset(0)) << log_text();
  EXPECT_EQ(count_kind('V'), verifies);
  EXPECT_EQ(fake_log().back().kind, 'R');
  EXPECT_EQ(sector_tag(buf), 102u);
}

TEST(geometry_cache, a_read_of_another_drive_asks_for_that_drives_geometry) {
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(4000));                      // 63 sectors, 16 heads
  fake_set_image(0x81, numbered_image(4000));
  fake_set_params(0x81, bios_drive_params{100, 63, 63, 2});        // 63 sectors, 64 heads
  fake_set_image(0, numbered_image(2880));
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0x80, 0, 1, buf), 0);
  fake_clear_log();
  // 1008 = 16 heads x 63 sectors: head 16 with the second disk's own geometry (cylinder 1
  // with the first disk's).
  readdisk(0x81, 1008, 1, buf);  // the fake's image has 16 heads: the request itself is what counts
  // Two requests and no more: one for the parameters, one read. The failed read is not repeated.
  ASSERT_EQ(fake_log().size(), 2u) << log_text();
  EXPECT_EQ(fake_log()[0], params(0x81));
  EXPECT_EQ(fake_log()[1], read(0x81, 0, 16, 1));
  // The current geometry follows the drive last asked for, even though its read failed.
  EXPECT_EQ(current_geometry().drive, 0x81);

  // A floppy is probed; back on the first disk, the geometry its handle found serves it,
  // not the one found last.
  fake_clear_log();
  ASSERT_EQ(readdisk(0, 36, 1, buf), 0);
  EXPECT_EQ(fake_log().front(), reset(0)) << log_text();
  // With 18 sectors and 2 heads a cylinder holds 36 sectors, so sector 36 is the first of cylinder
  // 1.
  EXPECT_EQ(fake_log().back(), read(0, 1, 0, 1));
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, 1008, 1, buf), 0);
  // A single request means the first disk's parameters were kept while two other drives were used.
  ASSERT_EQ(fake_log().size(), 1u) << log_text();
  EXPECT_EQ(fake_log()[0], read(0x80, 1, 0, 1));

  // The same drive again: nothing asked.
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, 1009, 1, buf), 0);
  EXPECT_EQ(fake_log().size(), 1u) << log_text();
}

TEST(geometry_cache, a_failed_geometry_request_of_another_drive_leaves_nothing_cached) {
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(4000));
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0x80, 0, 1, buf), 0);
  // Drive 0x81 has no image, so its parameter request fails with 7.
  EXPECT_EQ(readdisk(0x81, 0, 1, buf), 7);
  // The failure also clears what counts as current, so the first disk's figures cannot be taken
  // for those of the drive that failed.
  EXPECT_EQ(current_geometry().sectors, 0);
  EXPECT_EQ(disk_sectors(), 0u);
  // The first disk's own geometry is untouched by the other's failure.
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, 5, 1, buf), 0);
  // Just the read: the first disk is current again without a new parameter request.
  ASSERT_EQ(fake_log().size(), 1u) << log_text();
  EXPECT_EQ(fake_log().front(), read(0x80, 0, 0, 6));
}

TEST(geometry_cache, failed_geometry_request_caches_nothing) {
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(4000));
  // A scripted answer serves one request unless it gives a repeat count, so the second read below
  // gets the real parameters.
  fake_script({'P', 0xAA});
  uint8_t buf[512];
  EXPECT_EQ(readdisk(0x80, 1, 1, buf), 0xAA);
  EXPECT_EQ(current_geometry().sectors, 0);
  // Without a geometry there is no address to read from, so the read is not attempted.
  EXPECT_EQ(count_kind('R'), 0u);
  ASSERT_EQ(readdisk(0x80, 1, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), 1u);
  // One request failed and one succeeded; had the failure been kept, the second would be absent.
  EXPECT_EQ(count_kind('P'), 2u);
}

TEST(geometry_cache, missing_drives_answer_their_bios_status) {
  fake_disk_scope fake;
  uint8_t buf[512];
  EXPECT_EQ(readdisk(0x81, 0, 1, buf), 7);
  // A floppy has no parameter request in its path: the status comes from the reset that opens the
  // probe.
  EXPECT_EQ(readdisk(0, 0, 1, buf), 128);
  EXPECT_EQ(current_geometry().sectors, 0);
}

// ---------------------------------------------------------------- drive parameters

struct params_case {
  bios_drive_params p;
  int16_t cylinders, heads, sectors;
  uint32_t total;
};

// Holds no state of its own; the test body opens a fresh fake for every parameter set.
class drive_params : public testing::TestWithParam<params_case> {};

// The cylinder value is ch with the top two bits of cl above it, the sector count is the low six
// bits of cl, and heads are dh plus one. For {0x12, 0xbf, 254}, 0xbf splits into bits 10 and 63,
// giving cylinder value 0x212, 63 sectors and 255 heads. The cylinder value is used as it stands,
// with nothing added, so 0xff and 0xff give 1023.
TEST_P(drive_params, decode_into_the_geometry) {
  const params_case& c = GetParam();
  fake_disk_scope fake;
  // No sector is read here, so a tiny image will do; the parameters set next replace those that
  // would follow from its size.
  fake_set_image(0x80, numbered_image(16));
  fake_set_params(0x80, c.p);
  ASSERT_EQ(get_geometry(0x80), 0);
  const disk_geometry& g = current_geometry();
  EXPECT_EQ(g.cylinders, c.cylinders);
  EXPECT_EQ(g.heads, c.heads);
  EXPECT_EQ(g.sectors, c.sectors);
  EXPECT_EQ(g.total_sects, c.total);
}

// The edges of the packed fields: 255 in dh makes 256 heads, which no longer fits a byte, and the
// last case is accepted with zero cylinders and a total of 0.
INSTANTIATE_TEST_SUITE_P(
    fixed, drive_params,
    testing::Values(params_case{{0xff, 0xff, 15, 1}, 1023, 16, 63, 1031184},
                    params_case{{0x00, 0x51, 3, 1}, 256, 4, 17, 17u * 256 * 4},          // cylinder bit 8
                    params_case{{0x12, 0xbf, 254, 1}, 0x212, 255, 63, 63u * 0x212 * 255},  // bit 9, 255 heads
                    params_case{{0xff, 0xff, 255, 1}, 1023, 256, 63, 63u * 1023 * 256},
                    params_case{{0x00, 0x01, 0, 1}, 0, 1, 1, 0}));

// Both cl values have zero in the low six bits. 0xc0 sets the two cylinder bits alone, so a test
// for cl being zero would miss it. The BIOS request itself succeeds; the refusal is made from the
// decoded value, before a division by zero could happen.
TEST(drive_params, zero_sectors_per_track_is_refused_with_7) {
  for (uint8_t cl : {uint8_t{0x00}, uint8_t{0xc0}}) {
    fake_disk_scope fake;
    fake_set_image(0x80, numbered_image(4000));
    fake_set_params(0x80, bios_drive_params{0x10, cl, 15, 1});
    uint8_t buf[512];
    EXPECT_EQ(readdisk(0x80, 0, 1, buf), 7) << "cl=" << int(cl);
    EXPECT_EQ(current_geometry().sectors, 0);
    EXPECT_EQ(count_kind('R'), 0u);
    readdisk(0x80, 0, 1, buf);
    EXPECT_EQ(count_kind('P'), 2u);  // nothing cached: asked again
  }
}

// Here the geometry is valid, with 63 sectors per track, but its total is 0. Even sector 0 is then
// at the limit and is refused without a read.
TEST(drive_params, a_cylinder_count_of_zero_refuses_every_sector) {
  fake_disk_scope fake;
  fake_set_image(0x80, numbered_image(4000));
  fake_set_params(0x80, bios_drive_params{0, 63, 15, 1});
  uint8_t buf[512];
  EXPECT_EQ(readdisk(0x80, 0, 1, buf), KX_BEYOND_DISK);
  EXPECT_EQ(count_kind('R'), 0u);
}

// ---------------------------------------------------------------- sector to CHS

struct chs_case {
  uint32_t sector;
  uint16_t cyl;
  uint8_t head;
  uint16_t sec;
};

// The pairs sit on both sides of a head change (17 and 18) and a cylinder change (35 and 36).
// Sector 1439 is 39 x 36 + 35, so cylinder 39, head 1, sector 18.
TEST(chs, floppy_1440k_edges) {
  const chs_case cases[] = {{0, 0, 0, 1},   {17, 0, 0, 18},  {18, 0, 1, 1},    {35, 0, 1, 18},
                            {36, 1, 0, 1},  {1439, 39, 1, 18}, {2879, 79, 1, 18}};
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  for (const chs_case& c : cases) {
    uint8_t buf[512];
    fake_clear_log();
    ASSERT_EQ(readdisk(0, c.sector, 1, buf), 0) << c.sector;
    EXPECT_EQ(sector_tag(buf), c.sector);
    // In the first round the log also holds the probe's resets and verifies, so the reads are
    // picked out before counting.
    ASSERT_EQ(fake_reads().size(), 1u);
    EXPECT_EQ(fake_reads()[0], read(0, c.cyl, c.head, c.sec)) << c.sector;
  }
  EXPECT_EQ(current_geometry().total_sects, 2880u);
}

// Cylinders 255 and 256 cross the point where the number outgrows eight bits, and 768 sets both
// upper bits. Sector 768 x 1008 + 64 lies one past the first track of its cylinder: head 1, sector
// 2.
TEST(chs, fixed_disk_1023_cylinders_16_heads_63_sectors) {
  const chs_case cases[] = {{0, 0, 0, 1},        {62, 0, 0, 63},       {63, 0, 1, 1},
                            {1007, 0, 15, 63},   {1008, 1, 0, 1},      {255 * 1008 + 1007, 255, 15, 63},
                            {256 * 1008, 256, 0, 1}, {768 * 1008 + 64, 768, 1, 2}, {1031183, 1022, 15, 63}};
  fake_disk_scope fake;
  // The image is far smaller than the geometry set next, so the larger sector numbers have no data
  // behind them.
  fake_set_image(0x80, numbered_image(2100));
  fake_set_params(0x80, bios_drive_params{0xff, 0xff, 15, 1});
  for (const chs_case& c : cases) {
    uint8_t buf[512];
    fake_clear_log();
    // The status is left unchecked because most of these sectors are past the image; what matters
    // is the address in the request.
    readdisk(0x80, c.sector, 1, buf);
    ASSERT_EQ(fake_reads().size(), 1u) << c.sector;
    EXPECT_EQ(fake_reads()[0], read(0x80, c.cyl, c.head, c.sec)) << c.sector;
    if (c.sector < 2100) {
      EXPECT_EQ(sector_tag(buf), c.sector);
    }
  }
  EXPECT_EQ(current_geometry().total_sects, 1031184u);
}

// The image sizes are whole cylinders, such as 2016 = 2 x 1008, so the total equals the image size
// and the last sector can be read.
TEST(chs, sector_at_total_sects_gives_2006_and_leaves_the_buffer) {
  struct edge {
    uint16_t drive;
    size_t image_sectors;
    uint32_t total;
  };
  for (const edge& e : {edge{0, 2880, 2880}, edge{0, 1440, 1440}, edge{0x80, 2016, 2016}}) {
    fake_disk_scope fake;
    fake_set_image(e.drive, numbered_image(e.image_sectors));
    uint8_t buf[512];
    // Fills the geometry first; otherwise the requests for it would spoil the empty log expected
    // below.
    ASSERT_EQ(readdisk(e.drive, e.total - 1, 1, buf), 0);
    EXPECT_EQ(current_geometry().total_sects, e.total);
    // A fill that is not zero, so a buffer that was cleared or partly written on refusal would be
    // noticed.
    std::memset(buf, 0xCC, sizeof buf);
    fake_clear_log();
    // 0xFFFFFFFF guards against a limit check that adds to the sector number: plus one it wraps to
    // 0 and would pass.
    for (uint32_t s : {e.total, e.total + 1, uint32_t{0xFFFFFFFF}}) {
      EXPECT_EQ(readdisk(e.drive, s, 1, buf), KX_BEYOND_DISK) << s;
    }
    EXPECT_TRUE(fake_log().empty()) << log_text();
    for (uint8_t b : buf) ASSERT_EQ(b, 0xCC);
  }
}

// Callers that ask for several sectors must stay inside the disk themselves, as readdisk does not
// compare the end of the request with the total.
TEST(chs, only_the_first_sector_of_a_request_is_checked) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  uint8_t buf[1024];
  // Two sectors from the last one: handed to the BIOS whole, which refuses the second.
  EXPECT_EQ(readdisk(0, 2879, 2, buf), 4);
  EXPECT_EQ(fake_reads().back(), read(0, 79, 1, 18, 2));
  // Across a track boundary: one request, not split.
  fake_clear_log();
  ASSERT_EQ(readdisk(0, 17, 2, buf), 0);
  ASSERT_EQ(fake_reads().size(), 1u);
  EXPECT_EQ(fake_reads()[0], read(0, 0, 0, 18, 2));
}

// ---------------------------------------------------------------- media change on a read

TEST(read_retry, status_6_is_retried_once) {
  struct retry_case {
    std::vector<uint8_t> answers;  // scripted answers of the read requests, in order
    lib_status result;
    size_t requests;
  };
  const retry_case cases[] = {
      {{6}, 0, 2},        // retried, the second read succeeds
      {{6, 6}, 6, 2},     // answered 6 twice: 6, no third request
      {{6, 4}, 4, 2},     // the second read's status, whatever it is
      {{0x10}, 0x10, 1},  // other statuses are not retried
      {{2}, 2, 1},
  };
  for (const retry_case& c : cases) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(2880));
    uint8_t buf[512];
    // Gets the probe out of the way, so that the scripted answers meet the reads under test.
    ASSERT_EQ(readdisk(0, 0, 1, buf), 0);
    fake_clear_log();
    for (uint8_t st : c.answers) fake_script({'R', st});
    // Cleared so that the tag 40 can come from the retried read alone and not from earlier
    // contents.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(readdisk(0, 40, 1, buf), c.result);
    const auto reads = fake_reads();
    ASSERT_EQ(reads.size(), c.requests) << log_text();
    // Sector 40 is 36 + 4: cylinder 1, head 0, sector 5.
    for (const fake_request& r : reads) EXPECT_EQ(r, read(0, 1, 0, 5));
    if (c.result == 0) {
      EXPECT_EQ(sector_tag(buf), 40u);
    }
    EXPECT_EQ(count_kind('Z'), 0u);
  }
}

// ---------------------------------------------------------------- floppy probe

struct format_case {
  size_t bytes;
  int16_t tracks, heads, sectors;
};

// Shared by the standard formats and by the 2880 KB one instantiated further down.
class probe_format : public testing::TestWithParam<format_case> {};

TEST_P(probe_format, finds_the_geometry) {
  const format_case& c = GetParam();
  fake_disk_scope fake;
  fake_set_image(3, numbered_image(c.bytes / 512));
  // The probe is called directly first, then once more through get_geometry, so both its result
  // and the geometry built from it are checked.
  const floppy_probe_result r = probe_floppy(3);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.tracks, c.tracks);
  EXPECT_EQ(r.heads, c.heads);
  EXPECT_EQ(r.sectors, c.sectors);
  ASSERT_EQ(get_geometry(3), 0);
  EXPECT_EQ(current_geometry().total_sects, c.bytes / 512);
  uint8_t buf[512];
  // Reading the last sector proves the three figures together, since an error in one of them would
  // give another address or a refusal.
  EXPECT_EQ(readdisk(3, static_cast<uint32_t>(c.bytes / 512 - 1), 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), c.bytes / 512 - 1);
}

INSTANTIATE_TEST_SUITE_P(standard, probe_format,
                         testing::Values(format_case{160 * kb, 40, 1, 8}, format_case{180 * kb, 40, 1, 9},
                                         format_case{320 * kb, 40, 2, 8}, format_case{360 * kb, 40, 2, 9},
                                         format_case{720 * kb, 80, 2, 9}, format_case{1200 * kb, 80, 2, 15},
                                         format_case{1440 * kb, 80, 2, 18}));

// Sector numbers are tried from the largest down, with a reset after a verify that fails. 18 and
// 15 are missing and 9 answers, so there are 9 per track. Head 1 answers, which makes two heads,
// and cylinder 41 answers, which makes 80 tracks.
TEST(probe, requests_for_a_720k_disk) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(1440));
  const floppy_probe_result r = probe_floppy(0);
  ASSERT_EQ(r.status, 0);
  const std::vector<fake_request> want = {reset(0),         verify(0, 0, 0, 18), reset(0), verify(0, 0, 0, 15),
                                          reset(0),         verify(0, 0, 0, 9),  verify(0, 0, 1, 1),
                                          verify(0, 41, 0, 1)};
  EXPECT_EQ(fake_log(), want) << log_text();
}

// The path with the most failures: 18, 15 and 9 are missing before 8 answers. Head 1 and cylinder
// 41 are missing too, which gives one head and 40 tracks. Those two failures are also followed by
// a reset, so the log ends with one.
TEST(probe, requests_for_a_160k_disk) {
  fake_disk_scope fake;
  fake_set_image(1, numbered_image(320));
  const floppy_probe_result r = probe_floppy(1);
  ASSERT_EQ(r.status, 0);
  const std::vector<fake_request> want = {
      reset(1), verify(1, 0, 0, 18), reset(1), verify(1, 0, 0, 15), reset(1), verify(1, 0, 0, 9),
      reset(1), verify(1, 0, 0, 8),  verify(1, 0, 1, 1), reset(1), verify(1, 41, 0, 1), reset(1)};
  EXPECT_EQ(fake_log(), want) << log_text();
}

// The image is a 1.44 MB disk, so it is the scripted answers that make sectors 18 and 15, head 1
// and cylinder 41 appear missing. Sector 9 has no script and is found on the image.
TEST(probe, answers_2_and_4_both_mean_missing) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  fake_script({'V', 2, 0, 0, 18});
  fake_script({'V', 4, 0, 0, 15});
  fake_script({'V', 2, 0, 1, 1});
  fake_script({'V', 2, 41, 0, 1});
  const floppy_probe_result r = probe_floppy(0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.sectors, 9);
  EXPECT_EQ(r.heads, 1);
  EXPECT_EQ(r.tracks, 40);
}

// All four sector numbers fail with a mix of 2 and 4, and the status returned is that of the last
// one tried, sector 8.
TEST(probe, no_sector_size_found_fails_with_the_last_status) {
  for (uint8_t last : {uint8_t{2}, uint8_t{4}}) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(2880));
    fake_script({'V', 4, 0, 0, 18});
    fake_script({'V', 2, 0, 0, 15});
    fake_script({'V', 4, 0, 0, 9});
    fake_script({'V', last, 0, 0, 8});
    EXPECT_EQ(probe_floppy(0).status, last);
    uint8_t buf[512];
    fake_clear_log();
    // The first probe used up its answers, so the same set is scripted again for the probe that
    // readdisk runs.
    fake_script({'V', 4, 0, 0, 18});
    fake_script({'V', 2, 0, 0, 15});
    fake_script({'V', 4, 0, 0, 9});
    fake_script({'V', last, 0, 0, 8});
    EXPECT_EQ(readdisk(0, 0, 1, buf), last);
    EXPECT_EQ(current_geometry().sectors, 0);
    EXPECT_EQ(count_kind('R'), 0u);
  }
}

// A status other than 2, 4 or 6 ends the probe at that step. On this 720 KB disk the verifies run
// 18, 15, 9, head 1, cylinder 41, so a failure at head 1 is the fourth and one at cylinder 41 the
// fifth.
TEST(probe, other_statuses_fail_at_once) {
  struct fail_case {
    fake_answer answer;
    size_t verifies;  // verify requests made before giving up
  };
  const fail_case cases[] = {
      {{'Z', 0x80}, 0},              // the first reset
      {{'V', 0x80, 0, 0, 18}, 1},    // sectors per track
      {{'V', 0x10, 0, 0, 15}, 2},
      {{'V', 0x20, 0, 1, 1}, 4},     // heads
      {{'V', 0x40, 41, 0, 1}, 5},    // tracks
      {{'V', 0xAA, 41, 0, 1}, 5},
  };
  for (const fail_case& c : cases) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(1440));
    fake_script(c.answer);
    const floppy_probe_result r = probe_floppy(0);
    EXPECT_EQ(r.status, c.answer.status);
    EXPECT_EQ(count_kind('V'), c.verifies) << log_text();
  }
}

TEST(probe, an_empty_drive_fails_with_its_reset_status) {
  fake_disk_scope fake;
  EXPECT_EQ(probe_floppy(2).status, 128);
  EXPECT_EQ(count_kind('V'), 0u);
}

// Unlike the first reset, whose failure ends the probe, these resets follow a failed verify and
// their status is ignored.
TEST(probe, the_reset_after_a_failed_verify_is_not_looked_at) {
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(1440));
  // Needed as a place holder: answers of one kind are used in order, so without it the 0x80 would
  // hit the first reset and end the probe.
  fake_script({'Z', 0});     // the first reset
  fake_script({'Z', 0x80});  // the reset after the failed verify of sector 18
  fake_script({'Z', 0x20});  // and after sector 15
  const floppy_probe_result r = probe_floppy(0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.sectors, 9);
  EXPECT_EQ(r.tracks, 80);
}

TEST(probe, media_change_starts_over) {
  const fake_answer changes[] = {
      {'Z', 6},            // the first reset
      {'V', 6, 0, 0, 18},  // sectors per track
      {'V', 6, 0, 0, 15},
      {'V', 6, 0, 0, 9},
      {'V', 6, 0, 1, 1},   // heads
      {'V', 6, 41, 0, 1},  // tracks
  };
  // Every answer here is given once, so the second pass runs undisturbed and finds the real
  // format.
  for (const fake_answer& change : changes) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(1440));
    fake_script(change);
    const floppy_probe_result r = probe_floppy(0);
    ASSERT_EQ(r.status, 0) << log_text();
    EXPECT_EQ(r.tracks, 80);
    EXPECT_EQ(r.heads, 2);
    EXPECT_EQ(r.sectors, 9);
    // Starting over means from the first step: sector 18 of head 0, track 0 is verified again.
    EXPECT_EQ(count_request(verify(0, 0, 0, 18)), change.kind == 'Z' ? 1u : 2u) << log_text();
    // The probe ends on the cylinder verify, which succeeds on an 80-track disk and so needs no
    // reset after it.
    EXPECT_EQ(fake_log()[fake_log().size() - 1], verify(0, 41, 0, 1));
  }
}

// The last number of an answer is how often it is given, and -1 matches any cylinder, head or
// sector. Ten restarts allow eleven passes: after ten media changes the eleventh pass succeeds,
// while an eleventh change returns 6. The limit is the same whichever step meets the change.
TEST(probe, gives_up_after_ten_restarts) {
  struct limit_case {
    fake_answer answer;
    lib_status status;
  };
  const limit_case cases[] = {
      {{'Z', 6, -1, -1, -1, 10}, 0},
      {{'Z', 6, -1, -1, -1, 11}, 6},
      {{'V', 6, 0, 0, 18, 10}, 0},
      {{'V', 6, 0, 0, 18, 11}, 6},
      {{'V', 6, 41, 0, 1, 11}, 6},
  };
  for (const limit_case& c : cases) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(2880));
    fake_script(c.answer);
    const floppy_probe_result r = probe_floppy(0);
    EXPECT_EQ(r.status, c.status) << c.answer.kind << " x" << c.answer.times;
    if (c.status == 0) {
      EXPECT_EQ(r.sectors, 18);
    }
  }
  // A drive that keeps changing: the probe ends.
  fake_disk_scope fake;
  fake_set_image(0, numbered_image(2880));
  fake_script({'Z', 6, -1, -1, -1, 1000});
  uint8_t buf[512];
  EXPECT_EQ(readdisk(0, 0, 1, buf), 6);
  // The first pass and ten restarts make one reset each; the rest of the thousand answers stay
  // unused.
  EXPECT_EQ(count_kind('Z'), 11u);
}

// 2880 KB is 5760 sectors, or 80 x 2 x 36, and runs through the same test body as the standard
// formats.
INSTANTIATE_TEST_SUITE_P(extra_density, probe_format, testing::Values(format_case{2880 * kb, 80, 2, 36}));

TEST(probe, requests_for_1440k_and_2880k_disks) {
  // Sector 36 is asked only once sector 18 has been found.
  struct sequence_case {
    size_t sectors;
    std::vector<fake_request> want;
  };
  // On the smaller disk the verify of sector 36 fails and is followed by a reset, but 18 stays the
  // answer. On the larger one it succeeds and the probe goes straight on to head 1.
  const sequence_case cases[] = {
      {2880, {reset(0), verify(0, 0, 0, 18), verify(0, 0, 0, 36), reset(0), verify(0, 0, 1, 1), verify(0, 41, 0, 1)}},
      {5760, {reset(0), verify(0, 0, 0, 18), verify(0, 0, 0, 36), verify(0, 0, 1, 1), verify(0, 41, 0, 1)}},
  };
  for (const sequence_case& c : cases) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(c.sectors));
    const floppy_probe_result r = probe_floppy(0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(fake_log(), c.want) << log_text();
  }
}

// For 2 and 4 the probe falls back to 18 and still succeeds. For 0x80 it fails and reports no
// sectors. For 6 it restarts, and as the answer is given once, the second pass finds 36.
TEST(probe, the_verify_of_sector_36_answers_like_the_others) {
  struct answer_case {
    uint8_t status;
    lib_status result;
    int16_t sectors;
  };
  for (const answer_case& c : {answer_case{2, 0, 18}, answer_case{4, 0, 18}, answer_case{0x80, 0x80, 0},
                               answer_case{6, 0, 36}}) {
    fake_disk_scope fake;
    fake_set_image(0, numbered_image(5760));
    fake_script({'V', c.status, 0, 0, 36});
    const floppy_probe_result r = probe_floppy(0);
    EXPECT_EQ(r.status, c.result) << int(c.status);
    EXPECT_EQ(r.sectors, c.sectors) << int(c.status);
    // A media change starts over: sector 18 is verified again.
    EXPECT_EQ(count_request(verify(0, 0, 0, 18)), c.status == 6 ? 2u : 1u) << log_text();
  }
}

// ---------------------------------------------------------------- sectors past CHS reach

constexpr uint32_t chs_reach = 1023u * 255 * 63;  // what the largest reported geometry reaches

// The three requests that belong to the extensions: the check for them (X), their drive parameters
// (E) and the read by number (L).
size_t count_past_chs() { return count_kind('X') + count_kind('E') + count_kind('L'); }

// Cylinder, head and sector stay 0 and the 64-bit number goes in the last field, so an address
// left over from the other kind of read would make the comparison fail.
fake_request by_number(uint16_t drive, uint64_t sector, uint16_t count = 1) {
  return {'L', drive, 0, 0, 0, count, sector};
}

TEST(extended_read, only_past_chs_reach) {
  fake_disk_scope fake;
  fake_offer_extensions();
  // 64 x 2^21 is 134217728 sectors of 512 bytes, which still fits the 32-bit sector argument of
  // readdisk.
  const uint64_t sectors = uint64_t{64} << 21;  // 64 GiB
  // Just 64 sectors are stored, yet tags are expected far beyond them, so the fake has to number
  // those sectors itself.
  fake_set_sectors(0x80, numbered_image(64), sectors);
  uint8_t buf[1024];
  for (uint32_t s : {0u, 63u, 1008u * 1000, chs_reach - 1}) {
    ASSERT_EQ(readdisk(0x80, s, 1, buf), 0) << s;
    EXPECT_EQ(sector_tag(buf), s);
  }
  EXPECT_EQ(current_geometry().total_sects, chs_reach);
  EXPECT_EQ(count_past_chs(), 0u) << log_text();
  // The highest address of the geometry: cylinder 1022 of 1023, head 254 of 255, sector 63.
  EXPECT_EQ(fake_reads().back(), read(0x80, 1022, 254, 63));

  // The first sector past it: the extensions are asked once, then read by number.
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, chs_reach, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), chs_reach);
  const std::vector<fake_request> want = {{'X', 0x80, 0, 0, 0, 0}, {'E', 0x80, 0, 0, 0, 0}, by_number(0x80, chs_reach)};
  EXPECT_EQ(fake_log(), want) << log_text();
  fake_clear_log();
  const uint32_t last = static_cast<uint32_t>(sectors - 1);
  // Two sectors go out as one request by number, and what the extensions answered is reused.
  ASSERT_EQ(readdisk(0x80, last - 1, 2, buf), 0);
  EXPECT_EQ(sector_tag(buf), last - 1);
  EXPECT_EQ(sector_tag(buf + 512), last);
  ASSERT_EQ(fake_log().size(), 1u) << log_text();
  EXPECT_EQ(fake_log()[0], by_number(0x80, last - 1, 2));
  // Below the reach again: by cylinder, head and sector, as before.
  fake_clear_log();
  ASSERT_EQ(readdisk(0x80, 5, 1, buf), 0);
  EXPECT_EQ(fake_log(), std::vector<fake_request>{read(0x80, 0, 0, 6)}) << log_text();

  // The drive's sector count is the limit; only the first sector of a request is compared.
  fake_clear_log();
  std::memset(buf, 0xCC, sizeof buf);
  EXPECT_EQ(readdisk(0x80, static_cast<uint32_t>(sectors), 1, buf), KX_BEYOND_DISK);
  EXPECT_EQ(readdisk(0x80, 0xFFFFFFFF, 1, buf), KX_BEYOND_DISK);
  EXPECT_TRUE(fake_log().empty()) << log_text();
  for (uint8_t b : buf) ASSERT_EQ(b, 0xCC);
  // The start is inside the disk, so the request is passed on whole and the 4 comes back from the
  // drive.
  EXPECT_EQ(readdisk(0x80, last, 2, buf), 4);
  EXPECT_EQ(fake_log().back(), by_number(0x80, last, 2));
  // Once the extensions have answered, the drive's own count is reported, not the smaller total of
  // the geometry.
  EXPECT_EQ(disk_sectors(), sectors);
}

TEST(extended_read, a_drive_without_them_ends_at_chs_reach) {
  struct no_extensions_case {
    bool offered;      // the service has the extensions at all
    uint16_t drive;
    size_t sectors;
    uint32_t past;     // the first sector past cylinder/head/sector reach
    size_t requests;   // requests made for the sectors past it, the first time
  };
  const no_extensions_case cases[] = {
      {false, 0x80, 2016, 2016, 0},  // a BIOS without the extensions: nothing asked
      {false, 0, 2880, 2880, 0},
      {true, 0, 2880, 2880, 1},      // a floppy of a standard format does not report them
      {true, 0, 1440, 1440, 1},
  };
  for (const no_extensions_case& c : cases) {
    fake_disk_scope fake;
    if (c.offered) fake_offer_extensions();
    fake_set_image(c.drive, numbered_image(c.sectors));
    uint8_t buf[512];
    // Fills the geometry, so that the count below covers the extension requests alone.
    ASSERT_EQ(readdisk(c.drive, c.past - 1, 1, buf), 0);
    fake_clear_log();
    EXPECT_EQ(readdisk(c.drive, c.past, 1, buf), KX_BEYOND_DISK);
    // At most the check itself is made: when it says no, the parameters are not asked for.
    EXPECT_EQ(fake_log().size(), c.requests) << log_text();
    EXPECT_EQ(count_kind('R') + count_kind('L'), 0u);
    // Asked once: the answer is kept with the geometry.
    fake_clear_log();
    EXPECT_EQ(readdisk(c.drive, c.past + 100, 1, buf), KX_BEYOND_DISK);
    EXPECT_TRUE(fake_log().empty()) << log_text();
    // Without extensions the size falls back to the total of the geometry.
    EXPECT_EQ(disk_sectors(), c.past);
    // A new geometry asks again.
    reset_geometry();
    fake_clear_log();
    EXPECT_EQ(readdisk(c.drive, c.past, 1, buf), KX_BEYOND_DISK);
    EXPECT_EQ(count_kind('X'), c.requests);
  }
}

// The same read is made twice, and the scripted answers are used up by the first. The second
// therefore shows what was remembered: a failed check is kept as "no extensions", while failed
// parameters are not kept, so the check is made again and asks is 2.
TEST(extended_read, failures_of_the_extensions_requests) {
  const uint64_t sectors = uint64_t{chs_reach} + 1000;
  struct failure_case {
    fake_answer answer;
    lib_status first;   // the first read past the reach
    lib_status second;  // the same read again
    size_t asks;        // 'X' requests made by the two reads
  };
  const failure_case cases[] = {
      {{'X', 0x80}, KX_BEYOND_DISK, KX_BEYOND_DISK, 1},  // a check that fails: no extensions
      {{'E', 0xAA}, 0xAA, 0, 2},                         // failed parameters: reported, asked again
      {{'L', 0x20}, 0x20, 0, 1},                         // a failed read is reported as it is
      {{'L', 6}, 0, 0, 1},                               // a media change is read once more
      {{'L', 6, -1, -1, -1, 2}, 6, 0, 1},
  };
  for (const failure_case& c : cases) {
    fake_disk_scope fake;
    fake_offer_extensions();
    fake_set_sectors(0x80, numbered_image(64), sectors);
    fake_script(c.answer);
    uint8_t buf[512];
    EXPECT_EQ(readdisk(0x80, chs_reach + 7, 1, buf), c.first) << c.answer.kind << log_text();
    EXPECT_EQ(readdisk(0x80, chs_reach + 7, 1, buf), c.second) << c.answer.kind << log_text();
    if (c.second == 0) {
      EXPECT_EQ(sector_tag(buf), chs_reach + 7);
    }
    EXPECT_EQ(count_kind('X'), c.asks) << log_text();
    // A failure past the reach does not fall back to a read by cylinder, head and sector.
    EXPECT_EQ(count_kind('R'), 0u);
  }
}

TEST(extended_read, a_superfloppy_is_read_whole) {
  const size_t sectors = 40960;  // 20 MiB
  fake_disk_scope fake;
  fake_offer_extensions();
  // The stored image ends at 3000, past the 2880 sectors the probe sees, so the loop below meets
  // both stored sectors and those the fake numbers itself.
  fake_set_sectors(0, numbered_image(3000), sectors);
  uint8_t buf[512];
  // Probed as a 1.44 MB disk; its first 2880 sectors read as on one.
  ASSERT_EQ(readdisk(0, 2879, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), 2879u);
  EXPECT_EQ(current_geometry().total_sects, 2880u);
  EXPECT_EQ(fake_reads().back(), read(0, 79, 1, 18));
  EXPECT_EQ(count_past_chs(), 0u);
  // The first sector past the probed format, both sides of the end of the stored image, and the
  // last sector of the disk.
  for (uint32_t s : {2880u, 2999u, 3000u, 40959u}) {
    fake_clear_log();
    ASSERT_EQ(readdisk(0, s, 1, buf), 0) << s;
    EXPECT_EQ(sector_tag(buf), s);
    // The last entry is compared because the first round also logs the check and the parameter
    // request.
    EXPECT_EQ(fake_log().back(), by_number(0, s)) << log_text();
  }
  EXPECT_EQ(readdisk(0, 40960, 1, buf), KX_BEYOND_DISK);
  EXPECT_EQ(disk_sectors(), sectors);
}

TEST(extended_read, the_extensions_belong_to_the_drive_that_answered) {
  fake_disk_scope fake;
  fake_offer_extensions();
  fake_set_sectors(0x80, numbered_image(64), uint64_t{chs_reach} + 100);
  fake_set_image(0x81, numbered_image(4000));
  uint8_t buf[512];
  ASSERT_EQ(readdisk(0x80, chs_reach + 50, 1, buf), 0);
  // The second disk has no sectors past its reach; the first disk's count does not serve it.
  EXPECT_EQ(readdisk(0x81, 4000, 1, buf), 4);  // inside the second disk's last cylinder
  // The image's 4000 sectors are rounded up to four cylinders of 1008. Sector 4000 therefore
  // passes the limit check, and it is the drive that refuses it.
  EXPECT_EQ(current_geometry().total_sects, 4032u);
  fake_clear_log();
  // The same number was readable on the first disk a moment ago; it is refused here since the
  // count is kept per drive.
  EXPECT_EQ(readdisk(0x81, chs_reach + 50, 1, buf), KX_BEYOND_DISK);
  EXPECT_EQ(count_kind('L'), 0u) << log_text();
  fake_clear_log();
  // Back on the first disk, what its extensions answered still serves it.
  ASSERT_EQ(readdisk(0x80, chs_reach + 50, 1, buf), 0);
  EXPECT_EQ(sector_tag(buf), chs_reach + 50);
  EXPECT_EQ(count_kind('X'), 0u) << log_text();
  EXPECT_EQ(count_kind('L'), 1u) << log_text();
}

// ---------------------------------------------------------------- messages and reports

struct message_case {
  int code;
  const char* text;
};

// Some codes share a text: 128 and 170 both mean a drive that is not ready, and 8 and 2005 both
// mean no memory. 7, 128 and 170 are also statuses that readdisk returns in the tests above.
const message_case message_table[] = {
    {2, "No such file or directory"},
    {45, "Not a directory"},
    {7, "Illegal disk number"},
    {128, "Disk not ready"},
    {170, "Disk not ready"},
    {2001, "KXCWD environment not specified"},
    {2002, "KXCWD environment has bad format"},
    {2003, "Disk does not contain a minix file system"},
    {2004, "Disk partitioning is corrupted"},
    {2005, "Not enough memory"},
    {2006, "Trying to read beyond limits of disk"},
    {2007, "Improper Minix device name format"},
    {2008, "Access to whole disk devices is not supported"},
    {2009, "No such partition"},
    {2010, "Not enough environment space"},
    {2011, "File is damaged: its size exceeds what its zones can reach"},
    {2012, "Directory is damaged: impossible size"},
    {2013, "Inode number outside the inode table"},
    {2014, "Symbolic link is damaged: impossible size or no data zone"},
    {2015, "File is damaged: a zone appears twice in its zone lists"},
    {2020, "Unable to save parent shell environment"},
    {2021, "Unable to find parent shell environment"},
    {8, "Not enough memory"},
};

TEST(report, every_message_of_the_table) {
  for (const message_case& m : message_table) {
    EXPECT_EQ(error_text("kxls:readdisk", m.code), std::string("kxls:readdisk: ") + m.text);
    // The prefix already ends in a colon and another is added, hence the two colons in the
    // expected text.
    kx_status st = kx_failure("set_master_env:", m.code);
    // The detail is appended as it is, so it has to bring its own separator.
    st.detail = ": the reason";
    EXPECT_EQ(failure_text(st), std::string("set_master_env:: ") + m.text + ": the reason");
  }
}

// Mostly neighbours of codes that have a text, such as 9, 127, 129 and 2000. -2006 makes sure the
// sign is not dropped on the way to the table or in the printed number.
TEST(report, codes_without_a_message_print_their_number) {
  for (int code : {0, 1, 3, 4, 6, 9, 32, 127, 129, 255, 2000, 2100, -1, -2006, 32767}) {
    EXPECT_EQ(error_text("name2parms", code), "name2parms: Error number " + std::to_string(code));
  }
}

// A default status carries no failure; kx_failure sets the code that makes failed() true and keeps
// the prefix for the message.
TEST(report, a_status_fails_only_with_a_code) {
  EXPECT_FALSE(kx_status{}.failed());
  EXPECT_TRUE(kx_failure("readfile3", 4).failed());
  EXPECT_EQ(kx_failure("readfile3", 4).prefix, "readfile3");
}

TEST(report, message_lookup) {
  for (const message_case& m : message_table) {
    // Stops here on a missing entry, naming the code, before the texts are compared.
    ASSERT_NE(lib_message(m.code), nullptr) << m.code;
    EXPECT_STREQ(lib_message(m.code), m.text);
  }
  // Codes without a text give null, and callers have to test for it; 4 and 0 are among those
  // error_text prints as a number.
  EXPECT_EQ(lib_message(4), nullptr);
  EXPECT_EQ(lib_message(0), nullptr);
}

}  // namespace
