// Hostile VM disk images, each once a crash or a wrong disk read with status 0: a dynamic VHD
// whose blocks are smaller than the sector its bitmap takes, VMDK descriptors whose flat
// extents lie at an offset (a count of sectors), a qcow2 compressed cluster whose deflate
// stream ends before the cluster is full. Every run passes the damaged-image suite's checks,
// and reads the disk qemu-img reads, or fails where qemu-img fails.
#include <algorithm>
#include <cstring>

#include "tests/e2e/damaged_support.h"
#include "tests/support/vm_images.h"

namespace {

using namespace damaged;

constexpr size_t sector = 512;

void put_be(fx_bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}
uint64_t get_be(const fx_bytes& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}
fx_bytes text_bytes(const std::string& s) { return fx_bytes(s.begin(), s.end()); }

// A file written by qemu-img (or anything else run on files) as bytes.
fx_bytes converted(const std::vector<std::string>& args, const std::string& out) {
  EXPECT_EQ(run_qemu_img(args), "");
  return fx_read_file(out);
}

// The sample file system, and the raw image of it.
struct sample_image {
  sample_fs s = sample(2);
  fx_bytes raw = fx_build(s.fs);
};

// What `tool args` gives on the raw image `raw` in drive `var`, as the run a container must match.
tool_run same_as_raw(const fx_bytes& raw, const std::string& var, const std::string& tool,
                     const std::vector<std::string>& args) {
  const std::string path = fx_temp_dir() + "/raw.img";
  fx_write_file(path, raw);
  const tool_result r = run_tool(tool, args, {{var, path}});
  EXPECT_EQ(r.err, "") << tool;
  return {tool, args, r.status, exactly(r.err), exactly(r.out)};
}

// ---------------------------------------------------------------- VHD of small blocks

// A dynamic VHD of `raw` in blocks of `block` bytes laid out as the format has it: the footer's
// copy, the dynamic header, the block table, each block holding a sector other than zeros as
// its bitmap (a bit a sector, padded to whole sectors) and its data, then the footer.
fx_bytes dynamic_vhd(const fx_bytes& raw, uint32_t block) {
  const size_t blocks = (raw.size() + block - 1) / block;
  const size_t bitmap = ((block / sector + 7) / 8 + sector - 1) / sector * sector;
  const size_t table_at = 3 * sector;
  const size_t table_bytes = (blocks * 4 + sector - 1) / sector * sector;
  const auto checksum = [](fx_bytes& b, size_t at) {
    uint32_t sum = 0;
    for (uint8_t c : b) sum += c;
    put_be(b, at, ~sum, 4);
  };
  fx_bytes footer(sector, 0);
  std::memcpy(footer.data(), "conectix", 8);
  put_be(footer, 8, 2, 4);
  put_be(footer, 12, 0x00010000, 4);
  put_be(footer, 16, sector, 8);           // the dynamic header
  std::memcpy(footer.data() + 28, "qem2", 4);  // whose size QEMU takes as it is, not from the geometry
  put_be(footer, 40, raw.size(), 8);
  put_be(footer, 48, raw.size(), 8);
  put_be(footer, 56, (raw.size() / sector / 68 + 1) << 16 | 4 << 8 | 17, 4);
  put_be(footer, 60, 3, 4);  // dynamic
  checksum(footer, 64);
  fx_bytes header(2 * sector, 0);
  std::memcpy(header.data(), "cxsparse", 8);
  put_be(header, 8, ~uint64_t{0}, 8);
  put_be(header, 16, table_at, 8);
  put_be(header, 24, 0x00010000, 4);
  put_be(header, 28, blocks, 4);
  put_be(header, 32, block, 4);
  checksum(header, 36);
  fx_bytes out = footer;
  out.insert(out.end(), header.begin(), header.end());
  out.resize(table_at + table_bytes, 0xff);
  for (size_t b = 0; b < blocks; ++b) {
    fx_bytes data(raw.begin() + static_cast<long>(b * block),
                  raw.begin() + static_cast<long>(std::min(raw.size(), (b + 1) * block)));
    data.resize(block, 0);
    fx_bytes map(bitmap, 0);
    for (size_t s = 0; s < block / sector; ++s) {
      if (std::any_of(data.begin() + static_cast<long>(s * sector), data.begin() + static_cast<long>((s + 1) * sector),
                      [](uint8_t c) { return c != 0; })) {
        map[s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8));
      }
    }
    if (std::all_of(map.begin(), map.end(), [](uint8_t c) { return c == 0; })) continue;
    put_be(out, table_at + 4 * b, out.size() / sector, 4);
    out.insert(out.end(), map.begin(), map.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// Blocks of fewer than 8 sectors, whose bitmap libvhdi and QEMU take as no bytes at all where
// the format keeps a sector for it, are refused by their size; from 8 sectors on the VHD reads
// as the raw image, as qemu-img reads it.
struct vhd_case {
  const char* name;
  uint32_t block;
};
void PrintTo(const vhd_case& c, std::ostream* os) { *os << c.name; }
class vhd_small_blocks : public testing::TestWithParam<vhd_case> {};

TEST_P(vhd_small_blocks, are_refused_by_size_or_read_as_qemu_img_reads_them) {
  if (const std::string why = vm_skip_reason(vm_format_named("vhd_dynamic")); !why.empty()) GTEST_SKIP() << why;
  const sample_image img;
  const uint32_t block = GetParam().block;
  const fx_bytes vhd = dynamic_vhd(img.raw, block);
  scenario s{{floppy(vhd)}, {}};
  if (block < 8 * sector) {
    const std::string first =
        "kx: KXFD0: cannot read '@KXFD0': VHD: a block size of " + std::to_string(block) + " bytes is not supported\n";
    s.runs = {{"kxls", {"-lR", "fd0:/"}, 1, starting(first)},
              {"kxcat", {"fd0:/file"}, 1, starting(first)},
              {"kxsuper", {"fd0:"}, 1, starting(first)}};
  } else {
    const std::string dir = fx_temp_dir();
    fx_write_file(dir + "/small.vhd", vhd);
    EXPECT_TRUE(converted({"convert", "-f", "vpc", "-O", "raw", dir + "/small.vhd", dir + "/back.img"}, dir + "/back.img") ==
                img.raw);
    s.runs = extraction_runs("fd0:/dir/inner", inner_data(), "", 0);
    s.runs.push_back(same_as_raw(img.raw, "KXFD0", "kxls", {"-lR", "fd0:/"}));
  }
  run_scenario(s);
}
INSTANTIATE_TEST_SUITE_P(blocks, vhd_small_blocks,
                         testing::Values(vhd_case{"of_512_bytes", 512}, vhd_case{"of_1024_bytes", 1024},
                                         vhd_case{"of_2048_bytes", 2048}, vhd_case{"of_4096_bytes", 4096},
                                         vhd_case{"of_8192_bytes", 8192}),
                         [](const testing::TestParamInfo<vhd_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- VMDK flat extents at an offset

// A disk holding the sample file system in its first partition; `other`, another disk of
// another file system, small enough to lie between byte 2048 and sector 2048.
fx_bytes disk_of(const fx_bytes& fs) {
  const uint32_t sectors = static_cast<uint32_t>(fs.size() / sector);
  fx_bytes d = fx_new_disk(63 + sectors, {{0x81, 63, sectors}});
  fx_place(d, 63, fs);
  return d;
}
fx_bytes other_disk() {
  fx_fs fs = fx_new_fs(2, 360, 32);
  fx_file(fs, 1, "other", text(500, 9));
  return disk_of(fx_build(fs));
}

std::string descriptor(const std::string& extents, const std::string& type = "monolithicFlat") {
  return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"" + type +
         "\"\n\n# Extent description\n" +
         extents + "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n";
}

// `disk` at sector `at` of a file, the other disk at its byte `at`, where the offset read as
// bytes would find it.
fx_bytes extent_file(const fx_bytes& disk, size_t at) {
  const fx_bytes other = other_disk();
  fx_bytes f(at * sector + disk.size(), 0);
  EXPECT_LT(at + other.size(), at * sector);
  std::copy(other.begin(), other.end(), f.begin() + static_cast<long>(at));
  std::copy(disk.begin(), disk.end(), f.begin() + static_cast<long>(at * sector));
  return f;
}

struct vmdk_case {
  const char* name;
  // The descriptor and the files beside it, from the disk to be read.
  std::function<scenario(const fx_bytes& disk)> build;
  bool qemu_reads = true;  // qemu-img reads the descriptor (it takes no offset after VMFS)
};
void PrintTo(const vmdk_case& c, std::ostream* os) { *os << c.name; }

// The runs on hd1 of a disk read right: kxls, kxcat and kxsuper give what they give on the raw
// disk.
std::vector<tool_run> reads_as(const fx_bytes& disk) {
  std::vector<tool_run> runs = {same_as_raw(disk, "KXHD0", "kxls", {"-lR", "hd1:/"}),
                                same_as_raw(disk, "KXHD0", "kxsuper", {"hd1:"})};
  runs.push_back({"kxcat", {"hd1:/file"}, 0, exactly(""), exactly(file_data())});
  return runs;
}

scenario flat_descriptor(const fx_bytes& disk, const std::string& kind, const std::string& type = "monolithicFlat") {
  const std::string line = "RW " + std::to_string(disk.size() / sector) + " " + kind + " \"extent.bin\" 2048\n";
  return {{first_disk(text_bytes(descriptor(line, type)))}, reads_as(disk), {{"extent.bin", extent_file(disk, 2048)}}};
}

const std::vector<vmdk_case>& vmdk_cases() {
  static const std::vector<vmdk_case> all = {
      {"flat_at_sector_2048", [](const fx_bytes& d) { return flat_descriptor(d, "FLAT"); }},
      {"vmfs_at_sector_2048", [](const fx_bytes& d) { return flat_descriptor(d, "VMFS", "vmfs"); }, false},
      // Two flat extents at offsets of two files.
      {"split_over_two_files",
       [](const fx_bytes& d) {
         const size_t first = 1000;
         const fx_bytes head(d.begin(), d.begin() + static_cast<long>(first * sector));
         const fx_bytes tail(d.begin() + static_cast<long>(first * sector), d.end());
         const std::string lines = "RW 1000 FLAT \"extent.bin\" 2048\nRW " + std::to_string(tail.size() / sector) +
                                   " FLAT \"extent2.bin\" 7\n";
         fx_bytes second(7 * sector + tail.size(), 0xee);
         std::copy(tail.begin(), tail.end(), second.begin() + 7 * sector);
         return scenario{{first_disk(text_bytes(descriptor(lines)))},
                         reads_as(d),
                         {{"extent.bin", extent_file(head, 2048)}, {"extent2.bin", second}}};
       }},
      // Long enough for the offset taken as bytes, too short for it taken as sectors.
      {"flat_extent_past_its_file",
       [](const fx_bytes& d) {
         scenario s = flat_descriptor(d, "FLAT");
         s.beside[0].second.resize(d.size() + 4096);
         const std::string first = "kx: KXHD0: cannot read '@KXHD0': VMDK: corrupt extent: extent '@DIR/extent.bin' "
                                   "ends past the end of its file\n";
         s.runs = {{"kxls", {"-lR", "hd1:/"}, 1, starting(first)}, {"kxsuper", {"hd1:"}, 1, starting(first)}};
         return s;
       },
       false},
  };
  return all;
}

class vmdk_flat_extents : public testing::TestWithParam<vmdk_case> {};
TEST_P(vmdk_flat_extents, are_read_where_the_descriptor_puts_them_as_qemu_img_reads_them) {
  if (const std::string why = vm_skip_reason(vm_format_named("vmdk_sparse")); !why.empty()) GTEST_SKIP() << why;
  const fx_bytes disk = disk_of(sample_image().raw);
  const scenario s = GetParam().build(disk);
  if (GetParam().qemu_reads) {
    const std::string dir = fx_temp_dir();
    fx_write_file(dir + "/disk.vmdk", s.drives[0].bytes);
    for (const auto& [name, bytes] : s.beside) fx_write_file(dir + "/" + name, bytes);
    EXPECT_TRUE(converted({"convert", "-f", "vmdk", "-O", "raw", dir + "/disk.vmdk", dir + "/back.img"},
                          dir + "/back.img") == disk)
        << "qemu-img reads another disk";
  }
  run_scenario(s);
}
INSTANTIATE_TEST_SUITE_P(descriptors, vmdk_flat_extents, testing::ValuesIn(vmdk_cases()),
                         [](const testing::TestParamInfo<vmdk_case>& p) { return std::string(p.param.name); });

// A disk written over a parent whose flat extent lies at an offset: libvmdk would read the
// parent's sectors where the offset taken as bytes puts them, and the disk is refused by the
// parent's name; qemu-img reads the parent's disk through it.
TEST(vmdk_flat_extents, at_an_offset_in_a_parent_are_refused_by_the_parent_s_name) {
  if (const std::string why = vm_skip_reason(vm_format_named("vmdk_sparse")); !why.empty()) GTEST_SKIP() << why;
  const fx_bytes disk = disk_of(sample_image().raw);
  const scenario parent = flat_descriptor(disk, "FLAT");
  const std::string dir = fx_temp_dir();
  fx_write_file(dir + "/parent.vmdk", parent.drives[0].bytes);
  fx_write_file(dir + "/extent.bin", parent.beside[0].second);
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", "-b", "parent.vmdk", "-F", "vmdk", dir + "/child.vmdk"}), "");
  EXPECT_TRUE(converted({"convert", "-f", "vmdk", "-O", "raw", dir + "/child.vmdk", dir + "/back.img"},
                        dir + "/back.img") == disk);
  const std::string first = "kx: KXHD0: cannot read '@KXHD0': VMDK: parent '@DIR/parent.vmdk': extent "
                            "'@DIR/extent.bin': a flat extent at an offset is not supported in a parent\n";
  run_scenario({{first_disk(fx_read_file(dir + "/child.vmdk"))},
                {{"kxls", {"-lR", "hd1:/"}, 1, starting(first)}, {"kxsuper", {"hd1:"}, 1, starting(first)}},
                {{"parent.vmdk", parent.drives[0].bytes}, {"extent.bin", parent.beside[0].second}}});
}

// ---------------------------------------------------------------- qcow2 deflate streams cut short

constexpr uint32_t qcow_cluster_bits = 12;
constexpr uint64_t qcow_copied = uint64_t{1} << 63, qcow_compressed = uint64_t{1} << 62;

// A floppy whose "file" lies far past the directories and the inode table: a failed read of
// its first cluster, with the reading ahead around it, leaves the rest readable.
struct far_file_floppy {
  fx_fs fs = fx_new_fs(2, 1440, 64);
  uint16_t file = 0;
  fx_bytes raw;
  far_file_floppy() {
    fx_file(fs, fx_mkdir(fs, 1, "dir"), "inner", inner_data());
    fx_file(fs, 1, "filler", text(400000, 5));
    file = fx_file(fs, 1, "file", file_data());
    raw = fx_build(fs);
  }
};

// That floppy compressed by qemu-img in clusters of 4 KiB; with `short_stream` the cluster
// holding the start of "file" is given a deflate stream (one stored block, appended at the
// end of the image) of only its bytes up to 100 of the file's.
fx_bytes compressed_floppy(bool short_stream) {
  const far_file_floppy img;
  const std::string dir = fx_temp_dir();
  fx_write_file(dir + "/floppy.img", img.raw);
  fx_bytes q = converted({"convert", "-f", "raw", "-O", "qcow2", "-c", "-o", "cluster_size=4096", dir + "/floppy.img",
                          dir + "/floppy.qcow2"},
                         dir + "/floppy.qcow2");
  if (!short_stream) return q;
  EXPECT_EQ(get_be(q, 20, 4), qcow_cluster_bits);
  const size_t start = static_cast<size_t>(img.fs.nodes[img.file].zones[0]) * img.fs.block_size;
  const size_t cluster = start >> qcow_cluster_bits, keep = start % (size_t{1} << qcow_cluster_bits) + 100;
  const size_t l2 = static_cast<size_t>(get_be(q, static_cast<size_t>(get_be(q, 40, 8)), 8) & ~qcow_copied);
  EXPECT_NE(get_be(q, l2 + 8 * cluster, 8) & qcow_compressed, 0u) << "qemu-img stored the cluster uncompressed";
  q.resize((q.size() + sector - 1) / sector * sector, 0);
  const size_t at = q.size();
  q.push_back(1);  // the last block, stored
  q.push_back(static_cast<uint8_t>(keep));
  q.push_back(static_cast<uint8_t>(keep >> 8));
  q.push_back(static_cast<uint8_t>(~keep));
  q.push_back(static_cast<uint8_t>(~keep >> 8));
  q.insert(q.end(), img.raw.begin() + static_cast<long>(cluster << qcow_cluster_bits),
           img.raw.begin() + static_cast<long>((cluster << qcow_cluster_bits) + keep));
  const uint64_t more_sectors = (q.size() - at + sector - 1) / sector - 1;
  put_be(q, l2 + 8 * cluster, qcow_compressed | more_sectors << (62 - (qcow_cluster_bits - 8)) | at, 8);
  return q;
}

// qemu-img's word on reading `image` (with the files `beside` it): its error, empty when it reads.
std::string qemu_img_reading(const fx_bytes& image, const std::vector<std::pair<std::string, fx_bytes>>& beside) {
  const std::string dir = fx_temp_dir();
  fx_write_file(dir + "/image.qcow2", image);
  for (const auto& [name, bytes] : beside) fx_write_file(dir + "/" + name, bytes);
  return run_qemu_img({"convert", "-f", "qcow2", "-O", "raw", dir + "/image.qcow2", dir + "/image.raw"});
}

// kxcat and kxcp of "file", which fail at the cluster, with nothing written but the file's
// own bytes; kxls of the directories, which the cluster does not hold.
std::vector<tool_run> failing_at_the_cluster() {
  const std::string failed = "kx: KXFD0: '@KXFD0': qcow2: the disk's sector ";
  const auto only_the_file = [](const tool_result& r) {
    EXPECT_LT(r.out.size(), file_data().size());
    EXPECT_EQ(file_data().compare(0, r.out.size(), r.out), 0) << "bytes that are not the file's";
  };
  return {{"kxcat", {"fd0:/file"}, 1, starting(failed), starting(""), std::nullopt, {}, only_the_file},
          {"kxcp", {"fd0:/file", "@DOS"}, 1, starting(failed)},
          same_as_raw(far_file_floppy().raw, "KXFD0", "kxls", {"-lR", "fd0:/"})};
}

// An overlay over `base` (as "base.qcow2" beside it), written by qemu-img.
fx_bytes overlay_over(const fx_bytes& base) {
  const std::string dir = fx_temp_dir();
  fx_write_file(dir + "/base.qcow2", base);
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", dir + "/overlay.qcow2"}),
            "");
  return fx_read_file(dir + "/overlay.qcow2");
}

// The compressed clusters, inflated by kx, read as qemu-img reads them; a stream that ends
// short fails the read there, in the image or in its backing file, as qemu-img fails it.
TEST(qcow2_compressed_clusters, read_whole_and_fail_where_a_stream_ends_short_as_in_qemu_img) {
  if (const std::string why = vm_skip_reason(vm_format_named("qcow2_compressed")); !why.empty()) GTEST_SKIP() << why;
  const fx_bytes sound = compressed_floppy(false), hostile = compressed_floppy(true);
  ASSERT_EQ(qemu_img_reading(sound, {}), "");
  EXPECT_NE(qemu_img_reading(hostile, {}).find("Input/output error"), std::string::npos);
  EXPECT_NE(qemu_img_reading(overlay_over(hostile), {{"base.qcow2", hostile}}).find("Input/output error"),
            std::string::npos);
  {
    SCOPED_TRACE("sound");
    run_scenario({{floppy(sound)}, extraction_runs("fd0:/file", file_data(), "", 0)});
  }
  {
    SCOPED_TRACE("sound, through a backing file");
    run_scenario({{floppy(overlay_over(sound))}, extraction_runs("fd0:/file", file_data(), "", 0), {{"base.qcow2", sound}}});
  }
  {
    SCOPED_TRACE("short stream");
    run_scenario({{floppy(hostile)}, failing_at_the_cluster()});
  }
  {
    SCOPED_TRACE("short stream in the backing file");
    run_scenario({{floppy(overlay_over(hostile))}, failing_at_the_cluster(), {{"base.qcow2", hostile}}});
  }
}

}  // namespace
