// kxcat and kxcp on the reference corpus: every regular file of every file system, with and
// without -a, against the manifest's sha256 (and the translated form for -a); every other
// kind of entry is refused as not regular. The same on the variants (30- and 60-character
// names, V3) and on big-endian twins of corpus and variant file systems, where names that
// the kernel refused as too long are not found either.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/corpus.h"

namespace {

using namespace cat_cp_test;

tool_env env_of(const corpus_fs& fs) { return {{fs.var, fs.image}, {"KXCWD", tool_unset}}; }

// Files in a directory of more entries than this are a bulk of small files alike (the
// variants' /big/dir3000): each is read by kxcat and translated by kxcp, and under the
// sanitizers, which make every run many times slower, only one in bulk_stride of them.
constexpr size_t bulk_entries = 1000;
#if defined(__SANITIZE_ADDRESS__)
constexpr int bulk_stride = 16;
#else
constexpr int bulk_stride = 1;
#endif

// The regular files whose place in the manifest's order is `part` modulo `parts`, each
// through kxcat and kxcp, plain and translated. With `to_files` kxcp writes DOS files, each
// one flushed to the disk and renamed into place; the thousands of files of the variants and
// twins go to standard output instead (/dev/stdout, written directly), the same bytes without
// a flush per file. On a big-endian twin, where only the reading differs from its original,
// each file is read once plain by kxcat and once translated by kxcp.
void every_regular_file(const corpus_fs& fs, int part, int parts, bool to_files) {
  const tool_env env = env_of(fs);
  const std::string target = to_files ? fx_temp_dir() + "/copy" : "/dev/stdout";
  // kxcp's copy of `loc`, translated or not.
  auto copy = [&](const std::string& loc, bool text) {
    std::vector<std::string> args = {loc, target};
    if (text) args.insert(args.begin(), "-a");
    const tool_result c = run_tool("kxcp", args, env);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    if (!to_files) return c.out;
    EXPECT_EQ(c.out, "");
    return read_text(target);
  };
  const std::vector<corpus_record> records = corpus_records(fs.name);
  std::set<std::string> bulk_dirs;
  for (const corpus_record& r : records) {
    if (r.type == "dir" && static_cast<size_t>(std::count(r.extra.begin(), r.extra.end(), '/')) >= bulk_entries) {
      bulk_dirs.insert(r.path);
    }
  }
  int files = 0, index = 0, in_bulk = 0;
  for (const corpus_record& r : records) {
    if (r.type != "file" || index++ % parts != part) continue;
    const bool bulk = bulk_dirs.count(r.path.substr(0, r.path.rfind('/'))) > 0;
    if (bulk && in_bulk++ % bulk_stride != 0) continue;
    ++files;
    SCOPED_TRACE(fs.name + " " + r.path);
    const std::string loc = fs.device + ":" + r.path;
    const tool_result plain = run_tool("kxcat", {loc}, env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(static_cast<long long>(plain.out.size()), r.size);
    EXPECT_EQ(sha256_hex(plain.out), r.extra);
    const std::string want = r.size == 0 ? std::string() : translated(plain.out) + '\x1a';
    EXPECT_TRUE(copy(loc, true) == want);
    if (bulk || fs.big_endian) continue;
    const tool_result text = run_tool("kxcat", {"-a", loc}, env);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out == translated(plain.out));
    EXPECT_EQ(sha256_hex(copy(loc, false)), r.extra);
  }
  EXPECT_GT(files * parts, 100);
}

void everything_else_is_refused(const corpus_fs& fs) {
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

void relative_paths(const corpus_fs& fs) {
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
  EXPECT_EQ(checked, 40);
}

// A name longer than the file system allows is compared on the file system's name length:
// it names the entry that holds its first name_len characters, if there is one. The kernel
// made none of these names, and made no entry of their first characters either.
void refused_names_are_not_found(const corpus_fs& fs) {
  const std::vector<corpus_refusal> refused = corpus_refused_names(fs.name);
  ASSERT_FALSE(refused.empty());
  for (const corpus_refusal& n : refused) {
    SCOPED_TRACE(fs.name + " " + n.op + " " + n.path);
    const std::string name = n.path.substr(n.path.rfind('/') + 1);
    ASSERT_GT(name.size(), static_cast<size_t>(fs.name_len));
    const std::string parent = n.path.substr(0, n.path.rfind('/'));
    for (const corpus_record& r : corpus_records(fs.name)) {
      ASSERT_NE(r.path, parent + "/" + name.substr(0, static_cast<size_t>(fs.name_len)));
    }
    const tool_result t = run_tool("kxcat", {fs.device + ":" + n.path}, env_of(fs));
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "Cannot locate Minix file '" + n.path + "'\n");
    EXPECT_EQ(t.out, "");
  }
}

std::string param_name(const testing::TestParamInfo<std::string>& p) {
  return corpus_case_name({p.param, false});
}

class extraction_corpus : public testing::TestWithParam<std::string> {};

TEST_P(extraction_corpus, every_regular_file_through_kxcat_and_kxcp) {
  every_regular_file(corpus_find(GetParam()), 0, 1, true);
}
TEST_P(extraction_corpus, everything_else_is_not_a_regular_file) { everything_else_is_refused(corpus_find(GetParam())); }
TEST_P(extraction_corpus, relative_paths_against_kxcwd) { relative_paths(corpus_find(GetParam())); }

INSTANTIATE_TEST_SUITE_P(corpus, extraction_corpus,
                         testing::Values("disk0--p1a", "disk0--p1c", "disk0--p3", "disk1--p2", "v1-floppy--whole",
                                         "v2-720k--whole", "v2-floppy--whole"),
                         param_name);

// The variants and the twins: several thousand files each, in parts that run side by side.
constexpr int file_parts = 4;

struct files_part {
  corpus_case c;
  int part;
};
void PrintTo(const files_part& p, std::ostream* os) { *os << corpus_case_name(p.c) << " part " << p.part; }

class extraction_files : public testing::TestWithParam<files_part> {};
class extraction_cases : public testing::TestWithParam<corpus_case> {};

TEST_P(extraction_files, every_regular_file_through_kxcat_and_kxcp) {
  every_regular_file(corpus_case_fs(GetParam().c), GetParam().part, file_parts, false);
}
TEST_P(extraction_cases, everything_else_is_not_a_regular_file) { everything_else_is_refused(corpus_case_fs(GetParam())); }
TEST_P(extraction_cases, relative_paths_against_kxcwd) { relative_paths(corpus_case_fs(GetParam())); }

class extraction_refusals : public testing::TestWithParam<corpus_case> {};
TEST_P(extraction_refusals, names_longer_than_the_file_system_allows_are_not_found) {
  refused_names_are_not_found(corpus_case_fs(GetParam()));
}

std::vector<files_part> parts_of(const std::vector<corpus_case>& cases) {
  std::vector<files_part> v;
  for (const corpus_case& c : cases) {
    for (int p = 0; p < file_parts; ++p) v.push_back({c, p});
  }
  return v;
}

std::string part_name(const testing::TestParamInfo<files_part>& p) {
  return corpus_case_name(p.param.c) + "_part" + std::to_string(p.param.part);
}
std::string case_name(const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); }

std::vector<corpus_case> twins_of_variants() {
  std::vector<corpus_case> v;
  for (const corpus_case& c : corpus_big_endian_cases()) {
    if (corpus_find(c.fs).name_len > 14) v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(variants, extraction_files, testing::ValuesIn(parts_of(corpus_variant_cases())), part_name);
INSTANTIATE_TEST_SUITE_P(variants, extraction_cases, testing::ValuesIn(corpus_variant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(variants, extraction_refusals, testing::ValuesIn(corpus_variant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(big_endian, extraction_files, testing::ValuesIn(parts_of(corpus_big_endian_cases())), part_name);
INSTANTIATE_TEST_SUITE_P(big_endian, extraction_cases, testing::ValuesIn(corpus_big_endian_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(big_endian, extraction_refusals, testing::ValuesIn(twins_of_variants()), case_name);

}  // namespace
