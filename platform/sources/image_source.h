// Disks held inside other files: VM disk images, floppy archive formats, compressed images and
// archives. Each format is an image source: recognised by the file's content (never its name),
// then read at offsets. The disk service serves a source's bytes as it serves a raw image's,
// so nothing above it knows where the sectors come from.
//
// A new format plugs in as one opener in the table of platform/sources/image_source.cpp.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/disk/read_ahead.h"

// The cylinders, heads and sectors a floppy was recorded with, where its format keeps them.
struct source_geometry {
  uint16_t cylinders = 0;  // 0: the format records none
  uint16_t heads = 0;
  uint16_t sectors = 0;
};

struct image_source {
  std::string format;           // its name in messages: "qcow2", "VHD", "ImageDisk", "gzip"...
  uint64_t size = 0;            // bytes of the disk it holds; reads past it are never made
  source_geometry geometry;     // floppy formats that record it
  std::shared_ptr<void> state;  // the format's own, released with the source
  read_ahead_fill read = nullptr;  // read(state.get(), offset, to, len): bytes read, or -1
  // A source that unpacks the disk into a file of its own (unlinked, or in memory) gives its
  // descriptor here instead of `read`; the service reads it as it reads a raw image.
  int fd = -1;
};

// How a look at one file ended.
enum class source_status {
  raw,       // none of the formats: a raw image (or a device)
  opened,    // `out` is ready
  refused,   // one of the formats, which cannot be read: `reason` says why
};

// What one format's opener is given: the file, open read-only, its size and its first bytes
// (fewer when the file is shorter), and the member named after "#" in the drive variable
// (empty when none is).
struct source_file {
  int fd;
  const std::string& path;
  uint64_t size;
  const unsigned char* head;
  size_t head_len;
  const std::string& member;
};

// Bytes of a file's start that the openers look at.
constexpr size_t source_head_bytes = 4096;

// An opener: raw when the file is not of its format; else opened or refused, with a reason
// that names the format ("qcow2: encrypted images are not supported").
using source_opener = source_status (*)(const source_file& file, image_source& out, std::string& reason);

// Looks at the file with every opener built in, in the table's order.
source_status open_image_source(int fd, const std::string& path, uint64_t size, const std::string& member,
                                image_source& out, std::string& reason);

// A file to unpack a disk into, read and written through the descriptor returned: unlinked
// from its creation, in $TMPDIR or /tmp, else in memory; never beside the image. -1 (and a
// reason) when none can be had.
int source_scratch_file(std::string& reason);

// Writes all of `len` bytes at `offset` of `fd`; false on a failure.
bool source_write_all(int fd, uint64_t offset, const void* from, size_t len);

// What a packed disk may unpack to, so that a decompression bomb is refused: any size up to
// the floor, beyond it no more than the ratio to its packed size, and never past the limit.
constexpr uint64_t source_unpack_floor = uint64_t{64} << 20;
constexpr uint64_t source_unpack_ratio = 1000;
constexpr uint64_t source_unpack_limit = uint64_t{16} << 30;
uint64_t source_unpack_allowed(uint64_t packed);
// The reason given for a disk of `packed` bytes that unpacks past what it may.
std::string source_unpack_refusal(uint64_t packed);

// The memory one decoder of a packed disk may take (an LZMA dictionary, a zstd window), and
// never more than the disk may unpack to: what the strongest presets of the packers ask for
// (xz -9 64 MiB, zstd --ultra -22 128 MiB), far below the gigabyte a hostile header may
// declare.
constexpr uint64_t source_decoder_memory_limit = uint64_t{128} << 20;

// The formats this build reads besides raw images, as one line for help texts and messages:
// "qcow2, VMDK, ..." (empty when none).
std::string source_formats();
