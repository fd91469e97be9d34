#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/report_trap.h"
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
  normalize(buf, sizeof buf);
  return buf;
}

TEST(normalize, folds_dot_and_dot_dot_components) {
  for (const fold_case& c : folds) EXPECT_EQ(folded(c.path), c.folded) << c.path;
}

struct ending {
  trapped_report report;
  std::string out;
  std::string path;
};

ending fold_ending(const char* path, size_t size) {
  ending e;
  char buf[300];
  std::memset(buf, 'X', sizeof buf);
  std::strcpy(buf, path);
  testing::internal::CaptureStdout();
  e.report = trap_report([&] { normalize(buf, size); });
  e.out = testing::internal::GetCapturedStdout();
  e.path = buf;
  return e;
}

TEST(normalize, refuses_to_climb_above_the_root) {
  for (const char* path : {"/..", "/../", "/usr/../..", "/a/b/../../..", "/../a"}) {
    const ending e = fold_ending(path, 300);
    EXPECT_TRUE(e.report.ended) << path;
    EXPECT_EQ(e.report.status, 1) << path;
    EXPECT_EQ(e.out, "kxcwd:normalize: invalid path\n") << path;
    EXPECT_EQ(e.path, path) << path << ": changed although refused";
  }
}

TEST(normalize, the_longest_path_fits_its_buffer) {
  // 270 characters grow to 271 with the "/", and the terminator makes 272.
  const std::string path = "/" + std::string(269, 'p');
  char buf[272];
  std::strcpy(buf, path.c_str());
  normalize(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), path + "/");

  const ending e = fold_ending(path.c_str(), 271);
  EXPECT_TRUE(e.report.ended);
  EXPECT_EQ(e.out, "kxcwd:normalize: path too long\n");
  EXPECT_EQ(e.path, path);
}

TEST(normalize, a_null_path_ends_the_program) {
  testing::internal::CaptureStdout();
  const trapped_report r = trap_report([] { normalize(nullptr, 10); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kxcwd:normalize: called with NULL pointer\n");
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
