// The requests of the BIOS disk service (interrupt 13h) that the disk reader relies on: the
// four of every BIOS, and the extensions' check, read and parameters that later BIOSes added
// for sectors past cylinder/head/sector reach. A service is a record of functions; the tools
// use the image-file service, the tests install a scripted fake. Statuses are BIOS status
// bytes: 0 is success.
#pragma once
#include <cstdint>

// Register answer of "get drive parameters" (function 8).
struct bios_drive_params {
  uint8_t ch;  // low 8 bits of the highest cylinder number
  uint8_t cl;  // highest sector number in bits 0-5, cylinder bits 8-9 in bits 6-7
  uint8_t dh;  // highest head number
  uint8_t dl;  // number of drives
};

// Answer of the extensions' "get drive parameters" (function 48h), the fields that matter here.
struct bios_ext_params {
  uint32_t cylinders, heads, sectors_per_track;  // informational
  uint64_t sectors;                              // number of sectors on the drive
};

// Bytes of a sector, on every drive and in every disk container.
constexpr uint32_t SECTOR_SIZE = 512;

// The BIOS's drive numbers: the floppy drives from 0, the fixed disks from 0x80 (the two
// that kx reads).
constexpr uint16_t FLOPPY_DRIVES = 10;
constexpr uint16_t FIRST_FIXED_DISK = 0x80;
constexpr uint16_t SECOND_FIXED_DISK = FIRST_FIXED_DISK + 1;
inline bool is_fixed_disk(uint16_t drive) { return drive >= FIRST_FIXED_DISK; }

// Status bytes of the BIOS disk service, shared by the disk reader and the services.
constexpr uint8_t bios_st_ok = 0;
constexpr uint8_t bios_st_address_mark = 2;  // address mark not found
constexpr uint8_t bios_st_sector_not_found = 4;
constexpr uint8_t bios_st_media_changed = 6;
constexpr uint8_t bios_st_illegal_drive = 7;  // also: drive parameter activity failed
constexpr uint8_t bios_st_timeout = 128;      // drive not ready

// Bit 0 of the extensions' support bits: the extended read and parameters requests exist.
constexpr uint16_t bios_ext_disk_access = 1;
// What a BIOS answers for a request it does not have.
constexpr uint8_t bios_invalid_function = 1;

struct drive_handle;

// The requests are made of an open drive (platform/disk/drive_handle.h), whose number the
// service reads from it. cx packs the cylinder and the sector as the BIOS does:
// ch = cylinder & 0xff, cl = sector | ((cylinder >> 2) & 0xc0).
struct bios_disk_service {
  uint8_t (*reset)(drive_handle& drive);
  uint8_t (*read)(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer);
  uint8_t (*verify)(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count);
  uint8_t (*get_params)(drive_handle& drive, bios_drive_params* out);
  // The extensions (functions 41h, 42h, 48h); null in a service that predates them.
  uint8_t (*check_extensions)(drive_handle& drive, uint16_t* support);
  uint8_t (*extended_read)(drive_handle& drive, uint64_t sector, uint16_t count, void* buffer);
  uint8_t (*extended_params)(drive_handle& drive, bios_ext_params* out);
};

// Installs the service that drives opened from now on are served by, and returns the one it
// replaces; null restores the image-file service.
const bios_disk_service* bios_use_service(const bios_disk_service* service);
// The service a drive opened now would get: the installed one, or the image-file service.
const bios_disk_service* bios_current_service();
const bios_disk_service* bios_image_service();

uint8_t bios_reset(drive_handle& drive);
uint8_t bios_read(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer);
uint8_t bios_verify(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count);
uint8_t bios_get_params(drive_handle& drive, bios_drive_params* out);
// These answer bios_invalid_function when the service has no extensions.
uint8_t bios_check_extensions(drive_handle& drive, uint16_t* support);
uint8_t bios_extended_read(drive_handle& drive, uint64_t sector, uint16_t count, void* buffer);
uint8_t bios_extended_params(drive_handle& drive, bios_ext_params* out);

inline uint16_t bios_pack_cx(uint16_t cylinder, uint16_t sector) {
  return static_cast<uint16_t>(((cylinder & 0xff) << 8) | (sector & 0x3f) | ((cylinder >> 2) & 0xc0));
}
inline uint16_t bios_cx_cylinder(uint16_t cx) {
  return static_cast<uint16_t>((cx >> 8) | ((cx & 0xc0) << 2));
}
inline uint16_t bios_cx_sector(uint16_t cx) { return static_cast<uint16_t>(cx & 0x3f); }

// Geometry rules of the image-file service, shared with the fake so both answer alike.
struct image_geometry {
  bool fixed;              // fixed disk (true) or floppy
  uint16_t cylinders;      // floppy: tracks; fixed disk: highest cylinder number reported
  uint16_t heads;          // number of heads
  uint16_t sectors;        // sectors per track
  bool extensions;         // the drive reports the extensions: every fixed disk, and a floppy
                           // image of no standard size (a superfloppy), whose sectors past
                           // the format are reached through them
};
image_geometry floppy_geometry_for_size(uint64_t bytes);
image_geometry fixed_geometry_for_size(uint64_t bytes);

// Where a request lands in an image of `size` bytes with geometry `g`: 0 and the image's
// first sector number, or the BIOS status of the refusal (4 for a sector the image lacks).
uint8_t image_locate(const image_geometry& g, uint64_t size, uint8_t head, uint16_t cx, uint16_t count,
                     uint64_t& first);
// The same for an extended request, by absolute sector number.
uint8_t image_locate_extended(const image_geometry& g, uint64_t size, uint64_t sector, uint16_t count);
