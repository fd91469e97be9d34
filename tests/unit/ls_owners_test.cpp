/*
 * Checks how user and group files are found, parsed into tables sorted by number and searched for
 * a name, and then the generic sort and binary search on small keyed records. The tables, the open
 * files, the environment and the current directory are shared by the whole process, so the fixture
 * gives each table test a fresh directory and closes both files afterwards. A test first puts its
 * files and variables in place, then loads, then looks at the tables. The sort is held against a
 * plain reference version, since the order of equal keys matters as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"
#include "tools/ls/owners.h"

namespace {

struct scoped_cwd {
  // Initialised before the constructor's body runs, so it holds the directory from before the
  // change.
  std::string old = std::filesystem::current_path().string();
  explicit scoped_cwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~scoped_cwd() { std::filesystem::current_path(old); }
};

using elements = std::vector<std::pair<std::string, unsigned>>;

// What a table holds after the line "first" with number 99 and a line that gave `expected`.
elements after_first(elements expected) {
  // The extra element is sorted in by number because the tables are: {"largest", 65535} comes
  // after "first" with 99, {"ast", 8} before it.
  expected.emplace_back("first", 99);
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return expected;
}

// Copies the entries into plain values, which can be compared with a literal list and do not
// depend on a later load.
elements table_of(id_name* const* table, uint16_t count) {
  elements v;
  for (uint16_t i = 0; i < count; ++i) v.emplace_back(table[i]->name.get(), table[i]->number);
  return v;
}

// Every test starts in an empty directory with no table named and nothing along PATH.
class OwnerTables : public testing::Test {
 protected:
  // Members are built in this order, so dir must stay above cwd, which changes into it.
  std::string dir = fx_temp_dir();
  scoped_cwd cwd{dir};
  scoped_env passwd{"KXPASSWD", nullptr};
  scoped_env group{"KXGROUP", nullptr};
  scoped_env path{"PATH", ""};

  std::string write(const std::string& name, const std::string& text) {
    const std::string p = dir + "/" + name;
    fx_write_text(p, text);
    return p;
  }
  // Some tests call this many times, and each call must replace the earlier table: the expected
  // lists hold the lines of the latest text alone. The variable has to be set before the load,
  // which looks the file up.
  void load_users(const std::string& text) {
    setenv("KXPASSWD", write("users.txt", text).c_str(), 1);
    load_owner_tables();
  }
  void load_groups(const std::string& text) {
    setenv("KXGROUP", write("groups.txt", text).c_str(), 1);
    load_owner_tables();
  }
  // Runs before the fixture's members are destroyed, so the files are closed while the test's
  // directory and variables are still in force.
  void TearDown() override {
    close_passwd();
    close_group();
  }
};

TEST_F(OwnerTables, TablesAreSortedByNumberAndLookedUp) {
  setenv("KXPASSWD",
         write("p", "ast:x:8:3:Andy:/usr/ast:/bin/sh\nroot:x:0:0:root:/:/bin/sh\nbin:x:2:2::/bin:\n").c_str(), 1);
  setenv("KXGROUP", write("g", "other:*:1:\nstaff::50:ast,bin\noperator:*:0:\n").c_str(), 1);
  load_owner_tables();
  // The file has the numbers 8, 0, 2 and the table must have 0, 2, 8, which the search by number
  // relies on.
  EXPECT_EQ(table_of(user_table, user_count), (elements{{"root", 0}, {"bin", 2}, {"ast", 8}}));
  EXPECT_EQ(table_of(group_table, group_count), (elements{{"operator", 0}, {"other", 1}, {"staff", 50}}));
  EXPECT_STREQ(user_name(8), "ast");
  EXPECT_STREQ(group_name(50), "staff");
  // 3 does occur in the file, but as the group of "ast"; it must not be taken for a user number.
  EXPECT_EQ(user_name(3), nullptr);
  EXPECT_EQ(group_name(2), nullptr);
}

// Empty fields are fields; a line needs a valid number in its number field to give an element.
TEST_F(OwnerTables, UserLinesAreSplitAtEveryColon) {
  // Far longer than an ordinary field, this checks that a long line is still read as one line and
  // its number kept.
  const std::string long_comment(400, 'c');
  // The number must lie in 0 to 65535 and may have blanks around it, but no letters or minus sign.
  // Fields after it may be missing, and an empty name is accepted. Names are cut to 19 characters,
  // and a carriage return at the end of the line does no harm.
  const struct {
    std::string line;
    elements expected;
  } cases[] = {
      {"ast::8:3::/usr/ast:/bin/sh", {{"ast", 8}}},
      {"root:x:0:0:root:/root:/bin/sh", {{"root", 0}}},
      {"", {}},
      {"garbage without colons", {}},
      {"::::::", {}},
      {"nonum:x::5:::", {}},
      {"letters:x:12a:5:::", {}},
      {"negative:x:-1:5:::", {}},
      {"toolarge:x:65536:5:::", {}},
      {"largest:x:65535:5:::", {{"largest", 65535}}},
      {"short:x:12", {{"short", 12}}},
      {"blanks:x: 14 :0:::", {{"blanks", 14}}},
      {"dos:x:13:0::/:/bin/sh\r", {{"dos", 13}}},
      {":x:7:0:::", {{"", 7}}},
      {"averyveryverylongusername:x:9:0:::", {{"averyveryverylongus", 9}}},
      {"wide:x:21:0:" + long_comment + ":/home/wide:/bin/sh", {{"wide", 21}}},
  };
  for (const auto& c : cases) {
    // The line before gives a number that a broken line must not borrow.
    load_users("first:x:99:0:::\n" + c.line + "\n");
    EXPECT_EQ(table_of(user_table, user_count), after_first(c.expected)) << c.line;
  }
}

// The same rules hold for the shorter group lines: "wheel:x:0" needs no member field, while an
// empty number or "5x" gives no element.
TEST_F(OwnerTables, GroupLinesAreSplitAtEveryColon) {
  const struct {
    std::string line;
    elements expected;
  } cases[] = {
      {"staff::50:ast,bin", {{"staff", 50}}},
      {"wheel:x:0", {{"wheel", 0}}},
      {"dos:x:6:\r", {{"dos", 6}}},
      {"nogid:x::", {}},
      {"bad:x:5x:", {}},
      {"", {}},
      {"onlyname", {}},
      {"averyveryverylonggroupname:x:3:", {{"averyveryverylonggr", 3}}},
  };
  for (const auto& c : cases) {
    load_groups("first:x:99:\n" + c.line + "\n");
    EXPECT_EQ(table_of(group_table, group_count), after_first(c.expected)) << c.line;
  }
}

TEST_F(OwnerTables, LastLineWithoutLineEndCounts) {
  // The second line has no newline, so the end of the file must close it just as well.
  load_users("a:x:1:1:::\nb:x:2:2:::");
  EXPECT_EQ(table_of(user_table, user_count), (elements{{"a", 1}, {"b", 2}}));
}

// The capacities count elements: lines that give none take no place.
TEST_F(OwnerTables, CapacitiesCountElements) {
  std::string users;
  // Each good line is followed by a broken one. Were broken lines counted, 128 places would be
  // used up after 64 users.
  for (int i = 0; i < 200; ++i) users += "u" + std::to_string(i) + ":x:" + std::to_string(1000 - i) + ":0:::\nbroken\n";
  std::string groups;
  // The newline comes first here, so the file opens with an empty line and its last line has no
  // line end.
  for (int i = 0; i < 100; ++i) groups += "\ng" + std::to_string(i) + ":x:" + std::to_string(500 - i) + ":";
  setenv("KXPASSWD", write("p", users).c_str(), 1);
  setenv("KXGROUP", write("g", groups).c_str(), 1);
  load_owner_tables();
  // Stops the test if a table is not full, since the loops below read it up to its capacity.
  ASSERT_EQ(user_count, user_capacity);
  ASSERT_EQ(group_count, group_capacity);
  // The first 128 (64) lines, in ascending order of number.
  for (int i = 0; i < user_capacity; ++i) {
    // The kept lines are u0 to u127 with the numbers 1000 down to 873. Sorted, place 0 holds 873
    // with "u127" and place 127 holds 1000 with "u0".
    EXPECT_EQ(user_table[i]->number, 1000 - 127 + i);
    EXPECT_EQ(std::string(user_table[i]->name.get()), "u" + std::to_string(127 - i));
  }
  for (int i = 0; i < group_capacity; ++i) EXPECT_EQ(group_table[i]->number, 500 - 63 + i);
  // 872 belongs to u128, the first line that found no room.
  EXPECT_EQ(user_name(872), nullptr);
  EXPECT_STREQ(user_name(873), "u127");
}

TEST_F(OwnerTables, EmptyFileGivesEmptyTable) {
  load_users("");
  EXPECT_EQ(user_count, 0);
  EXPECT_EQ(user_name(0), nullptr);
}

TEST_F(OwnerTables, SameNumberTwiceKeepsBoth) {
  load_users("alpha:x:5:0:::\nbeta:x:5:0:::\n");
  EXPECT_EQ(user_count, 2);
  // Which of two equal numbers a binary search meets first depends on how it halves the table, so
  // either name is accepted.
  const std::string found = user_name(5);
  EXPECT_TRUE(found == "alpha" || found == "beta") << found;
}

TEST_F(OwnerTables, NoFilesLeaveTablesEmpty) {
  EXPECT_EQ(open_passwd(), NO_PASSWD_FILE);
  EXPECT_EQ(open_group(), NO_GROUP_FILE);
  load_owner_tables();
  EXPECT_EQ(user_count, 0);
  EXPECT_EQ(group_count, 0);
  // With no file open, reading gives null at once instead of failing.
  EXPECT_EQ(next_passwd(), nullptr);
  EXPECT_EQ(next_group(), nullptr);
}

// A named file that is missing is an open failure; the default name is then not searched.
TEST_F(OwnerTables, NamedFileMissingIsNotReplacedByTheDefault) {
  // Usable files under the default names, so that a fallback to them would show up as a filled
  // table.
  write("passwd", "root:x:0:0:::\n");
  write("group", "wheel:x:0:\n");
  scoped_env p{"KXPASSWD", (dir + "/missing").c_str()};
  scoped_env g{"KXGROUP", (dir + "/missing").c_str()};
  EXPECT_EQ(open_passwd(), ENOENT);
  EXPECT_EQ(open_group(), ENOENT);
  load_owner_tables();
  EXPECT_EQ(user_count, 0);
  EXPECT_EQ(group_count, 0);
}

TEST_F(OwnerTables, OverlongFileNameIsRefused) {
  // Longer than the 255 bytes that common Linux file systems allow for one name. The check accepts
  // any nonzero status.
  const std::string name = dir + "/" + std::string(300, 'p');
  scoped_env p{"KXPASSWD", name.c_str()};
  EXPECT_NE(open_passwd(), 0);
  load_owner_tables();
  EXPECT_EQ(user_count, 0);
}

TEST_F(OwnerTables, DefaultNamesAreFoundInTheCurrentDirectory) {
  write("passwd", "here:x:3:0:::\n");
  write("group", "there:x:4:\n");
  load_owner_tables();
  EXPECT_STREQ(user_name(3), "here");
  EXPECT_STREQ(group_name(4), "there");
}

// Along PATH only table files count: a directory or a program of that name is passed over.
TEST_F(OwnerTables, PathSearchSkipsDirectoriesAndPrograms) {
  // a holds directories, b files with an execute bit, c a user table alone, and d both tables. The
  // user file must come from c and the group file from d, so the two searches are independent and
  // the first match wins: "later" in d is not reached.
  const std::string a = fx_temp_dir(), b = fx_temp_dir(), c = fx_temp_dir(), d = fx_temp_dir();
  std::filesystem::create_directory(a + "/passwd");
  std::filesystem::create_directory(a + "/group");
  fx_write_text(b + "/passwd", "program:x:1:0:::\n");
  fx_write_text(b + "/group", "program:x:1:\n");
  // One file is executable for its owner, the other for others alone; a single execute bit
  // anywhere is enough to make it a program.
  chmod((b + "/passwd").c_str(), 0744);
  chmod((b + "/group").c_str(), 0640 | S_IXOTH);
  fx_write_text(c + "/passwd", "table:x:1:0:::\n");
  fx_write_text(d + "/group", "table:x:1:\n");
  fx_write_text(d + "/passwd", "later:x:1:0:::\n");
  // The empty part between the two colons and the slash after c are there on purpose: neither may
  // upset the search.
  scoped_env p{"PATH", (a + "::" + b + ":" + c + "/:" + d).c_str()};
  load_owner_tables();
  EXPECT_STREQ(user_name(1), "table");
  EXPECT_STREQ(group_name(1), "table");
}

TEST_F(OwnerTables, CurrentDirectoryComesBeforePath) {
  const std::string other = fx_temp_dir();
  fx_write_text(other + "/passwd", "path:x:1:0:::\n");
  write("passwd", "cwd:x:1:0:::\n");
  scoped_env p{"PATH", other.c_str()};
  load_owner_tables();
  EXPECT_STREQ(user_name(1), "cwd");
}

TEST_F(OwnerTables, OpeningAgainRewinds) {
  setenv("KXPASSWD", write("p", "one:x:1:0:::\ntwo:x:2:0:::\n").c_str(), 1);
  ASSERT_EQ(open_passwd(), 0);
  ASSERT_NE(next_passwd(), nullptr);
  const passwd_entry* e = next_passwd();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "two");
  // Opened again without a close in between: reading has to restart at the first line, not go on
  // after "two".
  ASSERT_EQ(open_passwd(), 0);
  e = next_passwd();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "one");
  EXPECT_EQ(e->pw_uid, 1);
  close_passwd();
  EXPECT_EQ(next_passwd(), nullptr);
}

TEST_F(OwnerTables, UserEntryKeepsItsOtherFields) {
  setenv("KXPASSWD", write("p", "ast:pw:8:3:Andy Tanenbaum:/usr/ast:/bin/sh\n").c_str(), 1);
  ASSERT_EQ(open_passwd(), 0);
  const passwd_entry* e = next_passwd();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "ast");
  EXPECT_EQ(e->pw_uid, 8);
  EXPECT_EQ(e->pw_gid, 3);
  EXPECT_STREQ(e->home, "/usr/ast");
  EXPECT_STREQ(e->shell, "/bin/sh");
  // The file has a single line, so the next read meets its end.
  EXPECT_EQ(next_passwd(), nullptr);
}

// ------------------------------------------------------------- sort_ptrs and find_id

struct keyed {
  int key;
  int tag;
};
// The second comparison yields 1 or 0, so the result is -1, 0 or 1.
int16_t by_key(const keyed* a, const keyed* b) { return static_cast<int16_t>(a->key < b->key ? -1 : a->key > b->key); }

// The exchange sort written out as the textbook has it, recursion on both parts.
void reference_sort(keyed** v, int left, int right) {
  if (left >= right) return;
  // The middle element becomes the pivot and waits at left during the pass. This exchange also
  // decides where equal keys end up, so it is part of the order being compared.
  std::swap(v[left], v[(left + right) / 2]);
  int last = left;
  for (int i = left + 1; i <= right; ++i) {
    // Entries from left + 1 to last are below the pivot, those after last up to i are not. The
    // strict test leaves equal keys on the right, so a run of them takes quadratic time, bearable
    // for the fewer than 400 entries used here.
    if (by_key(v[i], v[left]) < 0) std::swap(v[++last], v[i]);
  }
  // Puts the pivot between the two parts, where it is final and can be left out of both
  // recursions.
  std::swap(v[left], v[last]);
  reference_sort(v, left, last - 1);
  reference_sort(v, last + 1, right);
}

std::vector<int> tags(keyed* const* v, int n) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back(v[i]->tag);
  return t;
}

TEST(SortPtrs, EdgesChangeNothing) {
  // The keys are out of order, so a sort that wrongly took in both elements would swap them. The
  // ranges hold one element or none.
  keyed a{5, 0}, b{1, 1};
  keyed* v[] = {&a, &b};
  sort_ptrs(v, 0, 0, by_key);
  sort_ptrs(v, 1, 0, by_key);
  sort_ptrs(v, 0, -1, by_key);
  EXPECT_EQ(tags(v, 2), (std::vector<int>{0, 1}));
}

TEST(SortPtrs, DescendingBecomesAscending) {
  std::vector<keyed> items;
  for (int i = 0; i < 10; ++i) items.push_back({10 - i, i});
  std::vector<keyed*> v;
  for (auto& k : items) v.push_back(&k);
  sort_ptrs(v.data(), 0, 9, by_key);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i]->key, i + 1);
}

// Equal keys come out in the order that the exchange sort gives them, exactly.
TEST(SortPtrs, EqualKeysComeOutAsTheExchangeSortPutsThem) {
  unsigned seed = 12345;
  // The low bits of such a generator repeat after a short period, so the upper 16 are used.
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 200; ++round) {
    const int n = static_cast<int>(next() % (round < 150 ? 40 : 400));
    // One to six distinct keys, so ties are frequent, and with a range of 1 all keys are equal.
    const int range = 1 + static_cast<int>(next() % 6);
    std::vector<keyed> items;
    for (int i = 0; i < n; ++i) items.push_back({static_cast<int>(next() % range), i});
    std::vector<keyed*> mine, theirs;
    for (auto& k : items) mine.push_back(&k);
    // Copies the pointers, so both sorts start from the same order of the same records.
    theirs = mine;
    sort_ptrs(mine.data(), 0, n - 1, by_key);
    reference_sort(theirs.data(), 0, n - 1);
    ASSERT_EQ(tags(mine.data(), n), tags(theirs.data(), n)) << "round " << round;
  }
}

int compare_calls = 0;
int16_t counted(const keyed* a, const keyed* b) {
  ++compare_calls;
  return by_key(a, b);
}

// A directory of a damaged image may repeat one name thousands of times: the sort must not
// take quadratic time over a run of equal keys.
TEST(SortPtrs, RunsOfEqualKeysTakeLinearComparisons) {
  for (int distinct : {1, 3}) {
    const int n = 20000;
    std::vector<keyed> items;
    for (int i = 0; i < n; ++i) items.push_back({i % distinct, i});
    std::vector<keyed*> mine;
    for (auto& k : items) mine.push_back(&k);
    compare_calls = 0;
    sort_ptrs(mine.data(), 0, n - 1, counted);
    // The limit is 800,000 comparisons, against some 200 million for comparing all pairs of 20,000
    // equal keys.
    EXPECT_LT(compare_calls, 40 * n) << distinct << " distinct keys";
    for (int i = 1; i < n; ++i) ASSERT_LE(mine[i - 1]->key, mine[i]->key);
  }
}

TEST(FindId, EmptyArrayIsNotSearched) {
  keyed key{1, 0};
  compare_calls = 0;
  // The type is spelled out because nullptr gives the compiler nothing to deduce it from.
  EXPECT_EQ(find_id<keyed>(&key, nullptr, 0, counted), nullptr);
  EXPECT_EQ(compare_calls, 0);
}

TEST(FindId, FindsEveryElementAndNothingBetween) {
  std::vector<keyed> items;
  for (int i = 0; i < 9; ++i) items.push_back({2 * i, i});
  std::vector<keyed*> v;
  for (auto& k : items) v.push_back(&k);
  for (int n = 1; n <= 9; ++n) {
    // The array holds the even keys from 0 to 2n - 2. For n = 3 these are 0, 2 and 4, so -1, 1, 3,
    // 5 and 6 must be missed: below, between and above the elements.
    for (int k = -1; k <= 2 * n; ++k) {
      keyed key{k, -1};
      keyed* found = find_id(&key, v.data(), n, by_key);
      if (k >= 0 && k % 2 == 0 && k < 2 * n) {
        ASSERT_NE(found, nullptr) << n << " " << k;
        EXPECT_EQ(found->tag, k / 2);
      } else {
        EXPECT_EQ(found, nullptr) << n << " " << k;
      }
    }
  }
}

TEST(CmpId, ComparesUnsignedNumbers) {
  id_name low, high;
  low.number = 1;
  // As a signed 16-bit number 65535 would be -1 and sort below 1.
  high.number = 65535;
  EXPECT_EQ(cmp_id(&low, &high), -1);
  EXPECT_EQ(cmp_id(&high, &low), 1);
  EXPECT_EQ(cmp_id(&high, &high), 0);
}

}  // namespace
