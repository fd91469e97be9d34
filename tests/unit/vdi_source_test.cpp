// The VDI reader on images made here: a table of headers and block maps, each opened or
// refused with its reason, and the bytes read through a map of allocated, free and zero
// blocks, with and without extra data before each block.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/sources/image_source.h"

namespace {

constexpr uint32_t block = 4096;
// Map entries that name no stored block. Both kinds read as zeros, and neither is checked against
// the file's length as a block number would be.
constexpr uint32_t free_block = 0xffffffff, zero_block = 0xfffffffe;

// An image under construction, patched by byte offset. A write past the end grows it with zeros,
// while the header cases patch below 0x400 and so leave the file's length alone.
struct vdi_image {
  std::vector<uint8_t> bytes;
  void put32(size_t at, uint32_t v) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    // Stores the lowest byte first by shifting, so the image is little-endian on any host:
    // 0x00010001 becomes 01 00 01 00.
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void put64(size_t at, uint64_t v) {
    // The low half goes first, which keeps the eight bytes little-endian as a whole.
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
  }
};

// The byte of block data `n` at `i`: different in every block.
uint8_t data_byte(uint32_t n, size_t i) { return static_cast<uint8_t>(n * 37 + i * 7 + 1); }

// A dynamic image of 4 blocks of 4 KiB: the map names stored blocks 1 and 0 for disk blocks
// 0 and 2, block 1 is free and block 3 zero. `extra` bytes come before each block's data.
vdi_image sample(uint32_t extra = 0) {
  vdi_image v;
  // 0x400 bytes for header and map, the same number as the data offset stored at 0x158. The blocks
  // are appended from here on, so the two must change together.
  v.bytes.assign(0x400, 0);
  std::memcpy(v.bytes.data(), "<<< kx test image >>>\n", 22);
  v.put32(0x40, 0xbeda107f);
  // The high half is the major version and the low half the minor: the case that stores 0x00010002
  // is refused as version 1.2.
  v.put32(0x44, 0x00010001);
  v.put32(0x48, 0x180);
  v.put32(0x4c, 1);
  v.put32(0x154, 0x200);
  v.put32(0x158, 0x400);
  v.put32(0x168, 512);
  // 16384 bytes, exactly what four map entries of 4096 cover. One byte more needs a fifth entry
  // and is refused.
  v.put64(0x170, 4 * block);
  v.put32(0x178, block);
  v.put32(0x17c, extra);
  v.put32(0x180, 4);
  v.put32(0x184, 2);
  // Stored order differs from disk order on purpose: a reader that ignored the map would return
  // the wrong block's bytes.
  const uint32_t map[4] = {1, free_block, 0, zero_block};
  for (int i = 0; i < 4; ++i) v.put32(0x200 + 4 * static_cast<size_t>(i), map[i]);
  // Data of stored block n starts at 0x400 + n * (extra + 4096) + extra. With 1024 extra bytes
  // block 1 starts at 1024 + 5120 + 1024 = 7168. The 0xee filler shows up in the comparison if the
  // extra bytes are not skipped.
  for (uint32_t stored = 0; stored < 2; ++stored) {
    for (size_t i = 0; i < extra; ++i) v.bytes.push_back(0xee);
    for (size_t i = 0; i < block; ++i) v.bytes.push_back(data_byte(stored, i));
  }
  return v;
}

struct opened {
  source_status status;
  std::string reason;
  image_source source;
};

// Opens the bytes through a file in memory, so no path has to be cleaned up. The checks are EXPECT
// and not ASSERT because a fatal assertion can only be used in a function returning void.
opened open_bytes(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("vdi", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  opened o{};
  o.status = open_image_source(fd, "test.vdi", bytes.size(), "", o.source, o.reason);
  close(fd);  // the source keeps a descriptor of its own
  return o;
}

// `change` spoils a sound sample in one respect, and `reason` is the whole message expected, empty
// when the image is opened or is taken as raw. `name` becomes part of a test's name, so it must be
// unique and made of letters, digits and underscores.
struct header_case {
  const char* name;
  std::function<void(vdi_image&)> change;
  source_status status;
  const char* reason;
};

// Built at the first call, so the table is ready whenever the instantiation below asks for it. A
// missing signature means that the file is no VDI and gives `raw`; a fault behind a good signature
// gives `refused`.
const std::vector<header_case>& header_cases() {
  // Some values sit on an edge. A map of 0x40000000 entries takes 2^32 bytes, which is 0 in 32
  // bits, so its length needs wider arithmetic. The largest disk size would wrap if it were
  // rounded up to blocks by addition. Entry 2 names a block starting at 0x400 + 2 * 4096 = 9216,
  // just where the file ends. Cutting the last byte is reported for block 0, since messages count
  // disk blocks and disk block 0 is stored last.
  static const std::vector<header_case> cases = {
      {"sound", [](vdi_image&) {}, source_status::opened, ""},
      {"fixed", [](vdi_image& v) { v.put32(0x4c, 2); }, source_status::opened, ""},
      {"no_sector_size", [](vdi_image& v) { v.put32(0x168, 0); }, source_status::opened, ""},
      {"no_signature", [](vdi_image& v) { v.put32(0x40, 0xbeda1070); }, source_status::raw, ""},
      {"version_0", [](vdi_image& v) { v.put32(0x44, 0); }, source_status::refused, "VDI: version 0.0 is not supported"},
      {"version_1_2", [](vdi_image& v) { v.put32(0x44, 0x00010002); }, source_status::refused,
       "VDI: version 1.2 is not supported"},
      {"header_too_small", [](vdi_image& v) { v.put32(0x48, 0x17c); }, source_status::refused,
       "VDI: corrupt header: its size is out of range"},
      {"header_too_large", [](vdi_image& v) { v.put32(0x48, 0x10000); }, source_status::refused,
       "VDI: corrupt header: its size is out of range"},
      {"undo", [](vdi_image& v) { v.put32(0x4c, 3); }, source_status::refused, "VDI: differencing images are not supported"},
      {"differencing", [](vdi_image& v) { v.put32(0x4c, 4); }, source_status::refused,
       "VDI: differencing images are not supported"},
      {"unknown_type", [](vdi_image& v) { v.put32(0x4c, 9); }, source_status::refused,
       "VDI: corrupt header: unknown image type"},
      {"sectors_of_4k", [](vdi_image& v) { v.put32(0x168, 4096); }, source_status::refused,
       "VDI: corrupt header: sectors are not 512 bytes"},
      {"block_size_0", [](vdi_image& v) { v.put32(0x178, 0); }, source_status::refused,
       "VDI: corrupt header: block size out of range"},
      {"block_size_odd", [](vdi_image& v) { v.put32(0x178, 3000); }, source_status::refused,
       "VDI: corrupt header: block size out of range"},
      {"block_size_256", [](vdi_image& v) { v.put32(0x178, 256); }, source_status::refused,
       "VDI: corrupt header: block size out of range"},
      {"block_size_1g", [](vdi_image& v) { v.put32(0x178, 1u << 30); }, source_status::refused,
       "VDI: corrupt header: block size out of range"},
      {"extra_unaligned", [](vdi_image& v) { v.put32(0x17c, 100); }, source_status::refused,
       "VDI: corrupt header: block extra data out of range"},
      {"disk_beyond_map", [](vdi_image& v) { v.put64(0x170, 4 * block + 1); }, source_status::refused,
       "VDI: corrupt header: the map is too small for the disk"},
      {"disk_huge", [](vdi_image& v) { v.put64(0x170, ~uint64_t{0}); }, source_status::refused,
       "VDI: corrupt header: the map is too small for the disk"},
      {"more_allocated_than_blocks", [](vdi_image& v) { v.put32(0x184, 5); }, source_status::refused,
       "VDI: corrupt header: more blocks allocated than the disk has"},
      {"map_in_header", [](vdi_image& v) { v.put32(0x154, 0x100); }, source_status::refused,
       "VDI: corrupt header: the block map overlaps the header"},
      {"map_past_end", [](vdi_image& v) { v.put32(0x154, 0x10000000); }, source_status::refused,
       "VDI: corrupt header: the block map lies past the end"},
      {"map_longer_than_file", [](vdi_image& v) { v.put32(0x180, 0x40000000); }, source_status::refused,
       "VDI: corrupt header: the block map lies past the end"},
      {"data_in_map", [](vdi_image& v) { v.put32(0x158, 0x208); }, source_status::refused,
       "VDI: corrupt header: the data overlaps the block map"},
      {"data_at_header", [](vdi_image& v) { v.put32(0x158, 0); }, source_status::refused,
       "VDI: corrupt header: the data overlaps the block map"},
      {"data_past_end", [](vdi_image& v) { v.put32(0x158, 0x10000000); }, source_status::refused,
       "VDI: corrupt header: the data lies past the end"},
      {"entry_past_end", [](vdi_image& v) { v.put32(0x204, 2); }, source_status::refused,
       "VDI: corrupt block map: block 1 lies past the end"},
      {"entry_far_past_end", [](vdi_image& v) { v.put32(0x20c, 0x7fffffff); }, source_status::refused,
       "VDI: corrupt block map: block 3 lies past the end"},
      {"last_block_cut", [](vdi_image& v) { v.bytes.pop_back(); }, source_status::refused,
       "VDI: corrupt block map: block 0 lies past the end"},
      {"cut_in_map", [](vdi_image& v) { v.bytes.resize(0x208); }, source_status::refused,
       "VDI: corrupt header: the block map lies past the end"},
      {"cut_in_header", [](vdi_image& v) { v.bytes.resize(0x100); }, source_status::refused,
       "VDI: corrupt header: its size is out of range"},
  };
  return cases;
}

class vdi_headers : public testing::TestWithParam<header_case> {};

TEST_P(vdi_headers, open_or_refuse_with_the_reason) {
  vdi_image v = sample();
  // The sample is made anew for each case, so one case's change cannot carry over into the next.
  GetParam().change(v);
  const opened o = open_bytes(v.bytes);
  EXPECT_EQ(o.status, GetParam().status);
  EXPECT_EQ(o.reason, GetParam().reason);
  // Only an opened image has a source worth looking at. For a refused or raw one the status and
  // the reason are the whole result.
  if (o.status == source_status::opened) {
    EXPECT_EQ(o.source.format, "VDI");
    EXPECT_EQ(o.source.size, 4u * block);
    EXPECT_NE(o.source.read, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(vdi, vdi_headers, testing::ValuesIn(header_cases()),
                         [](const testing::TestParamInfo<header_case>& p) { return std::string(p.param.name); });

// The buffer starts as 0x55, so bytes the reader did not write can be told from zeros it did.
// `got` may be less than `len`, and the vector keeps its full length either way.
std::vector<uint8_t> read_at(const image_source& s, uint64_t offset, size_t len, ssize_t& got) {
  std::vector<uint8_t> out(len, 0x55);
  got = s.read(s.state.get(), offset, out.data(), len);
  return out;
}

TEST(vdi_reads, blocks_through_the_map_free_and_zero_blocks_as_zeros_with_and_without_extra_data) {
  // 1024 is a multiple of 512, which the header check accepts; the table above has 100 refused as
  // unaligned.
  for (uint32_t extra : {0u, 1024u}) {
    SCOPED_TRACE(extra);
    const opened o = open_bytes(sample(extra).bytes);
    ASSERT_EQ(o.status, source_status::opened) << o.reason;
    ssize_t got = 0;
    // A single request over the whole disk, so the reader has to split it at each block edge and
    // follow the map four times.
    const std::vector<uint8_t> all = read_at(o.source, 0, 4 * block, got);
    ASSERT_EQ(got, static_cast<ssize_t>(4 * block));
    for (size_t i = 0; i < block; ++i) {
      // Disk block 0 is stored block 1 and disk block 2 is stored block 0, hence the swapped
      // numbers in the expected bytes.
      ASSERT_EQ(all[i], data_byte(1, i)) << i;
      ASSERT_EQ(all[block + i], 0) << i;
      ASSERT_EQ(all[2 * block + i], data_byte(0, i)) << i;
      ASSERT_EQ(all[3 * block + i], 0) << i;
    }
    // Across the edge of two blocks, and up to the end of the disk and past it.
    const std::vector<uint8_t> edge = read_at(o.source, 2 * block - 10, 20, got);
    // The 20 bytes start 10 before disk block 2: indexes 0 to 9 lie in the free block, and index
    // 10 is the first stored byte, data_byte(0, 0) = 1, which cannot be mistaken for a zero.
    ASSERT_EQ(got, 20);
    EXPECT_EQ(edge[9], 0);
    EXPECT_EQ(edge[10], data_byte(0, 0));
    const std::vector<uint8_t> tail = read_at(o.source, 4 * block - 512, 1024, got);
    // The request starts at 15872 of 16384, so 512 of the 1024 bytes exist. The read comes back
    // short instead of failing, and index 512 is the first byte it must leave alone.
    EXPECT_EQ(got, 512);
    EXPECT_EQ(tail[512], 0x55) << "written past what the disk holds";
    // Starting exactly at the end is no error either: it gives 0 bytes, as read does at the end of
    // a file.
    read_at(o.source, 4 * block, 512, got);
    EXPECT_EQ(got, 0);
  }
}

// Calls `open_image_source` itself because `open_bytes` passes an empty member name. The image is
// the sound sample, so the name is the one thing left to refuse.
TEST(vdi_reads, a_member_is_refused) {
  const vdi_image v = sample();
  const int fd = memfd_create("vdi", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, v.bytes.data(), v.bytes.size()), static_cast<ssize_t>(v.bytes.size()));
  image_source s;
  std::string reason;
  EXPECT_EQ(open_image_source(fd, "test.vdi", v.bytes.size(), "ROOT", s, reason), source_status::refused);
  EXPECT_EQ(reason, "VDI: a disk image holds no member 'ROOT'");
  close(fd);
}

}  // namespace
