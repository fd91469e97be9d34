/*
 * Picks one comparison from the listing's options and sorts an array of entry pointers with it.
 * sort_listing asks listing_order for the comparison, where null means that the array is left as
 * it is, and passes it with a comparison budget to sort_entries. That tries the exchange sort and
 * falls back on a stable sort when the budget runs out. Pointers move, while the records they
 * point to stay in place.
 */
#include "tools/ls/order.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>
#include <vector>

#include "lib/disk/disk.h"
#include "tools/common/report.h"
#include "tools/ls/owners.h"

namespace {
// A difference cut to 16 bits could lose its sign or vanish: 65536 against 0 would give 0, which
// reads as equal.
template <class T>
int16_t compare_values(T a, T b) {
  return static_cast<int16_t>(a < b ? -1 : (a > b ? 1 : 0));
}

template <ls_compare compare>
int16_t reversed(const ls_entry* a, const ls_entry* b) {
  return static_cast<int16_t>(-compare(a, b));
}
}  // namespace

// Bytes compare as unsigned, so those from 0x80 up come after ASCII. The result lies within -255
// to 255, so it can be negated safely; a prefix sorts first: "ab" against "abc" gives 0 - 99 =
// -99.
int16_t cmp_name(const ls_entry* a, const ls_entry* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a->name);
  const auto* q = reinterpret_cast<const unsigned char*>(b->name);
  while (*p && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<int16_t>(*p - *q);
}

int16_t cmp_size(const ls_entry* a, const ls_entry* b) { return compare_values(a->size, b->size); }
int16_t cmp_atime(const ls_entry* a, const ls_entry* b) { return compare_values(a->atime, b->atime); }
int16_t cmp_mtime(const ls_entry* a, const ls_entry* b) { return compare_values(a->mtime, b->mtime); }
int16_t cmp_ctime(const ls_entry* a, const ls_entry* b) { return compare_values(a->ctime, b->ctime); }

ls_compare reversed_order(ls_compare compare) {
  const std::pair<ls_compare, ls_compare> turned[] = {{cmp_name, reversed<cmp_name>},
                                                      {cmp_size, reversed<cmp_size>},
                                                      {cmp_atime, reversed<cmp_atime>},
                                                      {cmp_mtime, reversed<cmp_mtime>},
                                                      {cmp_ctime, reversed<cmp_ctime>}};
  for (const auto& [forward, backward] : turned) {
    if (compare == forward) return backward;
  }
  return nullptr;
}

namespace {
// Size wins over time, and access time over change time; without by_time the two key flags have no
// effect.
ls_compare forward_order(const ls_options& opt) {
  if (opt.by_size) return cmp_size;
  if (!opt.by_time) return cmp_name;
  if (opt.key_atime) return cmp_atime;
  if (opt.key_ctime) return cmp_ctime;
  return cmp_mtime;
}
}  // namespace

ls_compare listing_order(const ls_options& opt) {
  if (opt.unsorted) return nullptr;
  return opt.reverse ? reversed_order(forward_order(opt)) : forward_order(opt);
}

void sort_listing(ls_entry** entries, int count, const ls_options& opt) {
  if (const ls_compare compare = listing_order(opt)) sort_entries(entries, count, compare, listing_sort_budget(count));
}

// Four times n log n and a floor: the exchange sort averages 1.4 n log n on any order that
// was not made against it, and no directory of up to 45 entries ever reaches the floor.
uint64_t listing_sort_budget(int count) {
  // For 1000 entries bit_width gives 10, so the budget is 4 * 1000 * 12 + 4096 = 52096.
  const uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
  return 4 * n * (std::bit_width(n) + 2) + 4096;
}

void sort_entries(ls_entry** entries, int count, ls_compare compare, uint64_t budget) {
  if (count < 2) return;
  std::vector<ls_entry*> directory_order;
  try {
    directory_order.assign(entries, entries + count);
  } catch (const std::bad_alloc&) {
    exit_on_failure(kx_failure("kxls:do_ls:", KX_NO_MEMORY));
  }
  if (sort_ptrs_within(entries, 0, count - 1, compare, budget)) return;
  // The abandoned sort leaves the pointers partly moved; without this copy, ties would not come
  // out in directory order.
  std::copy(directory_order.begin(), directory_order.end(), entries);
  std::stable_sort(entries, entries + count, [compare](const ls_entry* a, const ls_entry* b) { return compare(a, b) < 0; });
}
