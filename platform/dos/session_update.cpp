/*
 * Carries one read, change and write of the session from dos_begin_update to dos_end_update
 * through file-level state: path, lock descriptor and failure text. The lock stays held between
 * the two calls. A begin that took it therefore needs its end, even with nothing to save.
 */
#include "platform/dos/session_update.h"

#include <string>

#include "platform/dos/dos_memory.h"
#include "platform/dos/session.h"

namespace {

// The session being updated: its file and the descriptor of its lock.
std::string update_path;
int update_lock = -1;
std::string update_trouble;

int trouble(const std::string& file, int error) {
  update_trouble = ": " + file + ": " + session_reason(error);
  return error;
}

}  // namespace

int dos_begin_update() {
  update_trouble.clear();
  dos_memory& memory = dos_current_memory();
  if (!memory.from_session) return 0;
  update_path = session_resolve(session_path());
  session_data session;
  if (update_path.empty()) {
    session_memory(nullptr, memory);
    memory.from_session = true;
    return 0;
  }
  const int fd = session_lock(update_path);
  // A negative result is a negated errno value; update_lock keeps its -1, so dos_end_update writes
  // nothing.
  if (fd < 0) return trouble(update_path + ".lock", -fd);
  update_lock = fd;
  int error = 0;
  switch (session_read(update_path, session, &error)) {
    case session_ok: session_memory(&session, memory); break;
    case session_missing: {
      const session_data fresh = session_new();
      session_memory(&fresh, memory);
      break;
    }
    case session_unreadable:
      trouble(update_path, error);
      session_memory(nullptr, memory);
      break;
    case session_damaged: session_memory(nullptr, memory); break;
  }
  // Without this flag dos_end_update would return early and leave the lock held.
  memory.from_session = true;
  return 0;
}

int dos_end_update(bool save) {
  dos_memory& memory = dos_current_memory();
  if (!memory.from_session || update_lock < 0) return 0;
  int status = 0;
  if (save) status = session_write(update_path, session_of_memory(memory));
  // Unlocked after the write, so that the next holder reads the finished session.
  session_unlock(update_lock);
  update_lock = -1;
  return status ? trouble(update_path, status) : 0;
}

const std::string& dos_update_trouble() { return update_trouble; }
