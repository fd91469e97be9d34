// kxcwd into every directory of the reference corpus, its variants and big-endian twins, each
// change seen by kxpwd; every other kind of entry is refused as not a directory.
#include <gtest/gtest.h>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/support/corpus.h"

namespace {

using session_test::own_session;

// Every directory, and the first few files and nodes of the manifest (of every kind but
// symbolic links, which are not followed today).
void into_every_directory(const corpus_fs& fs) {
  int dirs = 0, others = 0;
  for (const corpus_record& r : corpus_records(fs.name)) {
    if (r.type == "symlink" || (r.type != "dir" && ++others > 20)) continue;
    SCOPED_TRACE(fs.name + " " + r.path);
    const own_session s;
    const tool_result t =
        run_tool("kxcwd", {fs.device + ":" + r.path}, s.env({{fs.var, fs.image}, {"KXCWD", tool_unset}}));
    const std::string location = fs.device + ":" + r.path + (r.path == "/" ? "" : "/");
    if (r.type != "dir") {
      EXPECT_EQ(t.err, "Minix file '" + r.path + "' is not a directory\n");
    } else {
      ++dirs;
      EXPECT_EQ(t.err, "");
      EXPECT_EQ(t.status, 0);
      EXPECT_EQ(t.out, "cd to " + location + "\n");
      EXPECT_EQ(run_tool("kxpwd", {}, s.env({{"KXCWD", tool_unset}})).out, location + "\n");
      continue;
    }
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
  }
  EXPECT_GT(dirs, 5);
  EXPECT_GT(others, 5);
}

class kxcwd_corpus : public testing::TestWithParam<corpus_case> {};

TEST_P(kxcwd_corpus, into_every_directory) { into_every_directory(corpus_case_fs(GetParam())); }

std::vector<corpus_case> corpus_cases() {
  std::vector<corpus_case> v;
  for (const corpus_fs& fs : corpus_filesystems()) v.push_back({fs.name, false});
  return v;
}

std::string case_name(const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); }

INSTANTIATE_TEST_SUITE_P(corpus, kxcwd_corpus, testing::ValuesIn(corpus_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(variants, kxcwd_corpus, testing::ValuesIn(corpus_variant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(big_endian, kxcwd_corpus, testing::ValuesIn(corpus_big_endian_cases()), case_name);

}  // namespace
