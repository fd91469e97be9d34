#include "platform/disk/bios_disk.h"

#include "platform/disk/image_disk.h"

namespace {
extern const bios_disk_service image_service;
const bios_disk_service* current = nullptr;

const bios_disk_service& service() { return current ? *current : image_service; }
}  // namespace

namespace {
const bios_disk_service image_service = {image_disk_reset,           image_disk_read,          image_disk_verify,
                                         image_disk_get_params,      image_disk_check_extensions,
                                         image_disk_extended_read,   image_disk_extended_params};
}

bool bios_serves_images() { return !current || current == &image_service; }

const bios_disk_service* bios_use_service(const bios_disk_service* s) {
  const bios_disk_service* old = current;
  current = s;
  return old;
}

uint8_t bios_reset(uint16_t drive) { return service().reset(drive); }
uint8_t bios_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  return service().read(drive, head, cx, count, buffer);
}
uint8_t bios_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count) {
  return service().verify(drive, head, cx, count);
}
uint8_t bios_get_params(uint16_t drive, bios_drive_params* out) { return service().get_params(drive, out); }
uint8_t bios_check_extensions(uint16_t drive, uint16_t* support) {
  return service().check_extensions ? service().check_extensions(drive, support) : bios_invalid_function;
}
uint8_t bios_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer) {
  return service().extended_read ? service().extended_read(drive, sector, count, buffer) : bios_invalid_function;
}
uint8_t bios_extended_params(uint16_t drive, bios_ext_params* out) {
  return service().extended_params ? service().extended_params(drive, out) : bios_invalid_function;
}
