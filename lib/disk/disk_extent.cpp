/*
 * Lets a run of sectors go to the image service as one request only when the cached geometry shows
 * that a single kind of read covers it all; without that drive's geometry the answer is false.
 */
#include "lib/disk/disk_extent.h"

#include "lib/disk/disk.h"

bool disk_range_even(uint16_t drive, uint32_t sector, uint64_t count) {
  const disk_geometry& g = current_geometry();
  if (g.sectors == 0 || g.drive != drive || count == 0) return false;
  const uint64_t end = uint64_t{sector} + count;
  if (end <= g.total_sects) return true;
  // With total_sects 2880, a range from 2870 to 2889 straddles the boundary and is refused.
  return sector >= g.total_sects && g.extensions == disk_extensions::present && end <= g.drive_sects;
}

bool disk_extent(uint16_t drive, uint32_t sector, uint64_t count, image_extent* out) {
  return disk_range_even(drive, sector, count) && image_disk_extent(drive, sector, count, out);
}

bool disk_read_quietly(uint16_t drive, uint32_t sector, uint64_t count, void* buffer) {
  return disk_range_even(drive, sector, count) && image_disk_read_quietly(drive, sector, count, buffer);
}
