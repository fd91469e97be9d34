#include "tests/support/hostile_order.h"

#include <cstdio>
#include <numeric>
#include <utility>

std::vector<uint32_t> hostile_ranks(size_t n) {
  // The sort swaps the middle element of [first, n) to `first` and, that element being the
  // smallest, partitions nothing off but it; the places the elements pass through are played
  // out here, and each middle one is given the next rank.
  std::vector<uint32_t> at(n);  // at[p]: the entry now at place p
  std::iota(at.begin(), at.end(), 0u);
  std::vector<uint32_t> rank(n);
  for (size_t first = 0; first < n; ++first) {
    const size_t middle = (first + n - 1) / 2;
    rank[at[middle]] = static_cast<uint32_t>(first);
    std::swap(at[first], at[middle]);
  }
  return rank;
}

std::string hostile_name(uint32_t rank, bool dots) {
  if (dots && rank < 2) return rank == 0 ? "." : "..";
  char name[16];
  std::snprintf(name, sizeof name, "n%09u", rank);
  return name;
}

std::vector<std::string> hostile_names(size_t n, bool dots) {
  std::vector<std::string> names;
  names.reserve(n);
  for (uint32_t r : hostile_ranks(n)) names.push_back(hostile_name(r, dots));
  return names;
}
