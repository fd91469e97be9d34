// The other floppy formats libdsk's dsktrans writes: each corpus floppy in CPCEMU and extended
// DSK, LDBS, QRST, CFI and YAZE's YDSK lists as the raw floppy does, byte for byte; a SAP
// image, whose Thomson sectors are of 256 bytes, is refused by its name. And a disk cut short
// inside a later partition: the devices before it read without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/containers.h"
#include "tests/support/run_tool.h"
#include "tests/support/vm_images.h"

namespace {

// dsktrans's name of the PC floppy format of each corpus floppy: without it, dsktrans takes
// an image for a 160 KiB floppy.
struct corpus_floppy {
  const char* image;
  const char* format;
};
constexpr corpus_floppy corpus_floppies[] = {
    {"v1-floppy.img", "ibm1440"}, {"v2-floppy.img", "ibm1440"}, {"v2-720k.img", "ibm720"}};

std::string converted(const std::string& image, const char* format, const std::string& type) {
  const std::string out = fx_temp_dir() + "/floppy." + type;
  const std::string cmd = "dsktrans -itype raw -otype " + type + " -format " + format + " " + image + " " + out;
  return run_quietly(cmd) ? out : "";
}

bool libdsk_here() { return container_read(container::imd) && run_quietly("command -v dsktrans"); }

TEST(floppy_formats, each_lists_as_the_raw_floppy) {
  if (!libdsk_here()) GTEST_SKIP() << "no libdsk in this build, or no dsktrans";
  for (const corpus_floppy& f : corpus_floppies) {
    const std::string raw = test_data_path(std::string("corpus/") + f.image);
    const tool_result want = run_tool("kxls", {"-laRi", "fd0:/"}, {{"KXFD0", raw}, {"KXCWD", tool_unset}});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const std::string type : {"dsk", "edsk", "ldbs", "qrst", "cfi", "ydsk"}) {
      SCOPED_TRACE(std::string(f.image) + " as " + type);
      const std::string image = converted(raw, f.format, type);
      ASSERT_FALSE(image.empty()) << "dsktrans -otype " << type;
      const tool_result got = run_tool("kxls", {"-laRi", "fd0:/"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.out, want.out);
      const tool_result super = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
      EXPECT_EQ(super.out, run_tool("kxsuper", {"fd0:"}, {{"KXFD0", raw}, {"KXCWD", tool_unset}}).out);
    }
  }
}

TEST(floppy_formats, one_of_other_sectors_is_refused_by_its_name) {
  if (!libdsk_here()) GTEST_SKIP() << "no libdsk in this build, or no dsktrans";
  const std::string image = converted(test_data_path("corpus/v2-floppy.img"), "ibm1440", "sap");
  ASSERT_FALSE(image.empty());
  const tool_result r = run_tool("kxls", {"fd0:/"}, {{"KXFD0", image}, {"KXCWD", tool_unset}});
  EXPECT_EQ(r.err, "kx: KXFD0: cannot read '" + image +
                       "': SAP: its sectors are of 256 bytes: only 512-byte sectors are read\n"
                       "init_fs:getfstype: Disk not ready\n");
  EXPECT_EQ(r.status, 1);
}

// The corpus's first disk holds Minix file systems in hd1 (two sub-partitions) and hd3. As a
// qcow2 cut in half, the cut lies in hd1b, before hd3's sub-partition table: hd1a, which
// needs nothing behind it, is read whole and without a message, as on the raw disk, while
// hd3 reports the damage.
TEST(floppy_formats, a_disk_cut_short_inside_a_later_partition_reads_the_earlier_ones_without_a_word) {
  const vm_format& f = vm_format_named("qcow2");
  if (const std::string why = vm_skip_reason(f); !why.empty()) GTEST_SKIP() << why;
  const std::string raw = test_data_path("corpus/disk0.img");
  const std::string whole = vm_convert(raw, f, fx_temp_dir());
  ASSERT_FALSE(whole.empty());
  fx_bytes bytes = fx_read_file(whole);
  bytes.resize(bytes.size() / 2);
  const std::string cut = fx_temp_dir() + "/cut.qcow2";
  fx_write_file(cut, bytes);
  const tool_env on_cut = {{"KXHD0", cut}, {"KXHD5", tool_unset}, {"KXCWD", tool_unset}};
  const tool_result got = run_tool("kxls", {"-laR", "hd1a:/"}, on_cut);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, run_tool("kxls", {"-laR", "hd1a:/"}, {{"KXHD0", raw}, {"KXCWD", tool_unset}}).out);
  const tool_result later = run_tool("kxls", {"-laR", "hd3:/"}, on_cut);
  EXPECT_NE(later.err.find("the container is damaged or cut short"), std::string::npos) << later.err;
  EXPECT_EQ(later.status, 1);
}

}  // namespace
