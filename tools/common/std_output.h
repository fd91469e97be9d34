// Standard output carries the tools' results, so a write to it that fails (a full disk, a
// closed descriptor) fails the program: the error indicator of the stream keeps every failed
// write, and at exit what is still buffered is written and the stream closed. A failure on
// the way or there is reported once, as "Cannot write standard output due to" and the
// system's reason on the next line, with exit status 1.
//
// Header only: kxpwd uses it too, and links nothing of the library.
#pragma once
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace std_output_detail {
inline bool reported = false;

inline void check_at_exit() {
  if (reported) return;
  const bool failed_before = std::ferror(stdout) != 0;
  const bool pending = __fpending(stdout) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stdout) != 0;
  const int err = errno;
  // A descriptor closed by the caller is no failure as long as nothing was to go there.
  if (!failed_before && !(close_failed && (pending || err != EBADF))) return;
  std::fprintf(stderr, "Cannot write standard output due to\n%s\n", std::strerror(close_failed && err ? err : EIO));
  // Inside exit(): _exit is the one way left to change the status.
  _exit(1);
}
}  // namespace std_output_detail

// Reports a failed write to standard output with `err` as its reason; the check at exit
// then stays silent. The caller ends the program with status 1.
inline void report_output_failure(int err) {
  std_output_detail::reported = true;
  std::fprintf(stderr, "Cannot write standard output due to\n%s\n", std::strerror(err ? err : EIO));
}

// Called once at the start of a main: the check at exit, whichever way the program ends.
inline void watch_standard_output() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  std::atexit(std_output_detail::check_at_exit);
}
