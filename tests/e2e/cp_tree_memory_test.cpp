// What kxcp -R -p keeps for every file it copies, so that a later name of the same inode
// becomes a hard link: small, and not growing with the length of the host's paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/cat_cp_support.h"

namespace {

using namespace cat_cp_test;

constexpr uint32_t files_per_dir = 1000;
constexpr uint32_t part_start = 63;

// A V3 file system of `files` empty files, each its own inode, files_per_dir to a directory.
std::string tree_image(uint32_t files) {
  const uint32_t dirs = (files + files_per_dir - 1) / files_per_dir;
  fx_fs fs = fx_new_fs(3, 0, files + dirs + 8);
  fs.name_len = 60;
  std::vector<uint32_t> dir_inos;
  for (uint32_t d = 0; d < dirs; ++d) {
    dir_inos.push_back(fx_place_dir(fs, 1, "directory-" + std::to_string(d), static_cast<uint32_t>(fs.nodes.size())));
  }
  for (uint32_t i = 0; i < files; ++i) {
    const uint32_t ino = fx_place_node(fs, static_cast<uint32_t>(fs.nodes.size()), fx_node{});
    fx_link(fs, dir_inos[i / files_per_dir], "file-" + std::to_string(i), ino);
  }
  const uint64_t entry_blocks = (static_cast<uint64_t>(files) + 3 * dirs) * 64 / 1024 + 4 * dirs;
  fs.blocks = static_cast<uint32_t>(entry_blocks + (static_cast<uint64_t>(fs.ninodes) * 64 + 1023) / 1024 + 256);
  fs.imap_blocks = static_cast<int16_t>((fs.ninodes + 1 + 8191) / 8192);
  fs.zmap_blocks = static_cast<int16_t>((fs.blocks + 8191) / 8192);
  const fx_bytes img = fx_build(fs);
  const uint32_t sectors = part_start + 2 * fs.blocks;
  fx_bytes disk = fx_new_disk(sectors, {{0x81, part_start, sectors - part_start}});
  fx_place(disk, part_start, img);
  return write_image(disk, "tree" + std::to_string(files) + ".img");
}

// The peak resident memory in KiB of kxcp -R -p of the image into a new directory under a
// long host path; every file must have been copied.
long peak_of_copy(const std::string& image, uint32_t files) {
  const std::string deep = fx_temp_dir() + "/" + std::string(100, 'p') + "/" + std::string(100, 'q');
  std::filesystem::create_directories(deep);
  const std::string target = deep + "/copy";
  const std::string report = fx_temp_dir() + "/peak";
  const tool_result r =
      run_tool("kx_memwatch", {"0", "65536", report, tool_path("kxcp"), "-R", "-p", "hd1:/", target}, {{"KXHD0", image}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  uint32_t copied = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(target)) copied += e.is_regular_file();
  EXPECT_EQ(copied, files);
  std::filesystem::remove_all(target);
  return std::stol(read_text(report));
}

TEST(kxcp_tree_memory, a_file_copied_costs_less_than_a_hundred_and_fifty_bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory and add their own to every allocation";
#endif
  constexpr uint32_t few = 1000, many = 120000;
  const long small = peak_of_copy(tree_image(few), few);
  const long large = peak_of_copy(tree_image(many), many);
  // Each file's record of its first name used to take about 550 bytes with these paths:
  // 63 MiB more for the larger tree.
  constexpr long bound_kib = 150L * (many - few) / 1024;
  EXPECT_LT(large - small, bound_kib) << "peak " << small << " KiB for " << few << " files, " << large << " KiB for "
                                      << many;
}

}  // namespace
