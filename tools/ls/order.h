// The orders of a listing: by name, size or one of the three times, or none; -r reverses.
#pragma once
#include <cstdint>

#include "tools/ls/format.h"

// +1, or -1 under -r: every comparison's result is multiplied by it.
extern int16_t ls_reverse;

int16_t cmp_name(const ls_entry* a, const ls_entry* b);
int16_t cmp_size(const ls_entry* a, const ls_entry* b);
int16_t cmp_atime(const ls_entry* a, const ls_entry* b);
int16_t cmp_mtime(const ls_entry* a, const ls_entry* b);
int16_t cmp_ctime(const ls_entry* a, const ls_entry* b);

using ls_compare = int16_t (*)(const ls_entry*, const ls_entry*);
// The comparison that the flags choose, or null for the directory's own order.
ls_compare listing_order(uint16_t flags);
void sort_listing(ls_entry** entries, int count, uint16_t flags);
