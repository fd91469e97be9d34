/*
 * Checks that normalize folds a path inside the caller's buffer and returns null, or returns a
 * refusal text and leaves the path as it was. The folds table goes through folded, while
 * fold_ending also keeps the refusal and takes a size that may be smaller than its real buffer.
 * Folded paths end in "/", so the size has to cover one more character than a path without it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/cwd/normalize.h"

namespace {

struct fold_case {
  const char* path;
  const char* folded;
};

const fold_case folds[] = {
    {"/usr", "/usr/"},
    {"/usr/", "/usr/"},
    {"/usr/lib/../bin", "/usr/bin/"},
    {"/usr/./bin", "/usr/bin/"},
    {"/usr/./bin/.", "/usr/bin/"},
    {"/a/b/../../c", "/c/"},
    {"/a/..", "/"},
    {"/a/b/..", "/a/"},
    // "/../" goes first: the ".." takes the "." out, not "a".
    {"/a/./..", "/a/"},
    {"/./../x", "/x/"},
    {"/.", "/"},
    {"/./", "/"},
    // Repeated "/" stay; "//.." drops the empty component between them.
    {"/usr//bin", "/usr//bin/"},
    {"//", "//"},
    {"/a//../b", "/a/b/"},
    {"/..a/b..", "/..a/b../"},
    {"/.../x", "/.../x/"},
};

std::string folded(const char* path) {
  char buf[300];
  std::strcpy(buf, path);
  EXPECT_EQ(normalize(buf, sizeof buf), nullptr) << path;
  return buf;
}

TEST(normalize, folds_dot_and_dot_dot_components) {
  for (const fold_case& c : folds) EXPECT_EQ(folded(c.path), c.folded) << c.path;
}

struct ending {
  std::string refusal;  // empty: folded
  std::string path;
};

ending fold_ending(const char* path, size_t size) {
  ending e;
  char buf[300];
  // The fill makes the bytes behind the copied path non-zero, so a lost terminator would show up
  // in e.path.
  std::memset(buf, 'X', sizeof buf);
  std::strcpy(buf, path);
  const char* refusal = normalize(buf, size);
  e.refusal = refusal ? refusal : "";
  e.path = buf;
  return e;
}

TEST(normalize, refuses_to_climb_above_the_root) {
  for (const char* path : {"/..", "/../", "/usr/../..", "/a/b/../../..", "/../a"}) {
    const ending e = fold_ending(path, 300);
    EXPECT_EQ(e.refusal, "kxcwd:normalize: invalid path") << path;
    EXPECT_EQ(e.path, path) << path << ": changed although refused";
  }
}

TEST(normalize, the_longest_path_fits_its_buffer) {
  // 270 characters grow to 271 with the "/", and the terminator makes 272.
  const std::string path = "/" + std::string(269, 'p');
  char buf[272];
  std::strcpy(buf, path.c_str());
  EXPECT_EQ(normalize(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), path + "/");

  // With 271 there is no room for the terminator, and the path must come back without the added
  // "/".
  const ending e = fold_ending(path.c_str(), 271);
  EXPECT_EQ(e.refusal, "kxcwd:normalize: path too long");
  EXPECT_EQ(e.path, path);
}

TEST(normalize, a_null_path_is_refused) {
  const char* refusal = normalize(nullptr, 10);
  // Null would mean the path was folded, so the text is compared only after this check.
  ASSERT_NE(refusal, nullptr);
  EXPECT_STREQ(refusal, "kxcwd:normalize: called with NULL pointer");
}

}  // namespace
