// Targets of the listing tool: the directory walk over an arbitrary image, and the owner
// tables from arbitrary user and group table text.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "lib/fs/fs.h"
#include "tests/support/scoped_env.h"
#include "tools/ls/format.h"
#include "tools/ls/owners.h"
#include "tools/ls/walk.h"

namespace {

std::time_t fixed_clock() { return 946684800; }

// A file in memory holding `text`, named by its /proc path; closed with the scope.
struct memory_file {
  int fd = -1;
  explicit memory_file(const std::string& text) {
    fd = memfd_create("kx-fuzz", 0);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~memory_file() {
    if (fd >= 0) close(fd);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
};

// The loaded tables must be sorted, within their capacity, hold names that fit the
// 20-byte line buffers, and find every number they hold.
template <size_t N>
void check_table(id_name* const (&table)[N], uint16_t count, const char* (*name_of)(uint16_t)) {
  if (count > N) std::abort();
  for (uint16_t i = 0; i < count; ++i) {
    if (!table[i] || std::strlen(table[i]->name.get()) >= sizeof(passwd_entry::name)) std::abort();
    if (i > 0 && table[i - 1]->number > table[i]->number) std::abort();
    const char* found = name_of(table[i]->number);
    if (!found) std::abort();
  }
}

// The sort and the search on an array of numbers taken from the input.
void sort_and_search(const uint8_t* data, size_t size) {
  const size_t n = std::min<size_t>(size / 2, 300);
  std::vector<id_name> items(n);
  std::vector<id_name*> v(n);
  for (size_t i = 0; i < n; ++i) {
    items[i].number = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    v[i] = &items[i];
  }
  sort_ptrs(v.data(), 0, static_cast<int>(n) - 1, cmp_id);
  for (size_t i = 1; i < n; ++i) {
    if (v[i - 1]->number > v[i]->number) std::abort();
  }
  for (size_t i = 0; i < n; ++i) {
    const id_name* f = find_id(&items[i], v.data(), static_cast<int>(n), cmp_id);
    if (!f || f->number != items[i].number) std::abort();
  }
}

}  // namespace

// The first byte separates the user table (up to its next occurrence) from the group table.
int fuzz_owners(const uint8_t* data, size_t size) {
  fuzz_init();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.find(static_cast<char>(data[0]));
  const memory_file users(text.substr(0, cut));
  const memory_file groups(cut == std::string::npos ? std::string() : text.substr(cut + 1));
  if (users.fd < 0 || groups.fd < 0) return 0;
  {
    scoped_env p("KXPASSWD", users.path().c_str());
    scoped_env g("KXGROUP", groups.path().c_str());
    fuzz_run([] { load_owner_tables(); });
    check_table(user_table, user_count, user_name);
    check_table(group_table, group_count, group_name);
    for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{8}, uint16_t{65535}}) {
      (void)user_name(n);
      (void)group_name(n);
    }
  }
  // Neither file found: both tables empty.
  {
    scoped_env p("KXPASSWD", "/nonexistent/kx-fuzz-passwd");
    scoped_env g("KXGROUP", "/nonexistent/kx-fuzz-group");
    fuzz_run([] { load_owner_tables(); });
    if (user_count != 0 || group_count != 0 || user_name(0) || group_name(0)) std::abort();
  }
  sort_and_search(data, size);
  return 0;
}

int fuzz_ls(const uint8_t* data, size_t size) {
  fuzz_init();
  ls_clock = fixed_clock;
  fake_disk_scope fake;
  fake_set_image(0, fuzz_bytes(data, size));
  volume vol;
  quiet_stdout quiet;
  fuzz_run([&] {
    if (open_volume("fd0", "kxls:readdisk", "kxls", vol).failed()) return;
    const ls_options runs[] = {
        ls_options{.long_format = true, .all = true, .recursive = true},
        ls_options{.long_format = true, .inode = true, .recursive = true},
        ls_options{.all = true,
                   .mark = true,
                   .by_time = true,
                   .key_atime = true,
                   .one_per_line = true,
                   .kbytes = true,
                   .recursive = true},
    };
    for (const ls_options& opt : runs) fuzz_run([&] { (void)do_ls("/", opt, vol); });
    fuzz_run([&] { (void)do_ls("/usr/", ls_options{.long_format = true, .all = true, .dir_itself = true}, vol); });
    // Through links: the listed location followed, or shown itself under -d.
    for (const char* path : {"/usr", "/loop1", "/up/usr/etc"}) {
      fuzz_run([&] { (void)do_ls(path, ls_options{.long_format = true, .all = true, .recursive = true}, vol); });
      fuzz_run([&] { (void)do_ls(path, ls_options{.long_format = true, .dir_itself = true}, vol); });
    }
  });
  return 0;
}
