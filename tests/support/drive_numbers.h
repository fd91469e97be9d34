// The library's drive requests by drive number, as the tests name drives: each number stands
// for the handle the test holds open for it (opened at first use, kept until
// forget_test_drives), so that a test reads one drive through one handle as a tool does.
#pragma once
#include <cstdint>
#include <memory>

#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "lib/disk/disk.h"
#include "lib/disk/disk_extent.h"
#include "platform/disk/drive_handle.h"
#include "platform/disk/image_direct.h"
#include "platform/disk/image_disk.h"

// The test's handle of `drive`: opened anew when its variable or the service has changed.
const std::shared_ptr<drive_handle>& test_drive_ptr(uint16_t drive);
inline drive_handle& test_drive(uint16_t drive) { return *test_drive_ptr(drive); }
// Lets go of every handle the test holds, so that the next use opens the drive afresh.
void forget_test_drives();

// The geometry of the drive a test asked for last, as the reader found it.
const disk_geometry& current_geometry();
// Forgets the geometry of every drive the test holds.
void reset_geometry();
uint32_t disk_sectors();
uint16_t last_test_drive();

inline lib_status readdisk(uint16_t drive, uint32_t sector, uint16_t count, void* buffer) {
  return readdisk(test_drive(drive), sector, count, buffer);
}
inline lib_status get_geometry(uint16_t drive) { return get_geometry(test_drive(drive)); }
inline floppy_probe_result probe_floppy(uint16_t drive) { return probe_floppy(test_drive(drive)); }
inline lib_status get_part(uint16_t drive, part_table& table, int last_slot = primary_slots - 1) {
  return get_part(test_drive(drive), table, last_slot);
}
inline int getfstype(uint16_t drive, const part_entry& entry, fs_variant* variant = nullptr,
                     unsigned char* super_sector = nullptr) {
  return getfstype(test_drive(drive), entry, variant, super_sector);
}
inline lib_status read_part_sector(uint16_t drive, uint32_t start, uint64_t offset, void* buffer) {
  return read_part_sector(test_drive(drive), start, offset, buffer);
}
inline lib_status each_minix_device(uint16_t drive, part_table& table, const std::function<bool(int index)>& visit) {
  return each_minix_device(test_drive(drive), table, visit);
}
inline kx_status name2parms(uint16_t& drive, uint16_t& part_index, const char* name, part_table& table) {
  std::shared_ptr<drive_handle> disk;
  return name2parms(drive, part_index, name, table, disk);
}
inline kx_status init_fs(uint16_t drive, uint16_t part_index, const part_table& table, volume& vol,
                         const recognition_prefixes& prefixes = init_fs_prefixes, unsigned char* super_sector = nullptr) {
  return init_fs(test_drive_ptr(drive), part_index, table, vol, prefixes, super_sector);
}
inline kx_status drive_failure(const char* prefix, int code, uint16_t drive) {
  return drive_failure(prefix, code, test_drive_ptr(drive));
}
inline bool disk_range_even(uint16_t drive, uint32_t sector, uint64_t count) {
  return disk_range_even(test_drive(drive), sector, count);
}
inline bool disk_extent(uint16_t drive, uint32_t sector, uint64_t count, image_extent* out) {
  return disk_extent(test_drive(drive), sector, count, out);
}
inline bool disk_read_quietly(uint16_t drive, uint32_t sector, uint64_t count, void* buffer) {
  return disk_read_quietly(test_drive(drive), sector, count, buffer);
}
inline bool image_disk_extent(uint16_t drive, uint64_t sector, uint64_t count, image_extent* out) {
  return image_disk_extent(test_drive(drive), sector, count, out);
}
inline bool image_disk_read_quietly(uint16_t drive, uint64_t sector, uint64_t count, void* buffer) {
  return image_disk_read_quietly(test_drive(drive), sector, count, buffer);
}
inline uint8_t bios_reset(uint16_t drive) { return bios_reset(test_drive(drive)); }
inline uint8_t bios_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  return bios_read(test_drive(drive), head, cx, count, buffer);
}
inline uint8_t bios_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count) {
  return bios_verify(test_drive(drive), head, cx, count);
}
inline uint8_t bios_get_params(uint16_t drive, bios_drive_params* out) { return bios_get_params(test_drive(drive), out); }
inline uint8_t bios_check_extensions(uint16_t drive, uint16_t* support) {
  return bios_check_extensions(test_drive(drive), support);
}
inline uint8_t bios_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer) {
  return bios_extended_read(test_drive(drive), sector, count, buffer);
}
inline uint8_t bios_extended_params(uint16_t drive, bios_ext_params* out) {
  return bios_extended_params(test_drive(drive), out);
}
// The image-file service's requests, made of the test's handle whatever service is installed.
inline uint8_t image_disk_reset(uint16_t drive) { return image_disk_reset(test_drive(drive)); }
inline uint8_t image_disk_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  return image_disk_read(test_drive(drive), head, cx, count, buffer);
}
inline uint8_t image_disk_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count) {
  return image_disk_verify(test_drive(drive), head, cx, count);
}
inline uint8_t image_disk_get_params(uint16_t drive, bios_drive_params* out) {
  return image_disk_get_params(test_drive(drive), out);
}
inline uint8_t image_disk_check_extensions(uint16_t drive, uint16_t* support) {
  return image_disk_check_extensions(test_drive(drive), support);
}
inline uint8_t image_disk_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer) {
  return image_disk_extended_read(test_drive(drive), sector, count, buffer);
}
inline uint8_t image_disk_extended_params(uint16_t drive, bios_ext_params* out) {
  return image_disk_extended_params(test_drive(drive), out);
}
// Whether an image a test holds open has changed since it was opened.
bool image_disk_changed();
bool image_disk_seems_changed();
