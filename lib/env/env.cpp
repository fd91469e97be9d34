#include "lib/env/env.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/disk/disk.h"
#include "platform/dos/dos_memory.h"
#include "platform/dos/session_update.h"

namespace {

constexpr uint16_t check_4dos = 0xD44D;
constexpr uint16_t answer_4dos = 0x44DD;
const char* const prefix = "set_master_env:";
// The largest environment block DOS gives a command shell.
constexpr uint32_t largest_environment = 32768;

// Ends an update of the shell's memory that was not saved, also when a report unwinds.
struct update_hold {
  bool open = false;
  ~update_hold() {
    if (open) dos_end_update(false);
  }
};

uint8_t env_byte(uint16_t segment, uint32_t at) {
  return static_cast<uint8_t>(dos_peek(static_cast<uint16_t>(segment + (at >> 4)), static_cast<uint16_t>(at & 15)));
}

// The strings of the block, in order, up to the empty one that closes it. A string that the
// block's end cuts off is not one of them: nothing past the block is read.
std::vector<std::string> read_block(uint16_t segment, uint32_t capacity) {
  std::vector<std::string> strings;
  std::string s;
  uint32_t at = 0;
  while (at < capacity) {
    s.clear();
    uint8_t c = 0;
    while (at < capacity && (c = env_byte(segment, at)) != 0) {
      s += static_cast<char>(c);
      ++at;
    }
    if (s.empty() || at >= capacity) break;
    ++at;
    strings.push_back(s);
  }
  return strings;
}

bool is_variable(const std::string& entry, const char* name, size_t name_len) {
  return entry.compare(0, name_len, name) == 0 && entry.size() > name_len && entry[name_len] == '=';
}

// The failure, with the file and the reason when the memory is the host session's.
kx_status env_failure(lib_status code, bool trouble = false) {
  kx_status st = kx_failure(prefix, code);
  if (trouble) st.detail = dos_update_trouble();
  return st;
}

// The update of the environment: `change` is given the strings and alters them; false from
// it leaves the block as it was.
template <class Change>
kx_status update_master_env(Change&& change) {
  update_hold hold;
  if (dos_begin_update() != 0) return env_failure(KX_ENV_NOT_SAVED, true);
  hold.open = true;
  uint16_t segment = 0;
  if (!get_master_env(segment)) return env_failure(KX_NO_PARENT_ENV, true);
  const uint32_t capacity = dos_peek(segment - 1, mcb_size) * 16u;
  std::vector<uint8_t> block;
  try {
    std::vector<std::string> table = read_block(segment, capacity);
    if (!change(table)) return {};
    size_t total = 1;
    for (const std::string& s : table) total += s.size() + 1;
    // The rebuilt block must stay inside its memory block, which grows as DOS lets it; when
    // it cannot, the old one stays as it was.
    if (total > capacity &&
        (total > largest_environment || !dos_grow_block(segment, static_cast<uint16_t>((total + 15) / 16)))) {
      return env_failure(KX_NO_ENV_SPACE);
    }
    block.reserve(total);
    for (const std::string& s : table) block.insert(block.end(), s.c_str(), s.c_str() + s.size() + 1);
    block.push_back(0);
  } catch (const std::bad_alloc&) {
    return env_failure(KX_NO_MEMORY);
  }
  if (!dos_write_env(segment, block.data(), block.size())) return env_failure(KX_NO_ENV_SPACE);
  hold.open = false;
  if (dos_end_update(true) != 0) return env_failure(KX_ENV_NOT_SAVED, true);
  return {};
}

}  // namespace

int get_master_env(uint16_t& segment) {
  dos_regs regs{check_4dos, 0, 0};
  dos_int2f(regs);
  const uint16_t recorded_parent = dos_peek(dos_own_psp(), psp_parent);
  uint16_t parent = recorded_parent;
  uint16_t env = 0;
  if (regs.ax == answer_4dos && regs.cx == recorded_parent) {
    parent = regs.cx;
    env = dos_peek(parent, psp_environment);
  } else {
    env = dos_peek(parent, psp_environment);
    const dos_version v = dos_get_version();
    const bool old_dos = v.major <= 2 || (v.major == 3 && v.minor <= 20);
    // Before 3.30 a shell could leave the word 0: its environment is the block after its PSP.
    if (env == 0 && old_dos) env = static_cast<uint16_t>(parent + dos_peek(parent - 1, mcb_size) + 1);
  }
  if (env != 0 && dos_peek(env - 1, mcb_owner) == parent) {
    segment = env;
    return 1;
  }
  segment = 0;
  return 0;
}

kx_status set_master_env(const char* name, const char* value) {
  return update_master_env([&](std::vector<std::string>& table) {
    const size_t name_len = std::strlen(name);
    size_t match = 0;
    while (match < table.size() && !is_variable(table[match], name, name_len)) ++match;
    if (match < table.size()) {
      if (value) {
        table[match] = std::string(name) + "=" + value;
      } else {
        table.erase(table.begin() + static_cast<std::ptrdiff_t>(match));
      }
    } else if (value) {
      table.push_back(std::string(name) + "=" + value);
    }
    return true;
  });
}

kx_status list_master_env(std::vector<std::string>& out) {
  return update_master_env([&](std::vector<std::string>& table) {
    out = table;
    return false;
  });
}
