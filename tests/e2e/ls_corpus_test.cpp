// kxls on every file system of the reference corpus, against the records of its manifest:
// the whole recursive listing, byte for byte, in directory order and in name order. The same
// on the variants (names of 30 and 60 characters whole, inode numbers above 65535, paths of
// ten levels of such names) and on the big-endian twins of every file system.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/ls_support.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"

namespace {

using ls_test::date_text;
using ls_test::kxls;
using ls_test::long_line;

// Builds the ten characters of the mode column: a type letter, then three triples tested with
// octal masks. A type outside the chain, such as a regular file's, falls through to '-'.
std::string mode_text(const corpus_record& r) {
  std::string s = r.type == "dir"       ? "d"
                  : r.type == "chr"     ? "c"
                  : r.type == "blk"     ? "b"
                  : r.type == "symlink" ? "l"
                  : r.type == "fifo"    ? "p"
                  : r.type == "sock"    ? "s"
                                        : "-";
  const unsigned m = r.mode;
  s += (m & 0400) ? 'r' : '-';
  s += (m & 0200) ? 'w' : '-';
  // Setuid takes the place of the execute letter whether or not execute is set: mode 04644 gives
  // "rwsr--r--". Setgid and sticky do the same in their own triples below.
  s += (m & 04000) ? 's' : (m & 0100) ? 'x' : '-';
  s += (m & 040) ? 'r' : '-';
  s += (m & 020) ? 'w' : '-';
  s += (m & 02000) ? 's' : (m & 010) ? 'x' : '-';
  s += (m & 04) ? 'r' : '-';
  s += (m & 02) ? 'w' : '-';
  s += (m & 01000) ? 't' : (m & 01) ? 'x' : '-';
  return s;
}

// One run of the tool and the layout expected from it. `options` goes to kxls, the other members
// to expected_tree::listing; nothing derives one from the other, so a new row has to keep the two
// in agreement.
struct variant {
  std::vector<std::string> options;
  bool long_format, all, sorted, inode;
  char time;  // 'm', 'a' or 'c'
  bool names;
};

// Owner tables given to the tool for the variants with names; other numbers stay numbers.
const std::map<unsigned, std::string> users = {{0, "root"}, {2, "bin"}, {200, "ast"}, {1000, "averylongusername"}};
const std::map<unsigned, std::string> groups = {{0, "wheel"}, {2, "bin"}, {100, "users"}, {254, "nogrp254"}};

// The number stands in when names are off or the table lacks the id: 200 gives "ast" with names
// and "200" without, 201 gives "201" either way.
std::string owner(const std::map<unsigned, std::string>& table, unsigned id, bool names) {
  const auto it = table.find(id);
  return names && it != table.end() ? it->second : std::to_string(id);
}

// Rebuilds the text of a recursive listing from the manifest: the records are copied into a map by
// path, and listing() walks down from a directory through the names in its `extra`.
class expected_tree {
 public:
  explicit expected_tree(const std::string& fs) {
    for (const corpus_record& r : corpus_records(fs)) by_path_[r.path] = r;
  }
  bool empty() const { return by_path_.empty(); }

  // The listing of `path` on standard output.
  std::string listing(const std::string& path, const variant& v) const {
    const corpus_record& dir = by_path_.at(path);
    // These two are not taken from `extra`. The parent of "/" is "/", so the root's ".." shows the
    // root's own record.
    std::vector<std::pair<std::string, const corpus_record*>> entries = {{".", &dir},
                                                                         {"..", &by_path_.at(parent(path))}};
    std::stringstream names(dir.extra);
    std::string name;
    while (std::getline(names, name, '/')) {
      if (!name.empty()) entries.emplace_back(name, &by_path_.at(child(path, name)));
    }
    // std::string compares bytes as unsigned values, so capitals come before small letters.
    // Unsorted, the entries keep the order of the manifest.
    if (v.sorted)
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    // Taken before hidden names are dropped, and with "." and "..": a directory holding one file
    // has total 3.
    if (v.long_format) out += "total " + std::to_string(entries.size()) + "\n";
    for (const auto& [n, r] : entries) {
      // A subdirectory's whole listing replaces its own line. This stands before the check for
      // hidden names, so a hidden directory is entered even without -a. "." and ".." are kept out
      // because following them would recurse without end.
      if (r->type == "dir" && n != "." && n != "..") {
        const std::string sub = child(path, n);
        out += "\n" + sub + ":\n" + listing(sub, v);
        continue;
      }
      if (n[0] == '.' && !v.all) continue;
      if (v.inode) {
        char ino[16];
        std::snprintf(ino, sizeof ino, "%8u ", r->ino);
        out += ino;
      }
      if (!v.long_format) {
        out += n + "\n";
        continue;
      }
      const long long t = v.time == 'a' ? r->atime : v.time == 'c' ? r->ctime : r->mtime;
      // The cast to uint32_t comes first so that a size held as a negative number prints as its
      // unsigned 32-bit value instead of being widened with its sign.
      out += long_line(mode_text(*r), r->nlink, owner(users, r->uid, v.names), owner(groups, r->gid, v.names),
                       static_cast<unsigned long>(static_cast<uint32_t>(r->size)),
                       date_text(static_cast<std::time_t>(t)), r->type == "symlink" ? n + " -> " + r->extra : n);
    }
    return out + "\n";
  }

 private:
  // "/usr/lib" gives "/usr"; in "/usr" and "/" the last slash is at position 0, and both give "/".
  static std::string parent(const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
  }
  static std::string child(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }
  std::map<std::string, corpus_record> by_path_;
};

// Owner tables naming some of the corpus's users and groups, in a directory of their own.
const std::string& owner_tables() {
  static const std::string dir = [] {
    const std::string d = fx_temp_dir();
    std::string passwd, group;
    for (const auto& [id, name] : users) passwd += name + ":x:" + std::to_string(id) + ":0::/:/bin/sh\n";
    for (const auto& [id, name] : groups) group += name + ":x:" + std::to_string(id) + ":\n";
    fx_write_text(d + "/passwd", passwd);
    fx_write_text(d + "/group", group);
    return d;
  }();
  return dir;
}

void whole_tree(const corpus_fs& fs) {
  const variant variants[] = {
      {{"-lanifR"}, true, true, false, true, 'm', false},
      {{"-lnR"}, true, false, true, false, 'm', false},
      {{"-laR"}, true, true, true, false, 'm', true},
      {{"-lauR"}, true, true, true, false, 'a', true},
      {{"-l", "-a", "-c", "-R"}, true, true, true, false, 'c', true},
      {{"-R1i"}, false, false, true, true, 'm', false},
  };
  const std::string tables = owner_tables();
  const expected_tree tree(fs.name);
  // A failed ASSERT returns from this function only, so a loop over several file systems goes on
  // with the next one.
  ASSERT_FALSE(tree.empty()) << fs.name;
  for (const variant& v : variants) {
    std::vector<std::string> args = v.options;
    args.push_back(fs.device + ":/");
    const tool_result r =
        kxls(args, {{fs.var, fs.image}, {"KXPASSWD", tables + "/passwd"}, {"KXGROUP", tables + "/group"}});
    EXPECT_EQ(r.err, "") << fs.name << " " << v.options[0];
    EXPECT_EQ(r.status, 0) << fs.name << " " << v.options[0];
    EXPECT_EQ(r.out, tree.listing("/", v)) << fs.name << " " << v.options[0];
  }
}

// -d on every directory names it and shows its own inode.
void each_directory_itself(const corpus_fs& fs) {
  std::vector<std::string> args = {"-ldin"};
  std::string expected;
  for (const corpus_record& r : corpus_records(fs.name)) {
    if (r.type != "dir") continue;
    args.push_back(fs.device + ":" + r.path);
    // This header belongs to runs with several locations; a run with a single location prints
    // none.
    expected += "\n" + fs.device + ":" + r.path + ":\n\n";
    const std::string name = r.path == "/" ? "/" : r.path.substr(r.path.rfind('/') + 1);
    char ino[16];
    std::snprintf(ino, sizeof ino, "%8u ", r.ino);
    expected += "total 1\n";
    // Without -a a hidden directory gets no line, though the total above still counts it.
    if (name[0] != '.') {
      expected +=
          ino + long_line(mode_text(r), r.nlink, std::to_string(r.uid), std::to_string(r.gid),
                          static_cast<unsigned long>(r.size), date_text(static_cast<std::time_t>(r.mtime)), name);
    }
    expected += "\n";
  }
  const tool_result out = kxls(args, {{fs.var, fs.image}});
  EXPECT_EQ(out.err, "") << fs.name;
  EXPECT_EQ(out.status, 0) << fs.name;
  EXPECT_EQ(out.out, expected) << fs.name;
}

// The exchange sort of the listing (middle element as pivot, the lower part first), written
// out here as the reference of "the order listings have always had".
void exchange_sort(std::vector<std::pair<std::string, long long>>& v, int left, int right) {
  if (left >= right) return;
  std::swap(v[left], v[(left + right) / 2]);
  int last = left;
  for (int i = left + 1; i <= right; ++i) {
    // Only strictly smaller entries move down, so a partition of equal times sets aside nothing
    // but its pivot: 122 equal entries take 121 + 120 + ... + 1 = 7,381 comparisons. The swaps
    // with the middle element still reorder equals.
    if (v[i].second < v[left].second) std::swap(v[++last], v[i]);
  }
  std::swap(v[left], v[last]);
  exchange_sort(v, left, last - 1);
  exchange_sort(v, last + 1, right);
}

// A news spool of 122 entries, 121 of one time: the sort needs 7,381 comparisons, within its
// budget, so the listing keeps the exchange sort's order.
TEST(kxls_corpus, a_spool_of_equal_times_keeps_the_exchange_sorts_order) {
  const corpus_fs& fs = corpus_find("disk0--p1c");
  std::map<std::string, corpus_record> by_path;
  for (const corpus_record& r : corpus_records(fs.name)) by_path[r.path] = r;
  const corpus_record& news = by_path.at("/spool/news");
  // The entries have to start in directory order, because the final place of equal times depends
  // on where they stood before the sort.
  std::vector<std::pair<std::string, long long>> entries = {{".", news.mtime}, {"..", by_path.at("/spool").mtime}};
  std::stringstream names(news.extra);
  std::string name;
  while (std::getline(names, name, '/')) entries.emplace_back(name, by_path.at("/spool/news/" + name).mtime);
  ASSERT_EQ(entries.size(), 122u);
  exchange_sort(entries, 0, static_cast<int>(entries.size()) - 1);
  std::string want;
  for (const auto& e : entries) want += e.first + "\n";
  const tool_result r = kxls({"-at", fs.device + ":/spool/news"}, {{fs.var, fs.image}});
  EXPECT_EQ(r.out, want + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(kxls_corpus, whole_trees_match_the_manifests) {
  // With an empty corpus the loop below would pass without having checked anything.
  ASSERT_FALSE(corpus_filesystems().empty());
  for (const corpus_fs& fs : corpus_filesystems()) whole_tree(fs);
}

TEST(kxls_corpus, each_directory_itself) {
  for (const corpus_fs& fs : corpus_filesystems()) each_directory_itself(fs);
}

// Makes each corpus case a test of its own, so that a failure is reported under the name from
// case_name.
class kxls_corpus_case : public testing::TestWithParam<corpus_case> {};

TEST_P(kxls_corpus_case, whole_tree_matches_the_manifest) { whole_tree(corpus_case_fs(GetParam())); }
TEST_P(kxls_corpus_case, each_directory_itself) { each_directory_itself(corpus_case_fs(GetParam())); }

std::string case_name(const testing::TestParamInfo<corpus_case>& p) { return corpus_case_name(p.param); }

INSTANTIATE_TEST_SUITE_P(variants, kxls_corpus_case, testing::ValuesIn(corpus_variant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(big_endian, kxls_corpus_case, testing::ValuesIn(corpus_big_endian_cases()), case_name);

}  // namespace
