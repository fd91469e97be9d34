/*
 * Keeps one open handle per drive number for the tests and remembers which number was asked for
 * last; the calls without a drive argument use that number.
 */
#include "tests/support/drive_numbers.h"

#include <map>

namespace {
std::map<uint16_t, std::shared_ptr<drive_handle>>& held() {
  static std::map<uint16_t, std::shared_ptr<drive_handle>> drives;
  return drives;
}
uint16_t last = 0;
}  // namespace

const std::shared_ptr<drive_handle>& test_drive_ptr(uint16_t drive) {
  last = drive;
  // References into a map survive later insertions, so a returned one lasts until
  // forget_test_drives.
  std::shared_ptr<drive_handle>& h = held()[drive];
  h = open_drive(drive);
  return h;
}

void forget_test_drives() { held().clear(); }

uint16_t last_test_drive() { return last; }

const disk_geometry& current_geometry() { return current_geometry(test_drive(last)); }

void reset_geometry() {
  for (auto& [n, h] : held()) reset_geometry(*h);
}

uint32_t disk_sectors() { return disk_sectors(test_drive(last)); }

bool image_disk_seems_changed() {
  for (const auto& [n, h] : held()) {
    if (drive_seems_changed(*h)) return true;
  }
  return false;
}

bool image_disk_changed() {
  bool changed = false;
  // drive_changed stands first so that every handle is asked, even after one has changed.
  for (auto& [n, h] : held()) changed = drive_changed(*h) || changed;
  return changed;
}
