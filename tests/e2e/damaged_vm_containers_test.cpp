// VM disk images that are damaged or cannot be read: cut short, tables pointing past the end
// or back at the header, a qcow2 L2 table whose entries name itself, encrypted and
// differencing images. Each ends with a message and status 1 under the damaged-image suite's
// limits of time and memory. Then the containers made of several files: a VMDK descriptor
// and its flat extent, a qcow2 and its backing file, each read whole and refused, naming
// the file, when the other is missing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/damaged_support.h"
#include "tests/support/vm_images.h"

namespace {

using namespace damaged;

// The corpus's first disk converted into `format`, as bytes.
fx_bytes container(const std::string& format) {
  const std::string path = vm_convert(test_data_path("corpus/disk0.img"), vm_format_named(format), fx_temp_dir());
  return path.empty() ? fx_bytes{} : fx_read_file(path);
}

uint32_t be32(const fx_bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
uint64_t be64(const fx_bytes& b, size_t at) { return uint64_t{be32(b, at)} << 32 | be32(b, at + 4); }
void put_be32(fx_bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(fx_bytes& b, size_t at, uint64_t v) {
  put_be32(b, at, static_cast<uint32_t>(v >> 32));
  put_be32(b, at + 4, static_cast<uint32_t>(v));
}
uint32_t le32(const fx_bytes& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 | uint32_t{b.at(at + 3)} << 24;
}
uint64_t le64(const fx_bytes& b, size_t at) { return uint64_t{le32(b, at + 4)} << 32 | le32(b, at); }

fx_bytes cut(fx_bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// kxsuper -a over both disks (reporting what it can read first) and kxls of the last file
// system, each ending with `err` among its messages and status 1.
scenario failing(fx_bytes disk, const std::string& err) {
  return {{first_disk(std::move(disk)), empty_second_disk()},
          {{"kxsuper", {"-a"}, 1, containing(err), starting("")}, {"kxls", {"-lR", "hd3:/"}, 1, containing(err)}}};
}
// The same for a container refused at its opening: the message, then the tool's word that
// the disk is missing.
scenario refused(fx_bytes disk, const std::string& reason) {
  const std::string line = "kx: KXHD0: cannot read '@KXHD0': " + reason + "\n";
  return {{first_disk(std::move(disk)), empty_second_disk()},
          {{"kxsuper", {"-a"}, 1, exactly(line + "kxsuper:get_part: Illegal disk number\n")},
           {"kxls", {"-lR", "hd3:/"}, 1, exactly(line + "name2parms:get_part: Illegal disk number\n")}}};
}
std::string unreadable(const std::string& format) {
  return "': " + format + ": the disk's sector ";
}

constexpr uint64_t qcow_copied = uint64_t{1} << 63;
constexpr uint64_t far_offset = uint64_t{0x7ff} << 40;
size_t qcow_l1(const fx_bytes& q) { return static_cast<size_t>(be64(q, 40)); }
size_t qcow_l2(const fx_bytes& q) { return static_cast<size_t>(be64(q, qcow_l1(q)) & ~qcow_copied); }
size_t qcow_cluster(const fx_bytes& q) { return size_t{1} << be32(q, 20); }

scenario qcow2_cut_short() {
  const fx_bytes q = container("qcow2");
  return failing(cut(q, q.size() / 2), unreadable("qcow2"));
}
scenario qcow2_l1_entry_past_the_end() {
  fx_bytes q = container("qcow2");
  put_be64(q, qcow_l1(q), qcow_copied | far_offset);
  return failing(q, unreadable("qcow2"));
}
scenario qcow2_l2_entries_past_the_end() {
  fx_bytes q = container("qcow2");
  const size_t l2 = qcow_l2(q);
  for (size_t i = 0; i < qcow_cluster(q); i += 8) put_be64(q, l2 + i, qcow_copied | far_offset);
  return failing(q, unreadable("qcow2"));
}
// Every entry of the L2 table names the table itself: the disk reads as the table's bytes.
scenario qcow2_l2_table_loops() {
  fx_bytes q = container("qcow2");
  const size_t l2 = qcow_l2(q);
  for (size_t i = 0; i < qcow_cluster(q); i += 8) put_be64(q, l2 + i, qcow_copied | l2);
  return failing(q, "Disk partitioning is corrupted");
}
scenario qcow2_l1_entry_names_the_header() {
  fx_bytes q = container("qcow2");
  put_be64(q, qcow_l1(q), qcow_copied);
  return failing(q, "Disk partitioning is corrupted");
}
scenario qcow2_l1_table_past_the_end() {
  fx_bytes q = container("qcow2");
  put_be64(q, 40, far_offset);
  return refused(q, "qcow2: corrupt header: the L1 table lies past the end");
}
scenario qcow2_encrypted() {
  fx_bytes q = container("qcow2");
  put_be32(q, 32, 1);
  return refused(q, "qcow2: encrypted images are not supported");
}
scenario qcow_version_1() {
  fx_bytes q = container("qcow2");
  put_be32(q, 4, 1);
  return refused(q, "qcow2: version 1 is not supported");
}
scenario qcow2_unknown_version() {
  fx_bytes q = container("qcow2");
  put_be32(q, 4, 4);
  return refused(q, "qcow2: version 4 is not supported");
}

size_t vmdk_gd(const fx_bytes& v) { return static_cast<size_t>(le64(v, 56)) * 512; }
size_t vmdk_rgd(const fx_bytes& v) { return static_cast<size_t>(le64(v, 48)) * 512; }
void put_le32(fx_bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

scenario vmdk_cut_short() {
  const fx_bytes v = container("vmdk_sparse");
  return failing(cut(v, v.size() / 3), unreadable("VMDK"));
}
scenario vmdk_grain_directory_past_the_end() {
  fx_bytes v = container("vmdk_sparse");
  put_le32(v, vmdk_gd(v), 0x7fffffff);
  put_le32(v, vmdk_rgd(v), 0x7fffffff);
  return failing(v, unreadable("VMDK"));
}
scenario vmdk_grains_past_the_end() {
  fx_bytes v = container("vmdk_sparse");
  for (size_t table : {le32(v, vmdk_gd(v)), le32(v, vmdk_rgd(v))}) {
    for (size_t i = 0; i < 512 * 4; i += 4) put_le32(v, table * 512 + i, 0x7ffffff);
  }
  return failing(v, unreadable("VMDK"));
}

size_t vhd_bat(const fx_bytes& h) { return static_cast<size_t>(be64(h, static_cast<size_t>(be64(h, 16)) + 16)); }
// Sets a VHD footer's disk type and its checksum again.
void set_vhd_type(fx_bytes& h, size_t footer, uint32_t type) {
  put_be32(h, footer + 60, type);
  put_be32(h, footer + 64, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += h[footer + i];
  put_be32(h, footer + 64, ~sum);
}

scenario vhd_cut_short() {
  const fx_bytes h = container("vhd_dynamic");
  return refused(cut(h, h.size() / 2), "VHD: corrupt header or table: unsupported signature");
}
scenario vhd_block_past_the_end() {
  fx_bytes h = container("vhd_dynamic");
  put_be32(h, vhd_bat(h), 0x7ffffff0);
  return failing(h, unreadable("VHD"));
}
scenario vhd_block_at_the_header() {
  fx_bytes h = container("vhd_dynamic");
  put_be32(h, vhd_bat(h), 0);
  return failing(h, "Disk partitioning is corrupted");
}
// qemu-img writes no differencing VHD: a dynamic one marked as one, its parent nowhere.
scenario vhd_differencing_without_parent() {
  fx_bytes h = container("vhd_dynamic");
  set_vhd_type(h, 0, 4);
  set_vhd_type(h, h.size() - 512, 4);
  return refused(h, "VHD: differencing images are not supported");
}
scenario vhdx_cut_short() {
  const fx_bytes x = container("vhdx");
  return failing(cut(x, x.size() / 2), unreadable("VHDX"));
}

constexpr size_t vdi_map_at = 0x154, vdi_data_at = 0x158, vdi_block_at = 0x178;

scenario vdi_cut_short() {
  const fx_bytes v = container("vdi_dynamic");
  return refused(cut(v, v.size() / 2), "VDI: corrupt block map: block 5 lies past the end");
}
scenario vdi_map_entry_past_the_end() {
  fx_bytes v = container("vdi_dynamic");
  put_le32(v, le32(v, vdi_map_at) + 4 * 3, 4000);
  return refused(v, "VDI: corrupt block map: block 3 lies past the end");
}
scenario vdi_data_at_the_header() {
  fx_bytes v = container("vdi_dynamic");
  put_le32(v, vdi_data_at, 0);
  return refused(v, "VDI: corrupt header: the data overlaps the block map");
}
scenario vdi_map_past_the_end() {
  fx_bytes v = container("vdi_dynamic");
  put_le32(v, vdi_map_at, 0x7ffffff0);
  return refused(v, "VDI: corrupt header: the block map lies past the end");
}
scenario vdi_odd_block_size() {
  fx_bytes v = container("vdi_dynamic");
  put_le32(v, vdi_block_at, 3 << 20);
  return refused(v, "VDI: corrupt header: block size out of range");
}

struct container_scenario {
  const char* name;
  scenario (*build)();
  const char* format;  // whose library it needs
};

const std::vector<container_scenario>& scenarios() {
  static const std::vector<container_scenario> all = {
      {"qcow2_cut_short", qcow2_cut_short, "qcow2"},
      {"qcow2_l1_entry_past_the_end", qcow2_l1_entry_past_the_end, "qcow2"},
      {"qcow2_l2_entries_past_the_end", qcow2_l2_entries_past_the_end, "qcow2"},
      {"qcow2_l2_table_loops", qcow2_l2_table_loops, "qcow2"},
      {"qcow2_l1_entry_names_the_header", qcow2_l1_entry_names_the_header, "qcow2"},
      {"qcow2_l1_table_past_the_end", qcow2_l1_table_past_the_end, "qcow2"},
      {"qcow2_encrypted", qcow2_encrypted, "qcow2"},
      {"qcow_version_1", qcow_version_1, "qcow2"},
      {"qcow2_unknown_version", qcow2_unknown_version, "qcow2"},
      {"vmdk_cut_short", vmdk_cut_short, "vmdk_sparse"},
      {"vmdk_grain_directory_past_the_end", vmdk_grain_directory_past_the_end, "vmdk_sparse"},
      {"vmdk_grains_past_the_end", vmdk_grains_past_the_end, "vmdk_sparse"},
      {"vhd_cut_short", vhd_cut_short, "vhd_dynamic"},
      {"vhd_block_past_the_end", vhd_block_past_the_end, "vhd_dynamic"},
      {"vhd_block_at_the_header", vhd_block_at_the_header, "vhd_dynamic"},
      {"vhd_differencing_without_parent", vhd_differencing_without_parent, "vhd_dynamic"},
      {"vhdx_cut_short", vhdx_cut_short, "vhdx"},
      {"vdi_cut_short", vdi_cut_short, "vdi_dynamic"},
      {"vdi_map_entry_past_the_end", vdi_map_entry_past_the_end, "vdi_dynamic"},
      {"vdi_data_at_the_header", vdi_data_at_the_header, "vdi_dynamic"},
      {"vdi_map_past_the_end", vdi_map_past_the_end, "vdi_dynamic"},
      {"vdi_odd_block_size", vdi_odd_block_size, "vdi_dynamic"},
  };
  return all;
}

class damaged_vm_containers : public testing::TestWithParam<container_scenario> {};
TEST_P(damaged_vm_containers, every_run_ends_as_expected) {
  if (const std::string why = vm_skip_reason(vm_format_named(GetParam().format)); !why.empty()) GTEST_SKIP() << why;
  run_scenario(GetParam().build());
}
INSTANTIATE_TEST_SUITE_P(tools, damaged_vm_containers, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<container_scenario>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- containers of several files

std::string first_superblock_line(const tool_env& env) {
  const tool_result r = run_tool("kxsuper", {"hd1a:"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(vm_disk_files, a_vmdk_descriptor_reads_its_flat_extent_and_names_it_when_missing) {
  const vm_format flat{"vmdk_flat", "VMDK", {"-O", "vmdk", "-o", "subformat=monolithicFlat"}};
  if (const std::string why = vm_skip_reason(flat); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = fx_temp_dir();
  const std::string raw = test_data_path("corpus/disk0.img");
  const std::string descriptor = vm_convert(raw, flat, dir);
  ASSERT_FALSE(descriptor.empty());
  const fx_bytes text = fx_read_file(descriptor);
  ASSERT_NE(std::string(text.begin(), text.end()).find("FLAT \"disk0.img-flat.vmdk_flat\""), std::string::npos);
  const std::string want = first_superblock_line({{"KXHD0", raw}});
  EXPECT_EQ(first_superblock_line({{"KXHD0", descriptor}}), want);
  // Named relative to the descriptor's directory, from anywhere.
  EXPECT_EQ(run_tool("kxls", {"-laR", "hd3:/"}, {{"KXHD0", "disk0.img.vmdk_flat"}}, "", 30, dir).out,
            run_tool("kxls", {"-laR", "hd3:/"}, {{"KXHD0", raw}}).out);
  const std::string extent = dir + "/disk0.img-flat.vmdk_flat";
  ASSERT_EQ(std::rename(extent.c_str(), (extent + ".gone").c_str()), 0);
  const tool_result r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", descriptor}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + descriptor + "': VMDK: extent '" + extent +
                       "' is missing\nname2parms:get_part: Illegal disk number\n");
  EXPECT_EQ(r.out, "");
}

// kxls -laR of every file system of the corpus's first disk, the same from `image` as from `raw`.
void lists_as(const std::string& raw, const std::string& image) {
  for (const std::string dev : {"hd1a", "hd1b", "hd3"}) {
    const tool_result a = run_tool("kxls", {"-laR", dev + ":/"}, {{"KXHD0", raw}});
    const tool_result b = run_tool("kxls", {"-laR", dev + ":/"}, {{"KXHD0", image}});
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.err, a.err);
    EXPECT_TRUE(b.out == a.out) << dev << " of " << image;
  }
}

TEST(vm_disk_files, a_qcow2_reads_through_its_backing_file_and_names_it_when_missing) {
  const vm_format& q = vm_format_named("qcow2");
  if (const std::string why = vm_skip_reason(q); !why.empty()) GTEST_SKIP() << why;
  const std::string dir = fx_temp_dir();
  const std::string raw = test_data_path("corpus/disk0.img");
  const std::string base = vm_convert(raw, q, dir);
  ASSERT_FALSE(base.empty());
  const std::string overlay = dir + "/overlay.qcow2";
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-b", "disk0.img.qcow2", "-F", "qcow2", overlay}), "");
  lists_as(raw, overlay);
  // A raw backing file, read by kx; under a backing file of the image, refused by name.
  const std::string over_raw = dir + "/over-raw.qcow2";
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-b", raw, "-F", "raw", over_raw}), "");
  lists_as(raw, over_raw);
  // The disk's second half stored in the image, its first from a raw backing file that holds
  // only that half.
  fx_bytes half = fx_read_file(raw);
  std::fill(half.begin() + static_cast<long>(half.size() / 2), half.end(), uint8_t{0});
  const std::string half_raw = dir + "/half.img", split = dir + "/split.qcow2";
  fx_write_file(half_raw, half);
  ASSERT_EQ(run_qemu_img({"convert", "-f", "raw", "-O", "qcow2", "-B", half_raw, "-F", "raw", raw, split}), "");
  lists_as(raw, split);
  const std::string over_over = dir + "/over-over.qcow2";
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-b", "over-raw.qcow2", "-F", "qcow2", over_over}), "");
  tool_result r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", over_over}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + over_over + "': qcow2: backing file '" + raw +
                       "' is not a qcow2 image: a raw image stands only under the image itself\n"
                       "name2parms:get_part: Illegal disk number\n");
  ASSERT_EQ(std::rename(base.c_str(), (base + ".gone").c_str()), 0);
  r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", overlay}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + overlay + "': qcow2: backing file '" + dir +
                       "/disk0.img.qcow2' is missing\nname2parms:get_part: Illegal disk number\n");
  EXPECT_EQ(r.out, "");
  // A backing file that names itself.
  const std::string loop = dir + "/loop.qcow2";
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-b", base + ".gone", "-F", "qcow2", loop}), "");
  ASSERT_EQ(std::rename(loop.c_str(), (base + ".gone").c_str()), 0);
  r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", base + ".gone"}}, "", 10);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + base + ".gone': qcow2: backing file '" + base +
                       ".gone': backing files nest deeper than 16 (a loop?)\nname2parms:get_part: Illegal disk number\n");
}

// A VMDK written over a parent holds only what changed: here the corpus disk's second half,
// over a parent holding its first half (the rest zeros), each written by qemu-img and
// qemu-io. Read through the chain it is the whole disk; its parent missing, or replaced by
// another disk since, it is refused by the parent's name.
TEST(vm_disk_files, a_vmdk_reads_through_its_parents_and_names_one_missing_or_changed) {
  const vm_format& sparse = vm_format_named("vmdk_sparse");
  if (const std::string why = vm_skip_reason(sparse); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/qemu-io", X_OK) != 0) GTEST_SKIP() << "qemu-io is not installed (Debian's qemu-utils)";
  const std::string dir = fx_temp_dir();
  const std::string raw = test_data_path("corpus/disk0.img");
  fx_bytes disk = fx_read_file(raw);
  const size_t half = disk.size() / 2;
  fx_write_file(dir + "/second.bin", fx_bytes(disk.begin() + static_cast<long>(half), disk.end()));
  std::fill(disk.begin() + static_cast<long>(half), disk.end(), uint8_t{0});
  fx_write_file(dir + "/half.img", disk);
  const std::string parent = vm_convert(dir + "/half.img", sparse, dir);
  ASSERT_EQ(parent, dir + "/half.img.vmdk_sparse");
  const std::string child = dir + "/child.vmdk", grandchild = dir + "/grandchild.vmdk";
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", "-b", "half.img.vmdk_sparse", "-F", "vmdk", child}), "");
  const tool_result w = run_tool(
      "/usr/bin/qemu-io",
      {"-f", "vmdk", "-c",
       "write -s " + dir + "/second.bin " + std::to_string(half) + " " + std::to_string(disk.size() - half), child});
  ASSERT_EQ(w.status, 0) << w.err;
  ASSERT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", "-b", "child.vmdk", "-F", "vmdk", grandchild}), "");
  lists_as(raw, child);
  lists_as(raw, grandchild);
  EXPECT_EQ(run_tool("kxsuper", {"-a"}, {{"KXHD0", grandchild}}).out,
            run_tool("kxsuper", {"-a"}, {{"KXHD0", raw}}).out);
  // Without the child's half the disk reads otherwise: the chain is what was read.
  EXPECT_NE(run_tool("kxsuper", {"-a"}, {{"KXHD0", parent}}).out, run_tool("kxsuper", {"-a"}, {{"KXHD0", raw}}).out);

  const auto refusal = [&](const std::string& why) {
    const tool_result r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", grandchild}}, "", 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + grandchild + "': VMDK: parent '" + why +
                         "\nname2parms:get_part: Illegal disk number\n");
    EXPECT_EQ(r.out, "");
  };
  ASSERT_EQ(std::rename(parent.c_str(), (parent + ".gone").c_str()), 0);
  refusal(parent + "' is missing");
  // Another disk under the parent's name: its content is not the one the child was made on.
  ASSERT_EQ(vm_convert(raw, sparse, dir), dir + "/disk0.img.vmdk_sparse");
  ASSERT_EQ(std::rename((dir + "/disk0.img.vmdk_sparse").c_str(), parent.c_str()), 0);
  refusal(parent + "' has changed since the disk was made on it");
  // A raw disk, then a directory, under the parent's name.
  ASSERT_EQ(std::rename(parent.c_str(), (parent + ".other").c_str()), 0);
  ASSERT_EQ(std::rename((dir + "/half.img").c_str(), parent.c_str()), 0);
  refusal(parent + "' is not a VMDK image");
  ASSERT_EQ(std::remove(parent.c_str()), 0);
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  refusal(parent + "' is not a regular file");
  ASSERT_EQ(rmdir(parent.c_str()), 0);
  // A child put in its parent's place names itself as its parent.
  ASSERT_EQ(std::rename(child.c_str(), parent.c_str()), 0);
  const tool_result r = run_tool("kxsuper", {"hd1a:"}, {{"KXHD0", parent}}, "", 10);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("': VMDK: parent '" + parent + "'"), std::string::npos) << r.err;
}

// An image qemu-img encrypted with LUKS (shipped: making one depends on qemu-img's timing of its
// key derivation).
TEST(vm_disk_files, an_encrypted_qcow2_made_by_qemu_img_is_refused) {
  if (const std::string why = vm_skip_reason(vm_format_named("qcow2")); !why.empty()) GTEST_SKIP() << why;
  const std::string image = test_data_path("vm/luks.qcow2");
  const tool_result r = run_tool("kxsuper", {"-a"}, {{"KXHD0", image}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kx: KXHD0: cannot read '" + image +
                       "': qcow2: encrypted images are not supported\nkxsuper:get_part: Illegal disk number\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
