#include "platform/dos/dos_start.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/dos/dos_memory.h"
#include "platform/dos/session.h"

namespace {

// What DOS hands a child: a copy of its parent's environment. Here the process environment
// already holds what the caller's shell set, and that wins; the session's shell adds the rest.
void inherit_environment(const dos_memory& m) {
  const uint16_t parent = dos_word(m, m.own_psp, psp_parent);
  uint16_t env = dos_word(m, parent, psp_environment);
  const bool old_dos = m.version.major < 3 || (m.version.major == 3 && m.version.minor <= 20);
  if (env == 0 && old_dos) env = static_cast<uint16_t>(parent + dos_word(m, parent - 1, mcb_size) + 1);
  if (env == 0 || dos_word(m, env - 1, mcb_owner) != parent) return;
  const uint32_t capacity = std::min<uint32_t>(dos_word(m, env - 1, mcb_size) * 16u, 0xFFFF);
  uint32_t at = 0;
  std::string text;
  while (at < capacity) {
    text.clear();
    uint8_t c = 0;
    while (at < capacity && (c = dos_byte(m, env, static_cast<uint16_t>(at))) != 0) {
      text += static_cast<char>(c);
      ++at;
    }
    // An empty string closes the block; one that the block's end cuts off is not taken.
    if (text.empty() || at >= capacity) return;
    ++at;
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    setenv(text.substr(0, eq).c_str(), text.c_str() + eq + 1, 0);
  }
}

}  // namespace

void dos_start(int, char**) {
  dos_memory& m = dos_current_memory();
  try {
    session_data session;
    const std::string path = session_path();
    const bool found = !path.empty() && session_read(path, session) == session_ok;
    session_memory(found ? &session : nullptr, m);
    m.from_session = true;
    inherit_environment(m);
  } catch (...) {
    // Starting never fails a tool: without the session it sees only its own environment.
    m.from_session = true;
  }
}
