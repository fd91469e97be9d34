// The tools on an image that cannot be mapped (an address-space limit below its size): the
// image service reads it through its read-ahead, and every tool gives the same bytes as on a
// mapped image.
#include <gtest/gtest.h>

#include "tests/e2e/cat_cp_support.h"

namespace {

using namespace cat_cp_test;

constexpr size_t kib = 1024;
constexpr size_t mib = kib * kib;
constexpr uint32_t part_start = 63;

struct unmapped_disk {
  std::string path;
  std::string big = byte_pattern(20 * mib + 333, 1);  // direct, single and double indirect zones
  std::string small = byte_pattern(5000, 2);
  unmapped_disk() {
    fx_fs fs = fx_new_fs(2, 30 * 1024, 256);
    const uint16_t usr = fx_mkdir(fs, 1, "usr");
    for (int i = 0; i < 40; ++i) {
      const uint16_t d = fx_mkdir(fs, usr, "d" + std::to_string(i));
      for (int j = 0; j < 4; ++j) fx_file(fs, d, "f" + std::to_string(j), byte_pattern(100 + 997 * j, 10 * i + j));
    }
    fx_file(fs, 1, "small", small);
    fx_file(fs, 1, "big", big);
    const fx_bytes img = fx_build(fs);
    const uint32_t sectors = part_start + 2 * fs.blocks;
    fx_bytes disk = fx_new_disk(sectors, {{0x81, part_start, sectors - part_start}});
    fx_place(disk, part_start, img);
    path = write_image(disk);
  }
};

const unmapped_disk& disk() {
  static const unmapped_disk d;
  return d;
}

// The run of a tool with its address space limited far below the image's size, so that the
// image cannot be mapped.
tool_result run_unmapped(const std::string& tool, const std::vector<std::string>& args) {
  const std::string report = fx_temp_dir() + "/peak";
  std::vector<std::string> watched = {"16", std::to_string(256 * mib), report, tool_path(tool)};
  watched.insert(watched.end(), args.begin(), args.end());
  return run_tool("kx_memwatch", watched, {{"KXHD0", disk().path}, {"TZ", "UTC"}});
}

TEST(unmapped_image, the_tools_give_the_same_bytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can keep an image unmapped";
#endif
  struct run_case {
    std::string tool;
    std::vector<std::string> args;
    std::string want;  // empty: as on the mapped image
  };
  const run_case cases[] = {
      {"kxcat", {"hd1:/big"}, disk().big},
      {"kxcat", {"-a", "hd1:/big"}, translated(disk().big)},
      {"kxcat", {"hd1:/small"}, disk().small},
      {"kxls", {"-lRi", "hd1:/"}, ""},
      {"kxsuper", {"hd1:"}, ""},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.back());
    const tool_result mapped = run_tool(c.tool, c.args, {{"KXHD0", disk().path}});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    const tool_result r = run_unmapped(c.tool, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, mapped.err);
    EXPECT_TRUE(r.out == mapped.out) << "the output differs from the mapped image's";
    if (!c.want.empty()) {
      EXPECT_TRUE(r.out == c.want) << "the output differs from the file";
    }
  }
}

}  // namespace
