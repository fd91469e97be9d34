// For a tool that goes on after a failure (kxcat with several files): the reports that would
// end the program end only one piece of work, and their exit status is handed back.
#pragma once
#include "lib/disk/disk.h"

struct kx_contained_exit {
  int status;
};

// Runs `body`; returns 0 when it returned, or the status of the report that ended it (what it
// printed stays printed). Everything `body` holds is released on the way out.
template <class F>
int run_contained(F&& body) {
  struct restore {
    kx_exit_handler previous;
    ~restore() { kx_set_exit_handler(previous); }
  } guard{kx_set_exit_handler([](int status) { throw kx_contained_exit{status}; })};
  try {
    body();
  } catch (const kx_contained_exit& e) {
    return e.status;
  }
  return 0;
}
