// Where a drive's sectors lie in a host file, for a caller that moves them on without copying
// them through its own memory (sendfile from the image to the output).
#pragma once
#include <cstdint>

struct drive_handle;

struct image_extent {
  int fd = -1;          // the raw image, or the file a container unpacked its disk into
  uint64_t offset = 0;  // of the first sector in that file
  const unsigned char* mapped = nullptr;  // the same bytes in the service's read-only mapping, if any
};

// Where the `count` sectors from absolute sector `sector` of `drive` lie, when the image-file
// service serves the drive and one file holds all of them: false for a scripted service, a
// drive that is missing or found changed, a container read at offsets, and sectors past the
// disk's end (the block reads then give the status a request would). With `out` null it only
// answers whether they do; else it also checks, as a run of requests does, that the image's
// file has kept its size.
bool image_disk_extent(drive_handle& drive, uint64_t sector, uint64_t count, image_extent* out);

// Reads the `count` sectors from `sector` of `drive` into `buffer` in one read, when the drive
// is a container read at offsets (a VM disk image): false, with nothing said and nothing
// remembered, when that read fails or the drive is of another kind; the block reads then meet
// and report the failure as they would.
bool image_disk_read_quietly(drive_handle& drive, uint64_t sector, uint64_t count, void* buffer);
