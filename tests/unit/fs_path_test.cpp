/*
 * Checks how cut_path splits a path into names, the null-ended pointer list over them and the flag
 * for a "/" after the last name.
 */
#include <gtest/gtest.h>

#include "tools/common/open_file.h"

namespace {

TEST(cut_path, components_without_empty_pieces_and_a_null_end) {
  struct path_case {
    std::string path;
    std::vector<std::string> names;
    bool directory;  // a "/" after the last component
  };
  const path_case cases[] = {
      {"/", {}, false},
      {"///", {}, false},
      {"/usr", {"usr"}, false},
      {"/usr//src/", {"usr", "src"}, true},
      {"/usr/.", {"usr", "."}, false},
      {"//a/./../b", {"a", ".", "..", "b"}, false},
      {"/a-name-longer-than-14//", {"a-name-longer-than-14"}, true},
  };
  for (const path_case& c : cases) {
    component_list out;
    cut_path(c.path, out);
    EXPECT_EQ(out.names, c.names) << c.path;
    EXPECT_EQ(out.directory, c.directory) << c.path;
    // The extra element is the closing null, present even for "/", which has no names.
    ASSERT_EQ(out.list.size(), c.names.size() + 1) << c.path;
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_STREQ(out.list[i], c.names[i].c_str());
    EXPECT_EQ(out.list.back(), nullptr);
  }
}

// The longest path has as many components as fit in it.
TEST(cut_path, every_component_of_the_longest_path) {
  std::string path;
  while (path.size() + 2 <= MAX_PATH_TEXT) path += "/x";
  component_list out;
  cut_path(path, out);
  // Each "/x" takes two characters, so the division rounds down as the loop does: a limit of 9
  // would give 8 characters and 4 names.
  EXPECT_EQ(out.names.size(), MAX_PATH_TEXT / 2);
  EXPECT_EQ(out.list.size(), MAX_PATH_TEXT / 2 + 1);
  EXPECT_EQ(out.list.back(), nullptr);
}

}  // namespace
