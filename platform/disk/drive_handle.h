// An open drive: everything about one drive lives in its handle, nothing about it anywhere
// else. Its service answers its requests; when that is the image-file service, the handle
// owns the drive's file or device, its image source, its mapping and the regions kept mapped,
// its read-ahead and its change watch (platform/disk/image_disk.h); and it keeps the geometry
// the disk reader found (lib/disk/disk.h).
//
// Several threads may read one handle at once. What they share, and how it is guarded:
// - the geometry is found once, under geometry_lock, and only read after that;
// - the mapping, with what is kept of it (the runs of requests, the regions kept mapped),
//   serves one request at a time, and a request that comes meanwhile reads the file by a
//   positioned read: nobody waits, and no region is released under a copy from it;
// - the read-ahead windows serve the thread that holds them, another thread meanwhile reads
//   the file directly;
// - a container read at offsets (a VM disk image) has decoders of its own that read one
//   request at a time: those requests are made in turn;
// - the change watch's findings are atomic, and each notice is told once.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/disk/bios_disk.h"

// How far the BIOS extensions reach on the drive, asked the first time a sector past
// cylinder/head/sector reach is wanted.
enum class disk_extensions : uint8_t { not_asked, none, present };

struct disk_geometry {
  int16_t cylinders = 0;     // floppy: tracks; fixed disk: highest cylinder number
  int16_t heads = 0;
  int16_t sectors = 0;       // 0: no geometry obtained yet
  uint32_t total_sects = 0;  // first sector number past cylinder/head/sector reach
  uint16_t drive = 0;        // the drive it belongs to
  uint64_t drive_sects = 0;  // with the extensions present: the drive's sectors (readdisk's limit)
};

// The image-file service's part of a handle (platform/disk/image_disk.cpp).
struct drive_image;
void close_drive_image(drive_image* image);
struct drive_image_closer {
  void operator()(drive_image* image) const { close_drive_image(image); }
};

struct drive_handle {
  uint16_t drive = 0;
  const bios_disk_service* service = nullptr;
  std::string variable;        // the drive's variable, KXFD0 to KXHD5; empty for a drive none names
  bool variable_set = false;   // it was set when the drive was opened
  std::string variable_value;  // to this
  std::unique_ptr<drive_image, drive_image_closer> image;  // null: served otherwise, or missing
  // The disk reader's: written under the lock until `geometry_known` (and, for drive_sects,
  // `extensions`) says it is found, read freely after.
  std::mutex geometry_lock;
  std::atomic<bool> geometry_known{false};
  std::atomic<disk_extensions> extensions{disk_extensions::not_asked};
  disk_geometry geometry{};
};

// The handle of `drive`, served by the service installed now. A drive that one caller holds
// open is shared with every other that opens it while its variable names the same file and
// the same service serves it, so that a run opens each image once; it closes with its last
// holder. A drive that cannot be opened gives a handle all the same, whose requests fail as
// the service answers for a missing drive (the service has told why, as a notice).
std::shared_ptr<drive_handle> open_drive(uint16_t drive);

// What a holder of drives is told of each drive opened from now on, on the thread that opens
// it (a tool keeps them, to ask them at its end whether their images changed); null: nothing.
using drive_open_listener = void (*)(const std::shared_ptr<drive_handle>& drive);
void listen_to_opened_drives(drive_open_listener listener);
