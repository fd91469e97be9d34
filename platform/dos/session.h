// The host session: the memory of the command shell, kept in a file between programs.
//
// The file is named by KXSESSION, by default .kxsession in the home directory. Layout
// (words little-endian):
//
//   offset  size  content
//        0     8  "KXSESS01"
//        8     1  DOS major version
//        9     1  DOS minor version
//       10     1  flags: bit 0 set when a 4DOS-style shell answers the installation check
//       11     1  0
//       12     2  segment of the first paragraph of the memory image
//       14     2  number of paragraphs in the image
//       16     2  segment of the shell's PSP
//       18     2  PSP segment that the 4DOS-style shell answers with (0 without one)
//       20    12  0
//       32     .  the memory image: a chain of memory control blocks ('M' ... 'Z') and
//                 their blocks, the shell's PSP and its environment block among them
//
// The file is rewritten whole: a new file (the name with ".new-" and six characters appended)
// is renamed over the old one, under an exclusive lock on a companion file (the name with
// ".lock" appended).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/dos_memory.h"

struct session_data {
  dos_version version{6, 22};
  bool shell_4dos = false;
  uint16_t shell_4dos_psp = 0;
  uint16_t shell_psp = 0;
  dos_region memory;
};

constexpr size_t session_header_size = 32;
// Environment of a new session (16 KiB); it grows when a variable needs more room.
constexpr uint16_t session_env_paragraphs = 1024;

enum session_state { session_ok, session_missing, session_damaged, session_unreadable };

// KXSESSION, else .kxsession in the home directory; empty when neither can be found.
std::string session_path();
// The file that a session path names: a symbolic link followed to its end, also when that
// end is not there yet; anything else as it is. Several names can so share one session, and
// its lock, while each name stays a link.
std::string session_resolve(const std::string& path);

// Failures are errno values, or this one for a lock that is not a regular file.
constexpr int session_not_regular = 0x10000;
std::string session_reason(int error);

// A new session: the shell's PSP followed by an empty environment block that it owns.
session_data session_new();

// Checks the layout: header, sizes, and an MCB chain that fills the image exactly and holds
// the shell's PSP as one of its blocks. Whether the environment belongs to the shell is left
// to the reader of the environment.
bool session_parse(const uint8_t* bytes, size_t size, session_data& out);
std::vector<uint8_t> session_bytes(const session_data& session);

// Reads and checks the file. Missing means that no file is there; unreadable that it cannot
// be opened or read (the errno value in `error`); anything else that is not a valid session
// (not a regular file, bad layout) is damaged.
session_state session_read(const std::string& path, session_data& out, int* error = nullptr);
// Replaces the file atomically (new file, then rename) with mode 0600 and the owner and
// group of the old one: a session that cannot stay its owner's is not replaced. Returns 0 or
// an errno value; on failure the old file is unchanged. Called under the session's lock: it
// also removes new files that killed writers left.
int session_write(const std::string& path, const session_data& session);

// Takes the exclusive lock of the session, the regular file named by the path and ".lock"
// (a link there is refused); returns the lock's descriptor, or minus the failure.
int session_lock(const std::string& path);
void session_unlock(int fd);

// The memory of a program started from the session's shell: the session's memory below,
// and the program's own PSP above it, with the shell as its parent. Null gives a memory
// without a shell.
void session_memory(const session_data* session, dos_memory& memory);
// The session held by a memory made by session_memory (the parent of its own PSP is the shell).
session_data session_of_memory(const dos_memory& memory);
