/*
 * Passes each drive request to the functions recorded in the drive's own handle, or to the
 * image-file functions when the handle names no service. Requests do not look at the installed
 * service: open_drive copies it into a new handle, so a later switch leaves open drives as they
 * were. An extension that a service leaves null is answered with a status instead of a call.
 */
#include "platform/disk/bios_disk.h"

#include <atomic>

#include "platform/disk/drive_handle.h"
#include "platform/disk/image_disk.h"

namespace {
const bios_disk_service image_service = {image_disk_reset,         image_disk_read,          image_disk_verify,
                                         image_disk_get_params,    image_disk_check_extensions,
                                         image_disk_extended_read, image_disk_extended_params};
std::atomic<const bios_disk_service*> installed{nullptr};

const bios_disk_service& service(const drive_handle& d) { return d.service ? *d.service : image_service; }
}  // namespace

const bios_disk_service* bios_image_service() { return &image_service; }

// A single load serves both the test and the answer, so a switch made in between cannot turn the
// result null.
const bios_disk_service* bios_current_service() {
  const bios_disk_service* s = installed.load();
  return s ? s : &image_service;
}

// The result is null when nothing was installed, and passing it back brings that state back.
const bios_disk_service* bios_use_service(const bios_disk_service* s) { return installed.exchange(s); }

// The four basic requests are called without a null check, so a service must supply all of them.
uint8_t bios_reset(drive_handle& drive) { return service(drive).reset(drive); }
uint8_t bios_read(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  return service(drive).read(drive, head, cx, count, buffer);
}
uint8_t bios_verify(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count) {
  return service(drive).verify(drive, head, cx, count);
}
uint8_t bios_get_params(drive_handle& drive, bios_drive_params* out) { return service(drive).get_params(drive, out); }
uint8_t bios_check_extensions(drive_handle& drive, uint16_t* support) {
  const bios_disk_service& s = service(drive);
  return s.check_extensions ? s.check_extensions(drive, support) : bios_invalid_function;
}
uint8_t bios_extended_read(drive_handle& drive, uint64_t sector, uint16_t count, void* buffer) {
  const bios_disk_service& s = service(drive);
  return s.extended_read ? s.extended_read(drive, sector, count, buffer) : bios_invalid_function;
}
uint8_t bios_extended_params(drive_handle& drive, bios_ext_params* out) {
  const bios_disk_service& s = service(drive);
  return s.extended_params ? s.extended_params(drive, out) : bios_invalid_function;
}
