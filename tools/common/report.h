// How a tool tells of the failures the library hands back: the message on standard error,
// then, at a terminal, a hint when the cause can be seen. Elsewhere nothing is added, so
// every message stays as scripts know it.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/disk/disk.h"
#include "lib/disk/shown_text.h"
#include "platform/disk/drive_handle.h"
#include "platform/disk/image_disk.h"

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

// The words of a notice of the disk service.
inline std::string disk_notice_text(const disk_notice& n) {
  const std::string drive = "kx: " + n.var + ": ";
  switch (n.kind) {
    case disk_notice_kind::cannot_open:
      return drive + "cannot open '" + n.path + "': " + n.reason;
    case disk_notice_kind::refused:
      return drive + "cannot read '" + n.path + "': " + n.reason;
    case disk_notice_kind::changed:
      return drive + "'" + n.path + "': image changed while being read";
    case disk_notice_kind::interrupted_write:
      return drive + "'" + n.path + "': an interrupted write left its undo journal '" + n.reason +
             "': read as it is now; any writing tool rolls it back first (kxmkdir -p DEVICE:/ does nothing else)";
    case disk_notice_kind::sector_unreadable:
      break;
  }
  return drive + "'" + n.path + "': " + n.reason + ": the disk's sector " + std::to_string(n.sector) +
         " cannot be read: the container is damaged or cut short";
}

// At a terminal no name a notice quotes can act there, neither the user's file names nor
// those read from inside a container; elsewhere it keeps its bytes. Said where it arises,
// among the tool's own messages (and, in a copy's worker, in the text of its job).
inline void print_disk_notice(const disk_notice& n) { std::fprintf(stderr, "%s\n", shown_err(disk_notice_text(n)).c_str()); }

namespace disk_report_detail {
// Every drive the run opens is kept open to its end: each image is opened once, and at the
// end each is asked whether it changed.
struct held_drives {
  std::mutex m;
  std::vector<std::shared_ptr<drive_handle>> drives;
};
inline held_drives& held() {
  static held_drives h;
  return h;
}
inline void hold_drive(const std::shared_ptr<drive_handle>& drive) {
  std::lock_guard<std::mutex> lock(held().m);
  held().drives.push_back(drive);
}
}  // namespace disk_report_detail

// True when an image the run has opened has changed since: a cut inside the last page read is
// seen by no read, so a tool asks before it keeps what it read, and at its end.
inline bool images_changed() {
  disk_report_detail::held_drives& h = disk_report_detail::held();
  std::lock_guard<std::mutex> lock(h.m);
  bool changed = false;
  for (const std::shared_ptr<drive_handle>& d : h.drives) changed = drive_changed(*d) || changed;
  return changed;
}

// For a tool about to write into the images it read: their change is its own, and no
// failure at its end.
inline void let_go_of_held_drives() {
  disk_report_detail::held_drives& h = disk_report_detail::held();
  std::lock_guard<std::mutex> lock(h.m);
  h.drives.clear();
}

namespace disk_report_detail {
// At exit, an image that changed during the run fails it, though no request may have
// noticed: a cut inside a page leaves the rest of that page reading as zeros in a mapping.
inline void check_images_at_exit() {
  if (!images_changed()) return;
  std::fflush(stdout);
  // Inside exit(): _exit is the one way left to change the status.
  _exit(1);
}
}  // namespace disk_report_detail

// Called once at the start of a main that reads drives, after watch_standard_output(), so
// that at exit the images are checked before standard output is.
inline void report_disk_notices() {
  static bool reporting = false;
  if (reporting) return;
  reporting = true;
  for (const disk_notice& n : take_disk_notices()) print_disk_notice(n);
  listen_to_disk_notices(print_disk_notice);
  // Made before the exit check is registered, so that it is there when the check runs.
  disk_report_detail::held();
  listen_to_opened_drives(disk_report_detail::hold_drive);
  std::atexit(disk_report_detail::check_images_at_exit);
}
