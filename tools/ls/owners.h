// Owner and group names of kxls, read from a user table file and a group table file in the
// colon-separated layout of the Unix user and group databases; and the quick sort and binary
// search on arrays of record pointers that the listing also uses.
#pragma once
#include <cstdint>
#include <memory>

struct passwd_entry {
  char name[20];
  uint16_t pw_uid;
  uint16_t pw_gid;
  char home[256];
  char shell[256];
};

struct group_entry {
  char name[20];
  uint16_t gr_gid;
};

struct id_name {
  std::unique_ptr<char[]> name;
  uint16_t number = 0;
};

constexpr int user_capacity = 128;
constexpr int group_capacity = 64;

// Statuses of the opens when no table file is named or found.
constexpr uint16_t NO_PASSWD_FILE = 30001;
constexpr uint16_t NO_GROUP_FILE = 30002;

// Sorted by number once load_owner_tables is done.
extern id_name* user_table[user_capacity];
extern uint16_t user_count;
extern id_name* group_table[group_capacity];
extern uint16_t group_count;

uint16_t open_passwd();
const passwd_entry* next_passwd();
void close_passwd();
uint16_t open_group();
const group_entry* next_group();
void close_group();

// Empties both tables and fills them again from the files.
void load_owner_tables();

int16_t cmp_id(const id_name* a, const id_name* b);

// The name of a user or group number, or null when the table has none.
const char* user_name(uint16_t uid);
const char* group_name(uint16_t gid);

template <class T>
void swap_ptrs(T** v, int i, int j) {
  T* t = v[i];
  v[i] = v[j];
  v[j] = t;
}

// The exchange sort with the middle element as pivot; not stable, so the order of equal
// elements is what this algorithm makes of them. The two parts are independent, so the
// larger one is done by the loop: the depth stays logarithmic even when all keys are equal.
// It makes at most `budget` comparisons of its own, counted down: false when they ran out
// before the array was in order (it then holds the elements in some order).
template <class T>
bool sort_ptrs_within(T** v, int left, int right, int16_t (*compare)(const T*, const T*), uint64_t& budget) {
  while (left < right) {
    // On a run of equal elements every step only swaps the first with the middle one and
    // goes on with the rest. Doing exactly that at once keeps the order and spares the
    // quadratic time that a damaged directory repeating one name could cost. This look
    // ahead is not counted: it costs no more than the partition that follows it, or ends
    // the range.
    int same = left + 1;
    while (same <= right && compare(v[same], v[left]) == 0) ++same;
    if (same > right) {
      for (int i = left; i < right; ++i) swap_ptrs(v, i, (i + right) / 2);
      return true;
    }
    swap_ptrs(v, left, (left + right) / 2);
    int last = left;
    for (int i = left + 1; i <= right; ++i) {
      if (budget == 0) return false;
      --budget;
      if (compare(v[i], v[left]) < 0) swap_ptrs(v, ++last, i);
    }
    swap_ptrs(v, left, last);
    if (last - left < right - last) {
      if (!sort_ptrs_within(v, left, last - 1, compare, budget)) return false;
      left = last + 1;
    } else {
      if (!sort_ptrs_within(v, last + 1, right, compare, budget)) return false;
      right = last - 1;
    }
  }
  return true;
}

template <class T>
void sort_ptrs(T** v, int left, int right, int16_t (*compare)(const T*, const T*)) {
  uint64_t unbounded = UINT64_MAX;
  sort_ptrs_within(v, left, right, compare, unbounded);
}

template <class T>
T* find_id(const T* key, T* const* v, int count, int16_t (*compare)(const T*, const T*)) {
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int16_t r = compare(key, v[mid]);
    if (r < 0) {
      hi = mid - 1;
    } else if (r > 0) {
      lo = mid + 1;
    } else {
      return v[mid];
    }
  }
  return nullptr;
}
