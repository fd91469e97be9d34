/*
 * Looks at host paths through lstat and a recursive directory walk, for tests that check what was
 * left there.
 */
#include "tests/support/host_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A dangling symbolic link counts as present, since lstat examines the link itself.
bool present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_below(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}
