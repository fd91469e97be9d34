// The image-file disk service: the BIOS requests answered from the image files or raw
// devices that the drive variables name (platform/disk/image_drives.h), read in place through the
// image sources (platform/sources/image_source.h). It is the service bios_disk.h falls back to; a new
// kind of disk file plugs in as an image source, a new way of serving drives as a service.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk/bios_disk.h"

struct drive_handle;

// The requests, as bios_disk_service calls them.
uint8_t image_disk_reset(drive_handle& drive);
uint8_t image_disk_read(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer);
uint8_t image_disk_verify(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count);
uint8_t image_disk_get_params(drive_handle& drive, bios_drive_params* out);
uint8_t image_disk_check_extensions(drive_handle& drive, uint16_t* support);
uint8_t image_disk_extended_read(drive_handle& drive, uint64_t sector, uint16_t count, void* buffer);
uint8_t image_disk_extended_params(drive_handle& drive, bios_ext_params* out);

// Opens the image that `value`, the drive's variable, names into the handle: nothing is
// attached (and a notice told) when it names nothing that can be read.
void attach_drive_image(drive_handle& drive, const char* value);

// Whether image files opened from now on are mapped (the default) or, as raw devices and
// images that cannot be mapped are, read by positioned reads (used by tests, and by kxmount,
// whose many threads a mapping's releases would interrupt).
void image_disk_map_images(bool map);
// True when the drive's image has changed since it was opened (told once, as a read that met
// the change would be): a cut inside the last page read is seen by no read, so whoever is
// about to keep what was read asks first, and a tool asks at its end.
bool drive_changed(drive_handle& drive);
// The same question, with nothing told and nothing marked: for a reader that leaves the telling
// to whoever comes first in its caller's order.
bool drive_seems_changed(const drive_handle& drive);

// What the service has to tell of a drive, once each, as it arises: the tool words it.
enum class disk_notice_kind {
  cannot_open,        // the variable names nothing that can be opened: `reason` is the system's
  refused,            // a container of a format that cannot be read: `reason` says why
  changed,            // the image changed while being read: its requests fail from then on
  sector_unreadable,  // a container whose disk's `sector` could not be had: `reason` is its format
  interrupted_write,  // an undo journal lies beside the image: `reason` is its name
};
struct disk_notice {
  disk_notice_kind kind;
  std::string var;   // the drive variable, KXFD0 to KXHD5
  std::string path;  // the file it names
  std::string reason;
  uint64_t sector;
};
using disk_notice_listener = void (*)(const disk_notice&);
// With a listener, each notice is handed to it as it arises, on the thread of the request;
// without (the start), notices are kept, in their order, until taken.
void listen_to_disk_notices(disk_notice_listener listener);
std::vector<disk_notice> take_disk_notices();
