// Writing host files so that a failure never leaves a broken one: the data go to a new file
// beside the target, which takes the target's name only once it is whole and on disk.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

// Writes all `n` bytes, again after an interrupted or short write: false (errno set) when a
// write fails.
bool host_write_all(int fd, const char* buf, size_t n);

// New files are named after the file they replace: the name (cut to leave room), ".new-" and
// six letters or digits. A writer that keeps others out with a lock may remove those it finds.
constexpr char host_new_infix[] = ".new-";
constexpr size_t host_new_unique = 6;
// The name of a new file for `name` up to its six unique characters.
std::string host_new_prefix(const std::string& name);

// Creates such a new file in the directory `dir_fd` with O_EXCL and `mode` (less the umask).
// Returns 0 with its name in `temp` and its descriptor in `fd`, or an errno value.
int host_new_file_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp, int& fd);
// Puts the new file `temp` (open as `fd`, which this closes) in the place of `name`: fsync,
// rename, fsync of the directory. Returns 0 or an errno value; on failure `temp` is removed
// and `name` is as it was.
int host_replace_at(int dir_fd, const std::string& temp, int fd, const std::string& name);

// A marked new file is removed by a signal that ends the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE), which then ends it as it would have ended it unhandled. Each thread marks
// one at a time, in a directory that stays open while it is: marking another forgets the
// first. Up to host_marking_threads threads of a process mark files (EAGAIN for others).
constexpr int host_marking_threads = 16;
//
// Makes something under a new name for `name` in `dir_fd`, named as host_new_file_at names
// them, and marks it: `make(temp)` makes it and returns 0 or an errno value (EEXIST: another
// name is tried). Those signals wait while it is made and marked. Returns 0 with the name in
// `temp`, or an errno value.
int host_new_marked_at(int dir_fd, const std::string& name, const std::function<int(const char*)>& make,
                       std::string& temp);
// host_new_file_at, marked.
int host_new_marked_file_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp, int& fd);
// Renames the marked new file `temp` over `name`: 0 or an errno value. Afterwards `temp` is
// gone and no longer marked, also after a failure (`name` is then as it was). `second_name`:
// `temp` is another name of a file that may already be `name`.
int host_settle_new_at(int dir_fd, const std::string& temp, const std::string& name, bool second_name = false);
// Renames the marked new file `temp` to `name` only if nothing has that name: 0, or an errno
// value with `temp` left as it was (EEXIST: something has it).
int host_settle_new_if_free_at(int dir_fd, const std::string& temp, const std::string& name);
// Removes the marked new file `temp`.
void host_drop_new_at(int dir_fd, const std::string& temp);

// A host file being written.
//   - A regular file, a name where nothing is, or a symbolic link (the link itself, also one
//     that leads nowhere) is replaced: the data go to a new file beside it, renamed over it by
//     host_target_commit. A regular file's permission bits and owner pass to the new file (the
//     owner as far as the system allows).
//   - A character or block device, a FIFO, a link to one of those, and the system's names of
//     open descriptors (/dev/stdout, /dev/fd/N) are written directly.
//   - A directory, or a link to one, is refused with EISDIR; the image or device of a
//     configured drive (by any name or link) with host_target_is_drive.
struct host_target {
  FILE* stream = nullptr;  // where the data go
  bool direct = false;     // written in place: what was written stays, whatever follows
  std::string drive;       // with host_target_is_drive: the variable of that drive
  int dir_fd = -1;         // the directory of the target (owned)
  std::string name;        // the target's name in it
  std::string temp;        // the new file's name; empty when direct
};

constexpr int host_target_is_drive = -1;
// The reason of a failure of the functions below, for messages.
std::string host_target_reason(int error, const host_target& t);

// Opens the target `name`, one name in the directory `dir_fd` (AT_FDCWD for the current
// one), for binary writing. Returns 0, an errno value or host_target_is_drive; on failure
// nothing is created and the target is untouched.
int host_target_open_at(int dir_fd, const std::string& name, host_target& t);
// The same for a path: its directory part is opened first.
int host_target_open(const std::string& path, host_target& t);
// Writes what is buffered and closes the stream; a replaced target then takes the new file.
// Returns 0 or an errno value; on failure the new file is removed and the target is as it was.
int host_target_commit(host_target& t);
// Closes the stream and removes the new file: the target is as it was. Does nothing to a
// target already committed or abandoned.
void host_target_abandon(host_target& t);
