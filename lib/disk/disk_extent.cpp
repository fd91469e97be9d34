/*
 * Lets a request over many sectors reach the image service only after disk_range_even has accepted
 * the whole range.
 */
#include "lib/disk/disk_extent.h"

#include "lib/disk/disk.h"

bool disk_range_even(const drive_handle& drive, uint32_t sector, uint64_t count) {
  if (!drive.geometry_known.load() || count == 0) return false;
  const disk_geometry& g = drive.geometry;
  const uint64_t end = uint64_t{sector} + count;
  if (end <= g.total_sects) return true;
  // With total_sects 1000, 20 sectors from 990 straddle the limit and fail; from 1000 they pass if
  // extensions are already known present and drive_sects is at least 1020.
  return sector >= g.total_sects && drive.extensions.load() == disk_extensions::present && end <= g.drive_sects;
}

bool disk_extent(drive_handle& drive, uint32_t sector, uint64_t count, image_extent* out) {
  return disk_range_even(drive, sector, count) && image_disk_extent(drive, sector, count, out);
}

bool disk_read_quietly(drive_handle& drive, uint32_t sector, uint64_t count, void* buffer) {
  return disk_range_even(drive, sector, count) && image_disk_read_quietly(drive, sector, count, buffer);
}
