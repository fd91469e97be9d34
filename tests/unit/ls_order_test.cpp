#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/ls/order.h"

namespace {

struct reverse_scope {
  explicit reverse_scope(int16_t r) { ls_reverse = r; }
  ~reverse_scope() { ls_reverse = 1; }
};

ls_entry named(const char* name, int32_t size = 0, int32_t atime = 0, int32_t mtime = 0, int32_t ctime = 0) {
  ls_entry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.size = size;
  e.atime = atime;
  e.mtime = mtime;
  e.ctime = ctime;
  return e;
}

TEST(Compare, EachKeyBothWays) {
  const ls_entry a = named("A", -5, 10, 300, 7);
  const ls_entry b = named("a", 20, 10, 200, 9);
  const struct {
    ls_compare compare;
    int16_t a_b;
  } cases[] = {
      {cmp_name, 'A' - 'a'}, {cmp_size, -1}, {cmp_atime, 0}, {cmp_mtime, 1}, {cmp_ctime, -1},
  };
  for (int16_t r : {int16_t{1}, int16_t{-1}}) {
    reverse_scope scope(r);
    for (const auto& c : cases) {
      EXPECT_EQ(c.compare(&a, &b), c.a_b * r);
      EXPECT_EQ(c.compare(&b, &a), -c.a_b * r);
      EXPECT_EQ(c.compare(&a, &a), 0);
    }
  }
}

TEST(Compare, NamesAsUnsignedBytes) {
  const struct {
    const char* a;
    const char* b;
    int diff;
  } cases[] = {
      {".", "..", -'.'},
      {"..", "0", '.' - '0'},
      {"abc", "abd", 'c' - 'd'},
      {"\xe9t\xe9", "z", 0xe9 - 'z'},
      {"same", "same", 0},
      {"Zeta", "alpha", 'Z' - 'a'},
      {"fourteen_chars", "fourteen_charz", 's' - 'z'},
  };
  for (const auto& c : cases) {
    const ls_entry a = named(c.a), b = named(c.b);
    EXPECT_EQ(cmp_name(&a, &b), c.diff) << c.a << " " << c.b;
  }
}

TEST(Compare, SizesAndTimesAreSigned) {
  const ls_entry neg = named("n", -1, -1, -1, -1), pos = named("p", 1, 1, 1, 1);
  for (ls_compare c : {cmp_size, cmp_atime, cmp_mtime, cmp_ctime}) EXPECT_EQ(c(&neg, &pos), -1);
}

TEST(SortListing, OrderChosenByTheFlags) {
  const struct {
    uint16_t flags;
    ls_compare expected;
  } cases[] = {
      {0, cmp_name},
      {LS_LONG | LS_ALL, cmp_name},
      {LS_KEY_ATIME | LS_SHOW_ATIME, cmp_name},
      {LS_KEY_CTIME, cmp_name},
      {LS_BY_SIZE, cmp_size},
      {LS_BY_SIZE | LS_BY_TIME | LS_KEY_MTIME, cmp_size},
      {LS_UNSORTED, nullptr},
      {LS_UNSORTED | LS_BY_SIZE | LS_BY_TIME, nullptr},
      {LS_BY_TIME | LS_KEY_MTIME, cmp_mtime},
      {LS_BY_TIME, cmp_mtime},
      {LS_BY_TIME | LS_KEY_ATIME, cmp_atime},
      {LS_BY_TIME | LS_KEY_CTIME, cmp_ctime},
      {LS_BY_TIME | LS_KEY_ATIME | LS_KEY_CTIME, cmp_atime},
      {LS_BY_TIME | LS_KEY_MTIME | LS_KEY_CTIME, cmp_ctime},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_order(c.flags), c.expected) << std::hex << c.flags;
}

std::string order_of(std::vector<ls_entry>& items, uint16_t flags) {
  std::vector<ls_entry*> v;
  for (auto& e : items) v.push_back(&e);
  sort_listing(v.data(), static_cast<int>(v.size()), flags);
  std::string names;
  for (const ls_entry* e : v) names += std::string(e->name) + " ";
  return names;
}

TEST(SortListing, SortsInPlace) {
  std::vector<ls_entry> items = {named("b", 10, 3, 1, 2), named(".", 0, 1, 3, 2), named("C", 5, 2, 2, 1),
                                 named("..", 64, 4, 4, 4)};
  EXPECT_EQ(order_of(items, 0), ". .. C b ");
  EXPECT_EQ(order_of(items, LS_BY_SIZE), ". C b .. ");
  EXPECT_EQ(order_of(items, LS_BY_TIME), "b C . .. ");
  EXPECT_EQ(order_of(items, LS_BY_TIME | LS_KEY_ATIME), ". C b .. ");
  EXPECT_EQ(order_of(items, LS_UNSORTED), "b . C .. ");
  reverse_scope scope(-1);
  EXPECT_EQ(order_of(items, 0), "b C .. . ");
  EXPECT_EQ(order_of(items, LS_BY_SIZE), ".. b C . ");
  EXPECT_EQ(order_of(items, LS_UNSORTED), "b . C .. ");
}

TEST(SortListing, EmptyAndSingle) {
  std::vector<ls_entry> none;
  EXPECT_EQ(order_of(none, 0), "");
  std::vector<ls_entry> one = {named("x")};
  EXPECT_EQ(order_of(one, LS_BY_SIZE), "x ");
}

}  // namespace
