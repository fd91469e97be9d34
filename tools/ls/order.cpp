#include "tools/ls/order.h"

#include "tools/ls/owners.h"

int16_t ls_reverse = 1;

namespace {
int16_t compare_values(int32_t a, int32_t b) {
  const int16_t r = a < b ? -1 : (a > b ? 1 : 0);
  return static_cast<int16_t>(r * ls_reverse);
}
}  // namespace

int16_t cmp_name(const ls_entry* a, const ls_entry* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a->name);
  const auto* q = reinterpret_cast<const unsigned char*>(b->name);
  while (*p && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<int16_t>((*p - *q) * ls_reverse);
}

int16_t cmp_size(const ls_entry* a, const ls_entry* b) { return compare_values(a->size, b->size); }
int16_t cmp_atime(const ls_entry* a, const ls_entry* b) { return compare_values(a->atime, b->atime); }
int16_t cmp_mtime(const ls_entry* a, const ls_entry* b) { return compare_values(a->mtime, b->mtime); }
int16_t cmp_ctime(const ls_entry* a, const ls_entry* b) { return compare_values(a->ctime, b->ctime); }

ls_compare listing_order(uint16_t flags) {
  if (flags & LS_UNSORTED) return nullptr;
  if (flags & LS_BY_SIZE) return cmp_size;
  if (!(flags & LS_BY_TIME)) return cmp_name;
  if (flags & LS_KEY_ATIME) return cmp_atime;
  if (flags & LS_KEY_CTIME) return cmp_ctime;
  return cmp_mtime;
}

void sort_listing(ls_entry** entries, int count, uint16_t flags) {
  if (const ls_compare compare = listing_order(flags)) sort_ptrs(entries, 0, count - 1, compare);
}
