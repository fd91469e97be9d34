// Directory orders against which kxls's exchange sort (the middle element as pivot) takes
// time quadratic in the number of names: at every step the middle element is the smallest of
// those left, so each partition splits off that element alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The rank in sorted order of the entry at each place of such an order of n entries.
std::vector<uint32_t> hostile_ranks(size_t n);
// n distinct names of at most 14 characters in such an order. With `dots` the two smallest
// are "." and "..", wherever the order puts them.
std::vector<std::string> hostile_names(size_t n, bool dots = false);
// The name of rank `rank` among them.
std::string hostile_name(uint32_t rank, bool dots = false);
