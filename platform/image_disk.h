// The image-file disk service: the BIOS requests answered from the image files or raw
// devices that the drive variables name (platform/image_drives.h), read in place through the
// image sources (platform/image_source.h). It is the service bios_disk.h falls back to; a new
// kind of disk file plugs in as an image source, a new way of serving drives as a service.
#pragma once
#include <cstdint>

#include "platform/bios_disk.h"

// The requests, as bios_disk_service calls them.
uint8_t image_disk_reset(uint16_t drive);
uint8_t image_disk_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer);
uint8_t image_disk_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count);
uint8_t image_disk_get_params(uint16_t drive, bios_drive_params* out);
uint8_t image_disk_check_extensions(uint16_t drive, uint16_t* support);
uint8_t image_disk_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer);
uint8_t image_disk_extended_params(uint16_t drive, bios_ext_params* out);

// Image-file service state: which file serves a drive (the environment variable names it).
// Forgets every open image, so that a changed variable is seen (used by tests).
void image_disk_forget();
// Whether image files opened from now on are mapped (the default) or, as raw devices and
// images that cannot be mapped are, read by positioned reads (used by tests).
void image_disk_map_images(bool map);
// True when an image opened during this run has changed since (reported once, as a read that
// met the change would be): a cut inside the last page read is seen by no read, so whoever is
// about to keep what was read asks first.
bool image_disk_changed();
