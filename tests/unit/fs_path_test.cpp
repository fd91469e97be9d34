#include <gtest/gtest.h>

#include "lib/fs/open_file.h"

namespace {

TEST(cut_path, components_without_empty_pieces_and_a_null_end) {
  struct path_case {
    std::string path;
    std::vector<std::string> names;
  };
  const path_case cases[] = {
      {"/", {}},
      {"///", {}},
      {"/usr", {"usr"}},
      {"/usr//src/", {"usr", "src"}},
      {"//a/./../b", {"a", ".", "..", "b"}},
      {"/a-name-longer-than-14", {"a-name-longer-than-14"}},
  };
  for (const path_case& c : cases) {
    component_list out;
    ASSERT_TRUE(cut_path(c.path, out)) << c.path;
    EXPECT_EQ(out.names, c.names) << c.path;
    ASSERT_EQ(out.list.size(), c.names.size() + 1) << c.path;
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_STREQ(out.list[i], c.names[i].c_str());
    EXPECT_EQ(out.list.back(), nullptr);
  }
}

TEST(cut_path, at_most_128_components) {
  std::string path;
  for (int i = 0; i < 128; ++i) path += "/x";
  component_list out;
  EXPECT_TRUE(cut_path(path, out));
  EXPECT_EQ(out.names.size(), 128u);
  EXPECT_FALSE(cut_path(path + "/y", out));
  EXPECT_TRUE(cut_path(path + "//", out));
}

}  // namespace
