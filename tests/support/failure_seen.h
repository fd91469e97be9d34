// What the tests read of a failure the library hands back: whether it failed, its prefix and
// code, and the line a tool prints for it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "lib/disk/disk.h"

struct trapped_report {
  bool ended = false;  // the operation failed
  int status = 0;      // the exit status a tool ends with for it: 1
  std::string err;     // the line a tool prints for it on standard error
  std::string prefix;
  int code = 0;
};

inline trapped_report seen(const kx_status& st) {
  trapped_report r;
  if (!st.failed()) return r;
  r.ended = true;
  r.status = 1;
  r.err = failure_text(st) + "\n";
  r.prefix = st.prefix;
  r.code = st.code;
  return r;
}
