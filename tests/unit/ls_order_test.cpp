/*
 * Checks how directory entries are put in order: the comparisons by key, the choice among them by
 * flags, and the sort that applies the choice to an array of pointers. The records themselves stay
 * put, so their addresses stand for the directory's order and show how ties came out. The later
 * tests wrap comparisons in counters that share one global total, which has to be zeroed before a
 * measured run. They set the plain exchange sort beside the budgeted one, which must give the same
 * order while the budget lasts and a stable order after that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/hostile_order.h"
#include "tools/ls/order.h"
#include "tools/ls/owners.h"

namespace {

ls_entry named(const char* name, int32_t size = 0, uint32_t atime = 0, uint32_t mtime = 0, uint32_t ctime = 0) {
  ls_entry e{};
  // snprintf cuts a name that does not fit and still ends it with a NUL, so a long name cannot run
  // into the fields after it.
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
  // r is the sign of the direction. For "A" and "a" the name comparison gives 65 - 97 = -32, and
  // the reversed one must give 32: the whole difference is negated, not just brought to -1 or 1.
  for (int16_t r : {int16_t{1}, int16_t{-1}}) {
    for (const auto& c : cases) {
      const ls_compare compare = r == 1 ? c.compare : reversed_order(c.compare);
      ASSERT_NE(compare, nullptr);
      EXPECT_EQ(compare(&a, &b), c.a_b * r);
      EXPECT_EQ(compare(&b, &a), -c.a_b * r);
      EXPECT_EQ(compare(&a, &a), 0);
    }
  }
}

// The result is the difference of the first bytes that differ, the closing NUL counting as 0: "."
// against ".." gives 0 - 46 = -46. Byte 0xe9 is 233 and gives 233 - 122 = 111 against "z"; read as
// a signed char it would be -23 and sort before it.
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

// Sizes are signed; times unsigned, as the Linux driver writes them (2^31 is 2038, 2^32 - 1 is 2106).
TEST(Compare, SizesSignedTimesUnsigned) {
  const ls_entry neg = named("n", -1), pos = named("p", 1);
  EXPECT_EQ(cmp_size(&neg, &pos), -1);
  const uint32_t times[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // Neighbouring times are compared. The pair 0x7FFFFFFF and 0x80000000 tells the two readings
  // apart: as signed numbers the second would be the lowest of all and the order would flip.
  for (size_t i = 0; i + 1 < sizeof times / sizeof times[0]; ++i) {
    const ls_entry older = named("o", 0, times[i], times[i], times[i]);
    const ls_entry newer = named("n", 0, times[i + 1], times[i + 1], times[i + 1]);
    for (ls_compare c : {cmp_atime, cmp_mtime, cmp_ctime}) {
      EXPECT_EQ(c(&older, &newer), -1) << times[i];
      EXPECT_EQ(c(&newer, &older), 1) << times[i];
    }
  }
}

// The cases fix the precedence: unsorted beats by_size, which beats by_time. A key flag counts
// only together with by_time, and there key_atime beats key_ctime, with mtime as the choice when
// neither is set.
TEST(SortListing, OrderChosenByTheFlags) {
  const struct {
    ls_options opt;
    ls_compare expected;
  } cases[] = {
      {ls_options{}, cmp_name},
      {ls_options{.long_format = true, .all = true}, cmp_name},
      {ls_options{.show_atime = true, .key_atime = true}, cmp_name},
      {ls_options{.key_ctime = true}, cmp_name},
      {ls_options{.by_size = true}, cmp_size},
      {ls_options{.by_size = true, .by_time = true, .key_mtime = true}, cmp_size},
      {ls_options{.unsorted = true}, nullptr},
      {ls_options{.by_size = true, .by_time = true, .unsorted = true}, nullptr},
      {ls_options{.by_time = true, .key_mtime = true}, cmp_mtime},
      {ls_options{.by_time = true}, cmp_mtime},
      {ls_options{.by_time = true, .key_atime = true}, cmp_atime},
      {ls_options{.by_time = true, .key_ctime = true}, cmp_ctime},
      {ls_options{.by_time = true, .key_atime = true, .key_ctime = true}, cmp_atime},
      {ls_options{.by_time = true, .key_ctime = true, .key_mtime = true}, cmp_ctime},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(listing_order(cases[i].opt), cases[i].expected) << i;
  // These checks compare function pointers, so reversed_order has to return the same pointer
  // whenever it is given the same comparison.
  EXPECT_EQ(listing_order(ls_options{.reverse = true}), reversed_order(cmp_name));
  EXPECT_EQ(listing_order(ls_options{.by_time = true, .reverse = true}), reversed_order(cmp_mtime));
  EXPECT_EQ(listing_order(ls_options{.unsorted = true, .reverse = true}), nullptr);
}

// Sorts pointers to the items and joins the names, each followed by a space. The items do not
// move, so repeated calls on one vector all start from its original order.
std::string order_of(std::vector<ls_entry>& items, const ls_options& opt) {
  std::vector<ls_entry*> v;
  for (auto& e : items) v.push_back(&e);
  sort_listing(v.data(), static_cast<int>(v.size()), opt);
  std::string names;
  for (const ls_entry* e : v) names += std::string(e->name) + " ";
  return names;
}

TEST(SortListing, SortsInPlace) {
  std::vector<ls_entry> items = {named("b", 10, 3, 1, 2), named(".", 0, 1, 3, 2), named("C", 5, 2, 2, 1),
                                 named("..", 64, 4, 4, 4)};
  EXPECT_EQ(order_of(items, ls_options{}), ". .. C b ");
  EXPECT_EQ(order_of(items, ls_options{.by_size = true}), ". C b .. ");
  EXPECT_EQ(order_of(items, ls_options{.by_time = true}), "b C . .. ");
  EXPECT_EQ(order_of(items, ls_options{.by_time = true, .key_atime = true}), ". C b .. ");
  EXPECT_EQ(order_of(items, ls_options{.unsorted = true}), "b . C .. ");
  EXPECT_EQ(order_of(items, ls_options{.reverse = true}), "b C .. . ");
  EXPECT_EQ(order_of(items, ls_options{.by_size = true, .reverse = true}), ".. b C . ");
  EXPECT_EQ(order_of(items, ls_options{.unsorted = true, .reverse = true}), "b . C .. ");
}

TEST(SortListing, EmptyAndSingle) {
  // The data pointer of an empty vector may be null, so the sort must not touch it when the count
  // is 0.
  std::vector<ls_entry> none;
  EXPECT_EQ(order_of(none, ls_options{}), "");
  std::vector<ls_entry> one = {named("x")};
  EXPECT_EQ(order_of(one, ls_options{.by_size = true}), "x ");
}

}  // namespace

// ---------------------------------------------------------------- the sort's bound

namespace bound {

// A global, because ls_compare is a plain function pointer and cannot carry a counter of its own.
uint64_t comparisons = 0;
int16_t counted_name(const ls_entry* a, const ls_entry* b) {
  ++comparisons;
  return cmp_name(a, b);
}
int16_t counted_size(const ls_entry* a, const ls_entry* b) {
  ++comparisons;
  return cmp_size(a, b);
}

// Records in directory order with the pointers to be sorted. The pointers are taken after the move
// into records, so they point at this object's own storage; a copied listing would still point
// into the source's records.
struct listing {
  std::vector<ls_entry> records;
  std::vector<ls_entry*> order;
  explicit listing(std::vector<ls_entry> r) : records(std::move(r)) {
    for (ls_entry& e : records) order.push_back(&e);
  }
};

listing hostile(size_t n) {
  std::vector<ls_entry> r;
  for (const std::string& name : hostile_names(n)) r.push_back(named(name.c_str()));
  return listing(std::move(r));
}

// Below 2 the answer is given directly: for n = 0, log2 yields minus infinity and the product
// would be NaN, which fails any comparison with a bound.
double n_log_n(size_t n) { return n < 2 ? 0 : static_cast<double>(n) * std::log2(static_cast<double>(n)); }

}  // namespace bound

// The generator's order is what it claims: the exchange sort alone needs a quadratic number
// of comparisons on it.
TEST(SortBound, TheHostileOrderIsQuadraticForTheExchangeSort) {
  constexpr size_t n = 2048;
  bound::listing l = bound::hostile(n);
  bound::comparisons = 0;
  sort_ptrs(l.order.data(), 0, static_cast<int>(n) - 1, bound::counted_name);
  // For 2048 entries the floor is 2,095,104 comparisons, just short of the 2,096,128 pairs there
  // are.
  EXPECT_GE(bound::comparisons, n * n / 2 - n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(l.order[i]->name, hostile_name(static_cast<uint32_t>(i)));
}

TEST(SortBound, AHostileOrderIsSortedInNLogNComparisons) {
  for (size_t n : {size_t{1} << 12, size_t{1} << 15}) {
    bound::listing l = bound::hostile(n);
    bound::comparisons = 0;
    sort_entries(l.order.data(), static_cast<int>(n), bound::counted_name, listing_sort_budget(static_cast<int>(n)));
    // For 4096 entries the limit is 8 * 4096 * 12 = 393,216, while comparing all pairs would take
    // over 8 million.
    EXPECT_LE(static_cast<double>(bound::comparisons), 8 * bound::n_log_n(n)) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(l.order[i]->name, hostile_name(static_cast<uint32_t>(i))) << n;
  }
}

// Wherever the exchange sort stays within the budget, the order is exactly the one it gives,
// equal keys included; past it (many equal keys can take it there), the order is by the key
// with equal entries in the directory's order. No order of distinct names that was not made
// against the exchange sort comes near the budget.
TEST(SortBound, TheExchangeSortsOrderWhereverItStaysWithinTheBudget) {
  // A fixed seed gives the same lists on each run, so a failing case can be repeated.
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  int past_budget = 0;
  for (size_t n : {0, 1, 2, 3, 10, 45, 100, 1000, 20000}) {
    for (int kind = 0; kind < 5; ++kind) {
      std::vector<ls_entry> r;
      for (size_t i = 0; i < n; ++i) {
        char name[15];
        // Kind 0 has scattered values, 1 ascending, 2 descending, and 3 and 4 the constant 7. The
        // index in the last four hex digits keeps the names distinct, as n stays below 65536.
        const uint32_t v = kind == 0 ? next() : kind == 1 ? static_cast<uint32_t>(i) : kind == 2 ? static_cast<uint32_t>(n - i) : 7;
        std::snprintf(name, sizeof name, "f%08x%04x", v, static_cast<unsigned>(i % 65536));
        // Sizes: few distinct values, in runs (kinds 1 and 2), all equal (3) or at random (4).
        r.push_back(named(name, kind == 4 ? static_cast<int32_t>(next() % 8) : static_cast<int32_t>(v % 1000)));
      }
      for (ls_compare by : {bound::counted_name, bound::counted_size}) {
        SCOPED_TRACE(std::to_string(n) + " entries, kind " + std::to_string(kind) + (by == bound::counted_name ? " by name" : " by size"));
        // Both listings copy the same records, so a position within the records identifies an
        // entry in either of them.
        bound::listing today(r), bounded(r);
        bound::comparisons = 0;
        // What the sort counts against its budget: its own comparisons, not its look-ahead.
        uint64_t left = UINT64_MAX;
        ASSERT_TRUE(sort_ptrs_within(today.order.data(), 0, static_cast<int>(n) - 1, by, left));
        // The sort counts left down by reference, so the part that is gone is what it spent.
        const uint64_t unbounded = UINT64_MAX - left;
        EXPECT_LE(unbounded, bound::comparisons);
        const uint64_t budget = listing_sort_budget(static_cast<int>(n));
        bound::comparisons = 0;
        sort_entries(bounded.order.data(), static_cast<int>(n), by, budget);
        // Work done before the budget ran out is added to that of the sort that takes over, hence
        // the sum. The 1 leaves room where n log n is 0.
        EXPECT_LE(static_cast<double>(bound::comparisons), static_cast<double>(budget) + 2 * bound::n_log_n(n) + 1);
        // Names are distinct here, so they must stay under half the budget. With n = 0 nothing is
        // spent, yet the strict comparison still asks for a budget of at least 2.
        if (by == bound::counted_name) {
          EXPECT_LT(unbounded, budget / 2);
        }
        if (unbounded <= budget) {
          for (size_t i = 0; i < n; ++i) {
            // Positions are compared rather than keys, so two equal entries that changed places
            // are noticed.
            ASSERT_EQ(bounded.order[i] - bounded.records.data(), today.order[i] - today.records.data()) << i;
          }
        } else {
          ++past_budget;
          for (size_t i = 1; i < n; ++i) {
            const ls_entry* a = bounded.order[i - 1];
            const ls_entry* b = bounded.order[i];
            ASSERT_LE(by(a, b), 0) << i;
            if (by(a, b) == 0) {
              ASSERT_LT(a, b) << i;
            }
          }
        }
      }
    }
  }
  // Without this the branch for an exceeded budget could go unvisited and the test would still
  // pass.
  EXPECT_GT(past_budget, 0) << "no case went past the budget";
}

// A listing of equal times but the first, as a news spool holds ("." newer than the articles
// and ".."): the look-ahead over runs of equal entries takes it past the budget, the sort's
// own comparisons do not, so the order is the exchange sort's.
TEST(SortBound, TheLookAheadOverEqualEntriesIsNotCounted) {
  std::vector<ls_entry> r;
  for (int i = 0; i < 122; ++i) r.push_back(named(("art" + std::to_string(i)).c_str(), i == 0 ? 1 : 0));
  bound::listing today(r), bounded(r);
  bound::comparisons = 0;
  sort_ptrs(today.order.data(), 0, 121, bound::counted_size);
  const uint64_t all = bound::comparisons;
  uint64_t left = UINT64_MAX;
  bound::listing again(r);
  ASSERT_TRUE(sort_ptrs_within(again.order.data(), 0, 121, cmp_size, left));
  const uint64_t own = UINT64_MAX - left;
  const uint64_t budget = listing_sort_budget(122);
  // These two checks prove that the data fits the purpose: counting the look-ahead would exceed
  // the budget, leaving it out does not. If either fails, the listing needs changing before the
  // comparison below means anything.
  ASSERT_GT(all, budget) << "the listing does not need the look-ahead's comparisons";
  ASSERT_LE(own, budget);
  sort_entries(bounded.order.data(), 122, cmp_size, budget);
  for (size_t i = 0; i < 122; ++i) EXPECT_STREQ(bounded.order[i]->name, today.order[i]->name) << i;
}

// Past the budget, equal entries keep the directory's order, in both directions.
TEST(SortBound, PastTheBudgetEqualEntriesKeepTheDirectorysOrder) {
  std::vector<ls_entry> r;
  // The sizes repeat as 0, 2, 4, 1, 3, which gives eight entries of each size, spread over the
  // list.
  for (int i = 0; i < 40; ++i) r.push_back(named(("e" + std::to_string(i)).c_str(), (i * 7) % 5));
  for (const ls_compare by : {cmp_size, reversed_order(cmp_size)}) {
    bound::listing l(r);
    // Ordering 40 entries takes at least 39 comparisons, so a budget of 10 is sure to run out.
    sort_entries(l.order.data(), 40, by, 10);
    for (size_t i = 1; i < 40; ++i) {
      const ls_entry* a = l.order[i - 1];
      const ls_entry* b = l.order[i];
      ASSERT_LE(by(a, b), 0);
      // The reversed order is held to the same rule, so it cannot be had by turning the ascending
      // result around, which would turn the ties around too.
      if (a->size == b->size) {
        EXPECT_LT(a, b) << "ties in directory order";
      }
    }
  }
}
