// The host file that holds sectors of a drive, and the ranges of sectors that one request can
// read as their blocks' own requests would, for moving a file's data out in large pieces.
#pragma once
#include <cstdint>

#include "platform/disk/drive_handle.h"
#include "platform/disk/image_direct.h"

// True when readdisk, with the geometry it holds now, reaches the `count` sectors from
// `sector` of `drive` all by the same kind of request (by cylinder, head and sector, or all by
// number), so that one request over them meets the limits that requests over its parts meet.
bool disk_range_even(const drive_handle& drive, uint32_t sector, uint64_t count);

// Where those sectors lie in one host file, when disk_range_even holds and the image-file
// service serves the drive from a file it can give (see image_disk_extent; with `out` null,
// only whether they do).
bool disk_extent(drive_handle& drive, uint32_t sector, uint64_t count, image_extent* out);

// Reads those sectors in one read, when disk_range_even holds and the drive is a container
// read at offsets (see image_disk_read_quietly).
bool disk_read_quietly(drive_handle& drive, uint32_t sector, uint64_t count, void* buffer);
