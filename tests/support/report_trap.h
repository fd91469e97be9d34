// Runs library code that may end the program through report_error or report_error2, and
// catches that end instead: the exit status and what was written on standard error.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "lib/disk/disk.h"

struct report_exit {
  int status;
};

struct trapped_report {
  bool ended = false;  // the code ended the program (instead of returning)
  int status = 0;      // its exit status
  std::string err;     // standard error written meanwhile
};

template <class F>
trapped_report trap_report(F&& f) {
  kx_set_exit_handler([](int status) { throw report_exit{status}; });
  trapped_report r;
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const report_exit& e) {
    r.ended = true;
    r.status = e.status;
  }
  r.err = testing::internal::GetCapturedStderr();
  kx_set_exit_handler(nullptr);
  return r;
}
