// The orders of a listing: by name, size or one of the three times, or none; -r reverses.
#pragma once
#include <cstdint>

#include "tools/ls/format.h"

int16_t cmp_name(const ls_entry* a, const ls_entry* b);
int16_t cmp_size(const ls_entry* a, const ls_entry* b);
int16_t cmp_atime(const ls_entry* a, const ls_entry* b);
int16_t cmp_mtime(const ls_entry* a, const ls_entry* b);
int16_t cmp_ctime(const ls_entry* a, const ls_entry* b);

using ls_compare = int16_t (*)(const ls_entry*, const ls_entry*);
// The comparison `compare` turned round, for -r: each of the five above has its own.
ls_compare reversed_order(ls_compare compare);
// The comparison that the options choose (turned round under -r), or null for the
// directory's own order.
ls_compare listing_order(const ls_options& opt);
void sort_listing(ls_entry** entries, int count, const ls_options& opt);

// The listing's sort: the exchange sort, which gives the order listings have always had, as
// long as it needs no more than `budget` comparisons; past that, on an order made against it,
// a merge sort on the same key from the directory's order, which keeps equal entries in that
// order. sort_listing gives it listing_sort_budget(count), so that a listing takes
// O(count log count) comparisons whatever the order.
void sort_entries(ls_entry** entries, int count, ls_compare compare, uint64_t budget);
uint64_t listing_sort_budget(int count);
