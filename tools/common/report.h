// How a tool tells of the failures the library hands back: the message on standard error,
// then, at a terminal, a hint when the cause can be seen. Elsewhere nothing is added, so
// every message stays as scripts know it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/disk/disk.h"
#include "lib/disk/shown_text.h"

inline bool hints_wanted() { return is_terminal(STDERR_FILENO); }

// One line "kx: hint: " and the text; an empty text prints nothing.
inline void print_hint(const std::string& text) {
  if (!text.empty() && hints_wanted()) std::fprintf(stderr, "kx: hint: %s\n", terminal_text(text).c_str());
}

// What a status says by itself, whatever failed: said once a run, however many files it
// costs.
inline void print_status_hint(int code) {
  static bool said = false;
  if (said || code != bios_st_sector_not_found || !hints_wanted()) return;
  said = true;
  print_hint("Error number 4 is a sector that the image does not hold: the file ends before the disk it holds "
             "does (cut short in copying or unpacking, a damaged container, a partition reaching past its end); "
             "compare its size with the disk's");
}

inline void print_error(const std::string& prefix, int code) {
  std::fprintf(stderr, "%s\n", error_text(prefix, code).c_str());
  print_status_hint(code);
}

inline void print_failure(const kx_status& st) {
  std::fprintf(stderr, "%s\n", failure_text(st).c_str());
  if (!hints_wanted()) return;
  const std::string hint = st.hint ? st.hint() : "";
  if (!hint.empty()) {
    print_hint(hint);
  } else {
    print_status_hint(st.code);
  }
}

// For a failure that ends the tool where it happens.
[[noreturn]] inline void exit_on_failure(const kx_status& st) {
  print_failure(st);
  std::exit(1);
}
