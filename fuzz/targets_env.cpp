// Target of the parent environment writer over an arbitrary memory image. The input is a
// header of 16 bytes and the shell's memory:
//   0-1 segment of the memory, 2-3 this program's PSP, 4-5 the parent it records,
//   6-7 DOS version (major, minor), 8 bit 0: a 4DOS shell answers, 9-10 the PSP it answers
//   with, 11 the variable's name (one of `names`), 12 length of the long value;
// the rest, padded to whole paragraphs, is the memory (PSPs, MCBs, environment blocks).
// Besides running clean, every rewrite must leave all memory outside the environment block
// as it was and must leave the variable as asked.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "lib/env/env.h"
#include "platform/dos/dos_memory.h"

namespace {

constexpr size_t header_bytes = 16;
const char* const names[] = {"KXCWD", "kxcwd", "PATH", "A", "KXCWD="};

uint16_t word_at(const std::vector<uint8_t>& h, size_t i) { return static_cast<uint16_t>(h[i] | (h[i + 1] << 8)); }

uint32_t linear(uint16_t segment) { return static_cast<uint32_t>(segment) * 16; }

// Every byte of both regions outside [from, to).
std::vector<uint8_t> outside(const dos_memory& m, uint32_t from, uint32_t to) {
  std::vector<uint8_t> bytes;
  for (const dos_region* r : {&m.low, &m.own}) {
    for (size_t i = 0; i < r->bytes.size(); ++i) {
      const uint32_t a = linear(r->segment) + static_cast<uint32_t>(i);
      if (a < from || a >= to) bytes.push_back(r->bytes[i]);
    }
  }
  return bytes;
}

// The strings of the block as the shell reads them: up to the empty one, none cut off by
// the block's end.
std::vector<std::string> strings_of(const dos_memory& m, uint32_t start, uint32_t capacity) {
  std::vector<std::string> out;
  uint32_t at = 0;
  while (at < capacity) {
    std::string s;
    while (at < capacity) {
      const uint32_t a = start + at;
      const uint8_t c = dos_byte(m, static_cast<uint16_t>(a >> 4), static_cast<uint16_t>(a & 15));
      if (!c) break;
      s += static_cast<char>(c);
      ++at;
    }
    if (s.empty() || at >= capacity) break;
    ++at;
    out.push_back(s);
  }
  return out;
}

int matches(const std::vector<std::string>& strings, const std::string& name) {
  int n = 0;
  for (const std::string& s : strings) n += s.compare(0, name.size() + 1, name + "=") == 0;
  return n;
}

const std::string* first_match(const std::vector<std::string>& strings, const std::string& name) {
  for (const std::string& s : strings) {
    if (s.compare(0, name.size() + 1, name + "=") == 0) return &s;
  }
  return nullptr;
}

struct env_run {
  dos_memory memory;
  bool found = false;
  uint32_t start = 0, capacity = 0;
};

// Where the environment block lies now: a rewrite may move it, when the block covers the
// word of the parent's PSP that records it.
void locate(env_run& r) {
  uint16_t segment = 0;
  r.found = get_master_env(segment) == 1;
  r.start = r.found ? linear(segment) : 0;
  r.capacity = r.found ? static_cast<uint32_t>(dos_peek(static_cast<uint16_t>(segment - 1), mcb_size)) * 16 : 0;
}

// One set or removal, and the checks of what it left behind. A block may grow, into the free
// memory after it and to 32 KiB at most: its MCB's size then changes, the memory it grew into
// is its own, and what is left of a free block it grew into gets an MCB after it.
void rewrite(env_run& r, const std::string& name, const std::string* value) {
  locate(r);
  const dos_memory before_memory = r.memory;
  const bool checkable = r.found && r.start + r.capacity <= 0x100000;
  const std::vector<std::string> before = checkable ? strings_of(r.memory, r.start, r.capacity) : std::vector<std::string>{};
  bool completed = false;
  quiet_stdout quiet;
  fuzz_run([&] {
    completed = !set_master_env(name.c_str(), value ? value->c_str() : nullptr).failed();
  });
  uint32_t capacity = r.capacity;
  uint32_t from = r.start, to = r.start + r.capacity;
  if (r.found) {
    const uint16_t segment = static_cast<uint16_t>(r.start >> 4);
    const uint32_t now = static_cast<uint32_t>(dos_word(r.memory, segment - 1, mcb_size)) * 16;
    if (now != capacity) {
      if (now < capacity || now > 32768 ||
          dos_word(r.memory, segment - 1, mcb_owner) != dos_word(before_memory, segment - 1, mcb_owner)) {
        std::abort();
      }
      capacity = now;
      from = r.start - 16;
      to = r.start + now;
      const uint16_t next = static_cast<uint16_t>(segment + now / 16);
      bool same = true;
      for (uint16_t i = 0; i < 16; ++i) same = same && dos_byte(r.memory, next, i) == dos_byte(before_memory, next, i);
      if (!same) {
        const uint8_t signature = dos_byte(r.memory, next, 0);
        if ((signature != 'M' && signature != 'Z') || dos_word(r.memory, next, mcb_owner) != 0) std::abort();
        to += 16;
      }
    }
  }
  if (outside(r.memory, from, to) != outside(before_memory, from, to)) std::abort();
  if (!completed || !checkable) return;
  const std::vector<std::string> after = strings_of(r.memory, r.start, capacity);
  if (value) {
    const std::string* s = first_match(after, name);
    if (!s || *s != name + "=" + *value) std::abort();
  } else {
    const int had = matches(before, name);
    if (matches(after, name) != (had ? had - 1 : 0)) std::abort();
  }
}

struct memory_scope {
  explicit memory_scope(dos_memory& m) { dos_use_memory(&m); }
  ~memory_scope() { dos_use_memory(nullptr); }
  memory_scope(const memory_scope&) = delete;
  memory_scope& operator=(const memory_scope&) = delete;
};

}  // namespace

int fuzz_env(const uint8_t* data, size_t size) {
  fuzz_init();
  std::vector<uint8_t> h(data, data + std::min(size, header_bytes));
  h.resize(header_bytes, 0);
  env_run r;
  dos_memory& m = r.memory;
  m.low.segment = word_at(h, 0);
  if (size > header_bytes) m.low.bytes.assign(data + header_bytes, data + size);
  m.low.bytes.resize((m.low.bytes.size() + 15) / 16 * 16, 0);
  dos_make_own_psp(m, word_at(h, 2), word_at(h, 4));
  m.version = {h[6], h[7]};
  m.shell_4dos = h[8] & 1;
  m.shell_4dos_psp = word_at(h, 9);
  const std::string name = names[h[11] % (sizeof names / sizeof names[0])];
  const std::string short_value = "fd0:/";
  const std::string long_value = "hd2a:/" + std::string(h[12], 'x') + "/";

  memory_scope installed(m);
  {
    quiet_stdout quiet;
    std::vector<std::string> listing;
    (void)list_master_env(listing);
  }
  rewrite(r, name, &short_value);
  rewrite(r, name, &long_value);
  rewrite(r, name, &short_value);
  rewrite(r, name, nullptr);
  rewrite(r, name, nullptr);
  return 0;
}
