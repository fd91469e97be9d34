/*
 * Opens drives and shares their handles. open_drive reads the drive's variable and the current
 * service, then under one lock either returns the live handle that matches both or builds a new
 * one and puts it in the drive's slot. Holding the lock throughout keeps two threads from opening
 * the same image twice.
 */
#include "platform/disk/drive_handle.h"

#include <cstdlib>
#include <mutex>

#include "platform/disk/image_disk.h"
#include "platform/disk/image_drives.h"

namespace {

// The drives held open now, so that a second opener shares the first one's handle: weak
// references, which keep nothing open and nothing about a drive.
struct open_drives {
  std::mutex m;
  std::weak_ptr<drive_handle> floppies[FLOPPY_DRIVES];
  std::weak_ptr<drive_handle> fixed_disks[2];
  drive_open_listener listener = nullptr;
};

open_drives& table() {
  static open_drives t;
  return t;
}

// Drives 0 to 9 map to the floppy slots, 0x80 and 0x81 to fixed slots 0 and 1. Another number gets
// null, and its handle is not shared.
std::weak_ptr<drive_handle>* slot_of(open_drives& t, uint16_t drive) {
  if (drive < FLOPPY_DRIVES) return &t.floppies[drive];
  if (drive == FIRST_FIXED_DISK || drive == SECOND_FIXED_DISK) return &t.fixed_disks[drive - FIRST_FIXED_DISK];
  return nullptr;
}

}  // namespace

std::shared_ptr<drive_handle> open_drive(uint16_t drive) {
  char var[8];
  const char* value = drive_variable(drive, var, sizeof var) ? std::getenv(var) : nullptr;
  const bios_disk_service* service = bios_current_service();
  open_drives& t = table();
  std::weak_ptr<drive_handle>* slot = slot_of(t, drive);
  drive_open_listener listener = nullptr;
  std::shared_ptr<drive_handle> h;
  {
    std::lock_guard<std::mutex> lock(t.m);
    if (slot) h = slot->lock();
    // An unset variable and an empty one both compare as "", so the flag tells them apart. On a
    // mismatch the slot moves to a new handle, while holders of the old one keep it.
    if (h && h->service == service && h->variable_set == (value != nullptr) && h->variable_value == (value ? value : "")) {
      return h;
    }
    h = std::make_shared<drive_handle>();
    h->drive = drive;
    h->service = service;
    h->variable = slot ? var : "";
    h->variable_set = value != nullptr;
    h->variable_value = value ? value : "";
    if (service == bios_image_service() && value) attach_drive_image(*h, value);
    if (slot) *slot = h;
    listener = t.listener;
  }
  // Called after the lock is released, since a listener that opened a drive itself would otherwise
  // deadlock on the mutex.
  if (listener) listener(h);
  return h;
}

void listen_to_opened_drives(drive_open_listener listener) {
  open_drives& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  t.listener = listener;
}
