/*
 * Turns the user and group table files into two arrays of number and name, sorted by number, and
 * answers lookups in them by binary search. load_owner_tables drives it: for each file it opens
 * the stream, pulls entries through next_passwd or next_group, copies them into owned elements,
 * sorts the pointers and closes the stream. The streams and the current records are shared by the
 * whole process, so an entry must be used before the next one is read. Lookups find nothing until
 * the tables are loaded.
 */
#include "tools/ls/owners.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/disk/disk.h"
#include "tools/common/report.h"

id_name* user_table[user_capacity];
uint16_t user_count = 0;
id_name* group_table[group_capacity];
uint16_t group_count = 0;

namespace {

#ifdef _WIN32
constexpr char path_separator = ';';
#else
constexpr char path_separator = ':';
#endif

// Counts the terminating null, so a file name may have at most 255 characters.
constexpr size_t name_buffer = 256;

// Null means closed; a stream that is still open is rewound by the next open instead of being
// opened again.
FILE* passwd_stream = nullptr;
FILE* group_stream = nullptr;
// Each call of next_passwd or next_group overwrites its record here, so a pointer returned earlier
// then shows the newer entry.
passwd_entry passwd_line;
group_entry group_line;

// The elements that the tables point to.
std::unique_ptr<id_name> user_store[user_capacity];
std::unique_ptr<id_name> group_store[group_capacity];

// A table file: a regular file without execute permission, so that /usr/bin/passwd, the
// password program found along PATH, is passed over.
bool is_table_file(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

// Tries the name relative to the current directory, then each PATH element in order; empty
// elements and candidates too long for the name buffer are skipped.
bool find_table_file(const char* base, std::string& found) {
  if (is_table_file(base)) {
    found = base;
    return true;
  }
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const char* p = path;
  while (true) {
    const char* end = std::strchr(p, path_separator);
    const std::string dir = end ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
    if (!dir.empty()) {
      std::string candidate = dir;
      if (candidate.back() != '/' && candidate.back() != '\\') candidate += '/';
      candidate += base;
      if (candidate.size() < name_buffer && is_table_file(candidate)) {
        found = candidate;
        return true;
      }
    }
    if (!end) return false;
    p = end + 1;
  }
}

uint16_t open_table(FILE*& stream, const char* variable, const char* base, uint16_t none) {
  if (stream) {
    std::rewind(stream);
    return 0;
  }
  std::string name;
  // A variable that is set decides alone: its value is used without the search and without the
  // is_table_file test.
  if (const char* value = std::getenv(variable)) {
    name = value;
  } else if (!find_table_file(base, name)) {
    return none;
  }
  if (name.size() >= name_buffer) return ENAMETOOLONG;
  char file_name[name_buffer];
  std::memcpy(file_name, name.c_str(), name.size() + 1);
  // Cleared so that a failing fopen that sets no errno is reported as EIO and not as some earlier
  // error.
  errno = 0;
  stream = std::fopen(file_name, "r");
  if (!stream) return static_cast<uint16_t>(errno ? errno : EIO);
  return 0;
}

void close_table(FILE*& stream) {
  if (stream) std::fclose(stream);
  stream = nullptr;
}

// One whole line without its line end, however long; false at end of file or on a read error.
bool read_line(FILE* stream, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(stream)) != EOF && c != '\n') line += static_cast<char>(c);
  // A last line without a line end still counts, but a read error drops the part read so far.
  if (c == EOF && (std::ferror(stream) || line.empty())) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The fields between colons, empty ones included; the last field takes the rest of the line.
std::vector<std::string> split_fields(const std::string& line, size_t max_fields) {
  std::vector<std::string> fields;
  size_t start = 0;
  // One place is kept for the rest of the line: "a:b:c" with a limit of 2 gives "a" and "b:c". The
  // result has at least one field, even for an empty line.
  while (fields.size() + 1 < max_fields) {
    const size_t colon = line.find(':', start);
    if (colon == std::string::npos) break;
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// A decimal number of 0 to 65535, blanks around it allowed.
bool parse_number(const std::vector<std::string>& fields, size_t index, uint16_t& value) {
  if (index >= fields.size()) return false;
  const std::string& f = fields[index];
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  const size_t digits = i;
  unsigned long v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    v = v * 10 + static_cast<unsigned long>(f[i] - '0');
    // Tested after each digit, so v cannot overflow however long the field is: 65535 passes, while
    // 65536 is refused at its last digit. On failure `value` keeps what it held.
    if (v > 0xFFFF) return false;
    ++i;
  }
  if (i == digits) return false;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  if (i != f.size()) return false;
  value = static_cast<uint16_t>(v);
  return true;
}

// A missing field becomes an empty string and a long one is cut to N - 1 characters, 19 for a
// name.
template <size_t N>
void copy_text(char (&out)[N], const std::vector<std::string>& fields, size_t index) {
  std::snprintf(out, N, "%s", index < fields.size() ? fields[index].c_str() : "");
}

// Entries past the table's capacity are not read. The store owns the elements in file order, while
// sorting rearranges the pointers in the table alone.
template <size_t N>
void load_table(std::unique_ptr<id_name> (&store)[N], id_name* (&table)[N], uint16_t& count, uint16_t status,
                const char* (*next)(uint16_t&)) {
  if (status != 0) return;
  size_t i = 0;
  uint16_t number = 0;
  while (i < N) {
    const char* name = next(number);
    if (!name) break;
    auto element = std::make_unique<id_name>();
    // The name is copied because `next` returns a pointer into the shared record, which the
    // following call overwrites.
    const size_t len = std::strlen(name);
    element->name = std::make_unique<char[]>(len + 1);
    std::memcpy(element->name.get(), name, len + 1);
    element->number = number;
    store[i] = std::move(element);
    table[i] = store[i].get();
    ++i;
  }
  // Set after the loop, so the count stays at 0 if an allocation throws halfway. With no entries
  // the sort gets the range 0 to -1 and does nothing.
  count = static_cast<uint16_t>(i);
  sort_ptrs(table, 0, static_cast<int>(i) - 1, cmp_id);
}

const char* next_user_name(uint16_t& number) {
  const passwd_entry* e = next_passwd();
  if (!e) return nullptr;
  number = e->pw_uid;
  return e->name;
}

const char* next_group_name(uint16_t& number) {
  const group_entry* e = next_group();
  if (!e) return nullptr;
  number = e->gr_gid;
  return e->name;
}

// The key needs no name, since cmp_id reads numbers alone. When several entries share a number,
// the one found need not be the first in the file. The returned name lives until the next
// load_owner_tables.
template <size_t N>
const char* lookup(id_name* const (&table)[N], uint16_t count, uint16_t number) {
  id_name key;
  key.number = number;
  const id_name* found = find_id(&key, table, count, cmp_id);
  return found ? found->name.get() : nullptr;
}

}  // namespace

uint16_t open_passwd() { return open_table(passwd_stream, "KXPASSWD", "passwd", NO_PASSWD_FILE); }
uint16_t open_group() { return open_table(group_stream, "KXGROUP", "group", NO_GROUP_FILE); }
void close_passwd() { close_table(passwd_stream); }
void close_group() { close_table(group_stream); }

// Lines without a valid number where the table needs one give no entry and are passed over.
const passwd_entry* next_passwd() {
  if (!passwd_stream) return nullptr;
  std::string line;
  while (read_line(passwd_stream, line)) {
    const std::vector<std::string> f = split_fields(line, 7);
    if (!parse_number(f, 2, passwd_line.pw_uid)) continue;
    // The record is reused, so without this reset a line with a bad group number would show the
    // group of an earlier line.
    if (!parse_number(f, 3, passwd_line.pw_gid)) passwd_line.pw_gid = 0;
    copy_text(passwd_line.name, f, 0);
    copy_text(passwd_line.home, f, 5);
    copy_text(passwd_line.shell, f, 6);
    return &passwd_line;
  }
  return nullptr;
}

const group_entry* next_group() {
  if (!group_stream) return nullptr;
  std::string line;
  while (read_line(group_stream, line)) {
    const std::vector<std::string> f = split_fields(line, 4);
    if (!parse_number(f, 2, group_line.gr_gid)) continue;
    copy_text(group_line.name, f, 0);
    return &group_line;
  }
  return nullptr;
}

void load_owner_tables() {
  // Freeing the elements leaves the old pointers in the tables; the counts set to 0 below keep
  // lookups from following them.
  for (auto& e : user_store) e.reset();
  for (auto& e : group_store) e.reset();
  user_count = 0;
  group_count = 0;
  try {
    // A file that cannot be opened is no error here: its table stays empty and its numbers have no
    // names.
    const uint16_t users = open_passwd();
    load_table(user_store, user_table, user_count, users, next_user_name);
    if (users == 0) close_passwd();
    const uint16_t groups = open_group();
    load_table(group_store, group_table, group_count, groups, next_group_name);
    if (groups == 0) close_group();
  } catch (const std::bad_alloc&) {
    exit_on_failure(kx_failure("kxls:", KX_NO_MEMORY));
  }
}

// Compares instead of subtracting, because 65535 - 0 does not fit int16_t and would turn into -1.
int16_t cmp_id(const id_name* a, const id_name* b) {
  if (a->number < b->number) return -1;
  return a->number > b->number ? 1 : 0;
}

const char* user_name(uint16_t uid) { return lookup(user_table, user_count, uid); }
const char* group_name(uint16_t gid) { return lookup(group_table, group_count, gid); }
