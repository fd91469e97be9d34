// Images larger than a floppy's format or than cylinder/head/sector addressing reaches: bare
// file systems given as a floppy drive (superfloppies), a 2.88 MB floppy, and a 64 GiB disk
// with a V2 and a V3 partition at its end, all sparse files read whole.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using cat_cp_test::byte_pattern;

constexpr uint64_t kib = 1024;
constexpr uint64_t mib = kib * kib;
constexpr uint64_t gib = mib * kib;

void write_at(int fd, uint64_t offset, const void* data, size_t n) {
  if (pwrite(fd, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
    throw std::runtime_error("cannot write the image");
  }
}

// Writes into `fd`, from byte `offset`, a file system of `version` (2 or 3) with blocks of
// `block_size` bytes, `blocks` of them, whose root holds the file "end" with `data`, its
// zones (data and index) the file system's last ones: the last data zone is the last block.
// Only what is written takes room in the file.
void write_fs_with_file_at_end(int fd, uint64_t offset, int version, uint32_t block_size, uint32_t blocks,
                               const std::string& data) {
  const uint32_t per_index = block_size / 4;
  const uint32_t data_zones = static_cast<uint32_t>((data.size() + block_size - 1) / block_size);
  if (data_zones > 7 + per_index + per_index * per_index) throw std::runtime_error("file too large");
  const uint32_t past_single = data_zones > 7 + per_index ? data_zones - 7 - per_index : 0;
  const uint32_t double_children = (past_single + per_index - 1) / per_index;
  const uint32_t index_zones = (data_zones > 7 ? 1 : 0) + (past_single ? 1 + double_children : 0);
  uint32_t next = blocks - data_zones - index_zones;

  fx_fs fs = fx_new_fs(version, 64, 16);
  fs.block_size = block_size;
  fx_node file;
  file.raw_zones = true;
  file.size_given = true;
  file.size = static_cast<int32_t>(data.size());
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> index_blocks;  // zone, the numbers it lists
  const uint32_t single = data_zones > 7 ? next++ : 0;
  const uint32_t dbl = past_single ? next++ : 0;
  std::vector<uint32_t> children;
  for (uint32_t i = 0; i < double_children; ++i) children.push_back(next++);
  const uint32_t first_data = next;
  for (uint32_t z = 0; z < data_zones && z < 7; ++z) file.zones[z] = first_data + z;
  if (single) {
    std::vector<uint32_t> list;
    for (uint32_t z = 7; z < data_zones && z < 7 + per_index; ++z) list.push_back(first_data + z);
    index_blocks.emplace_back(single, list);
    file.zones[7] = single;
  }
  if (dbl) {
    index_blocks.emplace_back(dbl, children);
    for (uint32_t c = 0; c < double_children; ++c) {
      std::vector<uint32_t> list;
      for (uint32_t z = 7 + per_index + c * per_index; z < data_zones && z < 7 + per_index + (c + 1) * per_index; ++z) {
        list.push_back(first_data + z);
      }
      index_blocks.emplace_back(children[c], list);
    }
    file.zones[8] = dbl;
  }
  fx_link(fs, 1, "end", fx_new_node(fs, file));
  fx_bytes front = fx_build(fs);
  fx_put32(front, 1024 + 20, blocks);  // s_zones: the whole file system
  write_at(fd, offset, front.data(), front.size());
  for (const auto& [zone, list] : index_blocks) {
    fx_bytes block(block_size, 0);
    for (size_t i = 0; i < list.size(); ++i) fx_put32(block, 4 * i, list[i]);
    write_at(fd, offset + uint64_t{zone} * block_size, block.data(), block.size());
  }
  write_at(fd, offset + uint64_t{first_data} * block_size, data.data(), data.size());
  if (first_data + data_zones != blocks) throw std::runtime_error("layout");
}

struct sparse_file {
  std::string path;
  int fd;
  explicit sparse_file(uint64_t bytes) : path(fx_temp_dir() + "/large.img") {
    fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("cannot create " + path);
  }
  ~sparse_file() { close(fd); }
  sparse_file(const sparse_file&) = delete;
  sparse_file& operator=(const sparse_file&) = delete;
};

std::string size_line(uint64_t sectors) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Partition size = %llu bytes = %llu blocks = %llu sectors\n",
                static_cast<unsigned long long>(sectors * 512), static_cast<unsigned long long>(sectors / 2),
                static_cast<unsigned long long>(sectors));
  return buf;
}

// kxcat writes the whole of /end on `device`, and kxsuper's report of the device holds
// every text of `report` (where the file system lies, how large it is).
void expect_read_whole(const tool_env& env, const std::string& device, const std::string& data,
                       const std::vector<std::string>& report) {
  const tool_result cat = run_tool("kxcat", {device + "/end"}, env, "", 120);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.err, "");
  EXPECT_EQ(cat.out.size(), data.size());
  EXPECT_TRUE(cat.out == data) << "the bytes differ";
  const tool_result super = run_tool("kxsuper", {device}, env);
  EXPECT_EQ(super.status, 0) << super.err;
  for (const std::string& text : report) EXPECT_NE(super.out.find(text), std::string::npos) << text << super.out;
}

struct bare_case {
  const char* name;
  uint64_t bytes;
};

class bare_floppy : public testing::TestWithParam<bare_case> {};

TEST_P(bare_floppy, a_file_at_the_end_is_read_whole) {
  const bare_case& c = GetParam();
  // Direct, single- and double-indirect zones.
  const std::string data = byte_pattern((7 + 256 + 300) * kib + 123, static_cast<unsigned>(c.bytes >> 20));
  sparse_file image(c.bytes);
  write_fs_with_file_at_end(image.fd, 0, 2, 1024, static_cast<uint32_t>(c.bytes / 1024), data);
  char zones[64];
  std::snprintf(zones, sizeof zones, "s_zones          = %llu\t", static_cast<unsigned long long>(c.bytes / 1024));
  expect_read_whole({{"KXFD0", image.path}}, "fd0:", data,
                    {"Starting sector of filesystem = 0\n" + size_line(c.bytes / 512), zones});
}

INSTANTIATE_TEST_SUITE_P(sizes, bare_floppy,
                         testing::Values(bare_case{"floppy_2880k", 2880 * kib}, bare_case{"bare_20m", 20 * mib},
                                         bare_case{"bare_3g", 3 * gib}),
                         [](const testing::TestParamInfo<bare_case>& p) { return p.param.name; });

TEST(large_disk, partitions_at_the_end_of_a_64_gib_disk_are_read_whole) {
  // A V2 partition, then a V3 one with 4 KiB blocks that ends at the disk's last sector.
  const uint64_t disk_sectors = 64 * gib / 512;
  const uint32_t part_sectors = 80 * 1024;  // 40 MiB each
  const uint32_t v3_start = static_cast<uint32_t>(disk_sectors - part_sectors);
  const uint32_t v2_start = v3_start - part_sectors;
  sparse_file image(64 * gib);
  const fx_bytes mbr = fx_new_disk(1, {{0x81, v2_start, part_sectors}, {0x81, v3_start, part_sectors}});
  write_at(image.fd, 0, mbr.data(), mbr.size());
  const std::string v2_data = byte_pattern((7 + 256 + 1000) * kib + 77, 64);
  write_fs_with_file_at_end(image.fd, uint64_t{v2_start} * 512, 2, 1024, part_sectors / 2, v2_data);
  // Direct, single- and double-indirect zones of 4 KiB blocks (1,024 numbers an index block).
  const std::string v3_data = byte_pattern((7 + 1024 + 300) * 4 * kib + 5, 65);
  write_fs_with_file_at_end(image.fd, uint64_t{v3_start} * 512, 3, 4096, part_sectors / 8, v3_data);
  expect_read_whole({{"KXHD0", image.path}}, "hd1:", v2_data,
                    {"Starting sector of filesystem = " + std::to_string(v2_start) + "\n" + size_line(part_sectors)});
  expect_read_whole({{"KXHD0", image.path}}, "hd2:", v3_data,
                    {"Minix V3 Filesystem hd2 (disk  0x80, partition index 2)\n",
                     "Starting sector of filesystem = " + std::to_string(v3_start) + "\n",
                     "s_blocksize      = 4096\t"});
}

}  // namespace
