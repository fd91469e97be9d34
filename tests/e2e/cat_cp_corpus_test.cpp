// kxcat and kxcp on the reference corpus: every regular file of every file system, with and
// without -a, against the manifest's sha256 (and the translated form for -a); every other
// kind of entry is refused as not regular.
#include <gtest/gtest.h>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/corpus.h"

namespace {

using namespace cat_cp_test;

const corpus_fs& find_fs(const std::string& name) {
  for (const corpus_fs& fs : corpus_filesystems()) {
    if (fs.name == name) return fs;
  }
  throw std::runtime_error("no corpus file system " + name);
}

tool_env env_of(const corpus_fs& fs) { return {{fs.var, fs.image}, {"KXCWD", tool_unset}}; }

class extraction_corpus : public testing::TestWithParam<std::string> {};

TEST_P(extraction_corpus, every_regular_file_through_kxcat_and_kxcp) {
  const corpus_fs& fs = find_fs(GetParam());
  const tool_env env = env_of(fs);
  const std::string dir = fx_temp_dir();
  int files = 0;
  for (const corpus_record& r : corpus_records(fs.name)) {
    if (r.type != "file") continue;
    ++files;
    SCOPED_TRACE(fs.name + " " + r.path);
    const std::string loc = fs.device + ":" + r.path;
    const tool_result plain = run_tool("kxcat", {loc}, env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(static_cast<long long>(plain.out.size()), r.size);
    EXPECT_EQ(sha256_hex(plain.out), r.extra);

    const tool_result text = run_tool("kxcat", {"-a", loc}, env);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out == translated(plain.out));

    const std::string target = dir + "/copy";
    const tool_result copied = run_tool("kxcp", {loc, target}, env);
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.out + copied.err, "");
    EXPECT_EQ(sha256_hex(read_text(target)), r.extra);

    const tool_result copied_text = run_tool("kxcp", {"-a", loc, target}, env);
    EXPECT_EQ(copied_text.status, 0) << copied_text.err;
    const std::string want = r.size == 0 ? std::string() : translated(plain.out) + '\x1a';
    EXPECT_TRUE(read_text(target) == want);
  }
  EXPECT_GT(files, 100);
}

TEST_P(extraction_corpus, everything_else_is_not_a_regular_file) {
  const corpus_fs& fs = find_fs(GetParam());
  const tool_env env = env_of(fs);
  int others = 0;
  for (const corpus_record& r : corpus_records(fs.name)) {
    // A link is followed to what it names (links_corpus_test.cpp).
    if (r.type == "file" || r.type == "symlink") continue;
    ++others;
    SCOPED_TRACE(fs.name + " " + r.path);
    const tool_result t = run_tool("kxcat", {fs.device + ":" + r.path}, env);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Minix file '" + r.path + "' is not a regular file\n");
    EXPECT_EQ(t.out, "");
  }
  EXPECT_GT(others, 5);
}

TEST_P(extraction_corpus, relative_paths_against_kxcwd) {
  const corpus_fs& fs = find_fs(GetParam());
  int checked = 0;
  for (const corpus_record& r : corpus_records(fs.name)) {
    if (r.type != "file") continue;
    const size_t slash = r.path.rfind('/');
    const std::string dir = slash == 0 ? "/" : r.path.substr(0, slash);
    const std::string name = r.path.substr(slash + 1);
    tool_env env = env_of(fs);
    env["KXCWD"] = fs.device + ":" + dir;
    const tool_result t = run_tool("kxcat", {name}, env);
    EXPECT_EQ(t.status, 0) << r.path << ": " << t.err;
    EXPECT_EQ(sha256_hex(t.out), r.extra) << r.path;
    if (++checked == 40) break;
  }
}

INSTANTIATE_TEST_SUITE_P(corpus, extraction_corpus,
                         testing::Values("disk0--p1a", "disk0--p1c", "disk0--p3", "disk1--p2", "v1-floppy--whole",
                                         "v2-720k--whole", "v2-floppy--whole"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
