// Translation, the end-of-file mark, holes, the triple-
// indirect zone, files beyond the reach of their zone lists and failed writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/unit/fs_support.h"
#include "tools/common/file_sink.h"

namespace {

// Checks how a file's zones become an output stream, first with write_block on single blocks and
// then with min2dos on whole images served by the fake disk. Most min2dos tests build an image,
// mount it, fetch the inode and extract into a stream that keeps or counts the bytes. Where the
// number or place of reads matters, the fake's log is cleared after the inode is fetched, so that
// it holds the extraction's reads alone. The parameterized part writes zone lists by hand, to show
// where the walk stops when a zone is named twice.
constexpr uint32_t kib = 1024;

// A stream into memory.
struct memory_stream {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = nullptr;
  // The C library allocates and grows the buffer behind `data`; both fields are up to date only
  // after a flush or close.
  memory_stream() { f = open_memstream(&data, &size); }
  ~memory_stream() {
    // Closing may still move the buffer, so it comes before the free.
    if (f) std::fclose(f);
    std::free(data);
  }
  std::string text() {
    std::fflush(f);
    // The size is passed along because extracted bytes may contain zeros.
    return std::string(data, size);
  }
};

// A stream that only counts the bytes it is given, and remembers the last ones.
struct counting_stream {
  uint64_t count = 0;
  std::string tail;
  FILE* f = nullptr;
  counting_stream() {
    cookie_io_functions_t io{};
    // The callback has no captures, as it must become a plain function pointer; the object arrives
    // as the cookie. Its address is fixed at fopencookie, so the object must stay where it is
    // while the stream is open.
    io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
      auto* self = static_cast<counting_stream*>(c);
      self->count += n;
      self->tail.append(buf, n);
      // Trimming starts above 8192 bytes and leaves 4096, so at least the last 4096 bytes are at
      // hand once that many have arrived, however long the output grows.
      if (self->tail.size() > 8192) self->tail.erase(0, self->tail.size() - 4096);
      return static_cast<ssize_t>(n);
    };
    f = fopencookie(this, "w", io);
  }
  ~counting_stream() {
    // Closing flushes what is still buffered through the callback, which works because the members
    // are alive until this body ends.
    if (f) std::fclose(f);
  }
  // Needed before count and tail are read, since stdio may still hold the last bytes.
  void flush() { std::fflush(f); }
};

// An image with the single file "x" in the root directory. The layout is kept next to the bytes,
// so a test can still damage the image before mounting it.
struct one_file {
  fx_fs f;
  uint16_t ino = 0;
  fx_bytes img;
  one_file(int version, const std::string& data, int log_zone_size = 0, bool sparse = false)
      : f(fx_new_fs(version, 1440, 64, log_zone_size)) {
    ino = sparse ? fx_sparse_file(f, 1, "x", data) : fx_file(f, 1, "x", data);
    img = fx_build(f);
  }
};

// The output is never stdout here, so a translated file that isn't empty is expected to end with
// the 0x1a mark.
std::string extract(const mounted_fs& m, const minix_inode& n, uint8_t translate, min2dos_result* res = nullptr) {
  memory_stream out;
  const min2dos_result r = min2dos(translate, n, m.vol, out.f);
  if (res) *res = r;
  return out.text();
}

TEST(write_block, translation_to_a_dos_file_ends_with_the_mark) {
  memory_stream out;
  extraction_state st;
  // `remaining` counts bytes of the file, not of the output: the 3 bytes taken from this 1024-byte
  // block become 5, with a CR and the mark added.
  st.remaining = 3;
  unsigned char block[1024] = {'a', '\n', 'b'};
  write_block(block, 1024, st, 1, out.f);
  EXPECT_EQ(out.text(), std::string("a\r\nb\x1a"));
  EXPECT_EQ(st.remaining, 0);
  EXPECT_TRUE(st.eof_mark_written);
  write_block(block, 1024, st, 1, out.f);  // a block past the end adds nothing, not even a mark
  EXPECT_EQ(out.text(), std::string("a\r\nb\x1a"));
}

TEST(write_block, translation_to_standard_output_has_no_mark) {
  extraction_state st;
  st.remaining = 3;
  unsigned char block[1024] = {'a', '\n', 'b'};
  testing::internal::CaptureStdout();
  write_block(block, 1024, st, 1, stdout);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\r\nb");
}

TEST(write_block, a_cr_already_there_stays) {
  memory_stream out;
  extraction_state st;
  st.remaining = 3;
  // The translation doesn't look at what precedes a newline, so a file that already has CR LF ends
  // up with two CRs.
  unsigned char block[1024] = {'a', '\r', '\n'};
  write_block(block, 1024, st, 1, out.f);
  EXPECT_EQ(out.text(), std::string("a\r\r\n\x1a"));
}

TEST(write_block, without_translation_the_bytes_pass_unchanged_and_no_mark_follows) {
  memory_stream out;
  extraction_state st;
  // One block and 6 bytes: the first call takes 1024, and the second takes only the 6 that remain.
  st.remaining = 1030;
  unsigned char block[1024];
  // A newline in every seventh place would make any translation visible.
  for (int i = 0; i < 1024; ++i) block[i] = static_cast<unsigned char>(i % 7 == 0 ? '\n' : i);
  write_block(block, 1024, st, 0, out.f);
  EXPECT_EQ(st.remaining, 6);
  write_block(block, 1024, st, 0, out.f);
  EXPECT_EQ(st.remaining, 0);
  const std::string got = out.text();
  ASSERT_EQ(got.size(), 1030u);
  EXPECT_EQ(std::memcmp(got.data(), block, 1024), 0);
  EXPECT_EQ(std::memcmp(got.data() + 1024, block, 6), 0);
}

TEST(write_block, a_failed_write_is_kept_and_ends_the_writing) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_TRUE(full);
  // Without a buffer the error appears in the very call that writes; with one, write_block could
  // return before the device had refused anything.
  std::setvbuf(full, nullptr, _IONBF, 0);
  extraction_state st;
  st.remaining = 5000;
  unsigned char block[1024] = {};
  write_block(block, 1024, st, 0, full);
  EXPECT_EQ(st.write_errno, ENOSPC);
  // Bytes remain, yet the first error must still be there after a second call.
  write_block(block, 1024, st, 0, full);
  EXPECT_EQ(st.write_errno, ENOSPC);
  std::fclose(full);
}

TEST(min2dos, the_stream_receives_exactly_the_size) {
  fake_disk_scope fake;
  // Sizes around the limits of a block and of the zone lists: 7168 bytes fill the seven direct
  // zones, 7169 needs the single-indirect zone, and 300 KiB goes past 7 + 256 zones into the
  // double-indirect one.
  for (size_t size : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{7168}, size_t{7169},
                      size_t{300 * kib + 17}}) {
    const std::string data = fs_pattern(size, static_cast<unsigned>(size));
    one_file o(2, data);
    mounted_fs m(o.img);
    inode_ptr n = must_fetch(m.vol, o.ino);
    min2dos_result r;
    EXPECT_EQ(extract(m, *n, 0, &r), data) << size;
    EXPECT_EQ(r.write_errno, 0);
    EXPECT_EQ(r.damage, 0);
    EXPECT_EQ(extract(m, *n, 1), crlf_translated(data) + '\x1a') << size;
  }
}

TEST(min2dos, size_0_reads_and_writes_nothing) {
  fake_disk_scope fake;
  one_file o(2, "");
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  // Even with translation an empty file gets no end-of-file mark.
  EXPECT_EQ(extract(m, *n, 1), "");
  EXPECT_TRUE(fs_reads().empty());
}

TEST(min2dos, sizes_1024_and_1025) {
  fake_disk_scope fake;
  one_file o(2, std::string(1024, 'x'));
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  EXPECT_EQ(extract(m, *n, 1), std::string(1024, 'x') + '\x1a');
  // A size that is an exact multiple of the block must not cause a read of the block after it.
  EXPECT_EQ(fs_reads().size(), 1u);

  one_file p(2, std::string(1025, 'y'));
  mounted_fs m2(p.img);
  n = must_fetch(m2.vol, p.ino);
  fake_clear_log();
  EXPECT_EQ(extract(m2, *n, 0), std::string(1025, 'y'));
  EXPECT_EQ(fs_reads().size(), 2u);
}

TEST(min2dos, zones_of_two_blocks_read_both_blocks_of_the_last_zone) {
  fake_disk_scope fake;
  std::string data(100, 'a');
  data[10] = '\n';
  one_file o(2, data, 1);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  EXPECT_EQ(extract(m, *n, 1), crlf_translated(data) + '\x1a');
  // The 100 bytes fit in the first block, yet the second block of the zone is read as well.
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{fs_block_read(m, n->i_zone[0], 0), fs_block_read(m, n->i_zone[0], 1)}));
}

TEST(min2dos, index_zones_are_read_whole_in_one_request) {
  fake_disk_scope fake;
  // V2 with zones of 2 blocks: 512 entries per index zone, so this reaches the double-indirect zone.
  const std::string data = fs_pattern((7 + 512 + 3) * 2 * kib);
  one_file o(2, data, 1);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  EXPECT_EQ(extract(m, *n, 0), data);
  size_t index_reads = 0, block_reads = 0;
  // An index zone of 2048 bytes is one request of 4 sectors, while data is read in blocks of 2, so
  // the count tells the two apart.
  for (const fs_read& r : fs_reads()) (r.count == 4 ? index_reads : block_reads)++;
  // The single-indirect zone, the double-indirect zone and the one index zone below it that the
  // last 3 data zones need.
  EXPECT_EQ(index_reads, 3u);
  EXPECT_EQ(block_reads, (7u + 512 + 3) * 2);
}

TEST(min2dos, holes_are_zeros_in_place) {
  fake_disk_scope fake;
  const std::string z(kib, '\0');
  std::string data = fs_pattern(kib, 1) + z + std::string("line\n") + std::string(kib - 5, 'q');
  // Zones 3 to 563 are zeros and "end\n" is in zone 564. The single-indirect zone covers 7 to 262,
  // so it is missing altogether, and the walk must still count its 256 zones.
  data += std::string(5 * kib + 256 * kib + 300 * kib, '\0') + "end\n";
  one_file o(2, data, 0, true);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  // These two confirm that the image really has holes; zeros stored in ordinary zones would give
  // the same output and test nothing.
  ASSERT_EQ(n->i_zone[1], 0u);
  ASSERT_EQ(n->i_zone[7], 0u);
  fake_clear_log();
  EXPECT_EQ(extract(m, *n, 0), data);
  EXPECT_EQ(extract(m, *n, 1), crlf_translated(data) + '\x1a');
}

TEST(min2dos, the_triple_indirect_zone_is_followed) {
  fake_disk_scope fake;
  // The 7 + 256 + 65536 zones are what the direct, single and double-indirect lists reach, so the
  // tail starts 100 bytes into the first zone of the triple-indirect one.
  std::string data((7 + 256 + 65536) * static_cast<size_t>(kib) + 100, '\0');
  const std::string tail = fs_pattern(3000);
  data += tail;
  one_file o(2, data, 0, true);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  ASSERT_NE(n->i_zone[9], 0u);
  counting_stream out;
  const min2dos_result r = min2dos(0, *n, m.vol, out.f);
  out.flush();
  EXPECT_EQ(r.damage, 0);
  EXPECT_EQ(out.count, data.size());
  // The tail is 3000 bytes, within the 4096 that counting_stream is sure to keep.
  EXPECT_EQ(out.tail.substr(out.tail.size() - tail.size()), tail);
}

TEST(min2dos, a_size_beyond_the_reach_of_the_zone_lists_is_reported_after_what_could_be_written) {
  // V1 with 1024-byte zones reaches 7 + 512 + 512 * 512 zones.
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(1);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  const int64_t reach = (7 + 512 + 512 * 512) * int64_t{kib};
  // One byte more than the lists can reach: 262663 zones of 1024 bytes, plus 1, which still fits a
  // 32-bit size.
  node.size = static_cast<int32_t>(reach + 1);
  node.zones[0] = 200;
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "x", ino);
  fx_bytes img = fx_build(f);
  // Zone 200 is the file's only data, and with nothing but newlines in it translation adds exactly
  // 1024 CRs.
  std::memset(img.data() + 200 * kib, '\n', kib);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  for (uint8_t translate : {0, 1}) {
    counting_stream out;
    const min2dos_result r = min2dos(translate, *n, m.vol, out.f);
    out.flush();
    EXPECT_EQ(r.damage, KX_DAMAGED_FILE);
    EXPECT_EQ(r.write_errno, 0);
    // Everything the lists reach, holes as zeros; with translation no end-of-file mark.
    EXPECT_EQ(out.count, static_cast<uint64_t>(reach) + (translate ? kib : 0));
    // The last byte is a zero of the final hole, which shows that no 0x1a was written after an
    // incomplete file.
    EXPECT_EQ(out.tail.back(), '\0');
  }
}

TEST(min2dos, a_negative_size_writes_nothing) {
  fake_disk_scope fake;
  one_file o(2, "abc");
  fx_set_size(o.f, o.img, o.ino, -5);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  min2dos_result r;
  // Translation is asked for, so the empty result also shows that no mark is written.
  EXPECT_EQ(extract(m, *n, 1, &r), "");
  EXPECT_TRUE(r.negative_size);
  EXPECT_TRUE(fs_reads().empty());
}

TEST(min2dos, a_failed_write_stops_the_walk) {
  fake_disk_scope fake;
  const std::string data = fs_pattern(200 * kib);
  one_file o(2, data);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_TRUE(full);
  // The error shows once the 4096-byte buffer is passed on, a few blocks into the file. The walk
  // then has to stop, well before the 200 data zones are read.
  std::setvbuf(full, nullptr, _IOFBF, 4096);
  fake_clear_log();
  const min2dos_result r = min2dos(0, *n, m.vol, full);
  std::fclose(full);
  EXPECT_EQ(r.write_errno, ENOSPC);
  EXPECT_EQ(r.damage, 0);
  EXPECT_LT(fs_reads().size(), 10u);
}

TEST(min2dos, a_failed_read_is_reported_with_minix_to_dos) {
  fake_disk_scope fake;
  const std::string data = fs_pattern(9 * kib);
  one_file o(2, data);
  mounted_fs m(o.img);
  inode_ptr n = must_fetch(m.vol, o.ino);
  // Slot 3 names a data zone and slot 7 the single-indirect zone, so a failed read of either kind
  // must come back under the same prefix. Blocks are two sectors, hence the factor 2.
  for (uint32_t sector : {m.start + 2 * n->i_zone[3], m.start + 2 * n->i_zone[7]}) {
    fs_fail_read_at(sector, 0x20);
    memory_stream out;
    const min2dos_result res = min2dos(0, *n, m.vol, out.f);
    const trapped_report r = seen(res.failure);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.prefix, "minix_to_dos:readdisk");
    EXPECT_EQ(r.code, 0x20);
    // A failed read is no damage of the file's lists.
    EXPECT_EQ(res.damage, 0);
  }
}

TEST(min2dos, files_on_a_partition_are_read_at_its_offset) {
  fake_disk_scope fake;
  const std::string data = fs_pattern(20 * kib);
  one_file o(2, data);
  mounted_fs m(o.img, 1000);
  inode_ptr n = must_fetch(m.vol, o.ino);
  fake_clear_log();
  EXPECT_EQ(extract(m, *n, 0), data);
  // Sectors count from the start of the drive: with the file system at 1000, a first zone 30 would
  // be read as 2 sectors at 1060.
  EXPECT_EQ(fs_reads().front(), (fs_read{1000 + 2 * n->i_zone[0], 2}));
}

}  // namespace

namespace {

// A file of raw zone lists on a V2 floppy: the zones 200 to 219 hold distinct data, and
// `index` lists which zone numbers the index zones 300 to 303 hold (the rest of each is 0).
struct repeat_case {
  // Also becomes the suffix of the gtest name, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<uint32_t> slots;                              // i_zone[0..9]
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> index;  // index zone, its entries
  // Reaches past the repeat in each case, so it is the repeat and not the size that ends the walk.
  int32_t size;
  std::vector<int64_t> written;  // the data zones written before the walk stops; -n: n zones of a hole
};

const std::vector<repeat_case>& repeat_cases() {
  // Data and index zones count alike as used. In two_level1_zones_alike, 7 + 256 zones are holes,
  // zone 300 then gives 202 and 255 holes, and its second mention stops the walk. In the last case
  // the missing double-indirect zone stands for 65536 holes before zone 300 turns up again below
  // 303.
  static const std::vector<repeat_case> cases = {
      {"two_direct_slots_alike", {200, 201, 200}, {}, 3 * 1024, {200, 201}},
      {"single_indirect_lists_itself", {200, 0, 0, 0, 0, 0, 0, 300}, {{300, {300}}}, 9 * 1024, {200, -6}},
      {"data_zone_also_an_index_zone", {300, 0, 0, 0, 0, 0, 0, 300}, {{300, {201}}}, 9 * 1024, {300, -6}},
      {"index_lists_a_direct_zone", {200, 0, 0, 0, 0, 0, 0, 300}, {{300, {201, 200}}}, 10 * 1024, {200, -6, 201}},
      {"double_indirect_lists_itself", {0, 0, 0, 0, 0, 0, 0, 0, 301}, {{301, {301}}}, (7 + 256 + 1) * 1024,
       {-(7 + 256)}},
      {"two_level1_zones_alike", {0, 0, 0, 0, 0, 0, 0, 0, 301}, {{301, {300, 300}}, {300, {202}}},
       (7 + 256 + 257) * 1024, {-(7 + 256), 202, -255}},
      {"triple_indirect_names_the_single", {0, 0, 0, 0, 0, 0, 0, 300, 0, 302},
       {{300, {203}}, {302, {303}}, {303, {300}}}, (7 + 256 + 65536 + 1) * 1024, {-7, 203, -255, -65536}},
  };
  return cases;
}

class zone_repeats : public testing::TestWithParam<repeat_case> {};

TEST_P(zone_repeats, stop_the_walk_at_the_repeat_after_what_came_before) {
  const repeat_case& c = GetParam();
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  fx_node node;
  node.raw_zones = true;
  node.size_given = true;
  node.size = c.size;
  for (size_t i = 0; i < c.slots.size(); ++i) node.zones[i] = c.slots[i];
  const uint16_t ino = fx_new_node(f, node);
  fx_link(f, 1, "x", ino);
  fx_bytes img = fx_build(f);
  const std::string pattern = fs_pattern(20 * kib);
  // Done after the build, because the inode merely names these zones and the fixture is given no
  // data for them.
  for (uint32_t z = 200; z < 220; ++z) std::memcpy(img.data() + z * kib, pattern.data() + (z - 200) * kib, kib);
  for (const auto& [zone, entries] : c.index) {
    // Cleared first, so that entries a case doesn't list are holes.
    std::memset(img.data() + zone * kib, 0, kib);
    for (size_t i = 0; i < entries.size(); ++i) fx_put32(img, zone * kib + 4 * i, entries[i]);
  }
  std::string expected;
  for (int64_t z : c.written) {
    // Expected bytes are taken from the finished image, which matters where zone 300 is both data
    // and index: what is written is then its list of entries.
    expected += z < 0 ? std::string(static_cast<size_t>(-z) * kib, '\0')
                      : std::string(reinterpret_cast<const char*>(img.data()) + z * kib, kib);
  }
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  min2dos_result r;
  const std::string got = extract(m, *n, 0, &r);
  EXPECT_EQ(r.damage, KX_REPEATED_ZONE);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // read_file stops there too, and without a place for the news it fails.
  std::vector<char> buffer(static_cast<size_t>(c.size));
  bool repeated = false;
  size_t got_bytes = 0;
  // Given a place for the news, read_file succeeds, and got_bytes tells how much came before the
  // repeat.
  EXPECT_FALSE(read_file(buffer.data(), buffer.size(), *n, m.vol, got_bytes, &repeated).failed());
  EXPECT_EQ(got_bytes, expected.size());
  EXPECT_TRUE(repeated);
  const trapped_report t = seen(read_file(buffer.data(), buffer.size(), *n, m.vol, got_bytes));
  EXPECT_EQ(t.prefix, "read_file");
  EXPECT_EQ(t.code, KX_REPEATED_ZONE);
}

INSTANTIATE_TEST_SUITE_P(min2dos, zone_repeats, testing::ValuesIn(repeat_cases()),
                         [](const testing::TestParamInfo<repeat_case>& i) { return std::string(i.param.name); });

TEST(min2dos, a_directory_whose_lists_repeat_a_zone_is_refused_with_the_callers_prefix) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const uint16_t d = fx_mkdir(f, 1, "d");
  fx_bytes img = fx_build(f);
  const uint32_t first = fx_get32(img, fx_inode_offset(f, d) + 24);
  fx_set_zone(f, img, d, 1, first);
  // Two zones long, so that the walk gets to slot 1, which names the first zone again.
  fx_set_size(f, img, d, 2 * kib);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, d);
  dir_data entries;
  const trapped_report t = seen(read_directory(*n, m.vol, "kxls:do_ls", entries));
  EXPECT_EQ(t.prefix, "kxls:do_ls");
  EXPECT_EQ(t.code, KX_REPEATED_ZONE);
  // Unlike a file, which keeps what came before the repeat, a directory hands out no entries.
  EXPECT_EQ(entries.count, 0u);
}

}  // namespace
