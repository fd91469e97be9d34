// Moving a file's data from the image to an output descriptor in large pieces: inside the
// kernel where the output allows it, else through one bounded buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/device/volume.h"
#include "lib/disk/disk_extent.h"

// The first sector of `count` blocks of the volume from `block`, when each block's first
// sector is a sector number readdisk takes and one request over them reads what requests of
// each would (disk_range_even).
bool volume_range(const volume& vol, uint64_t block, uint64_t count, uint32_t& sector);

// The bytes one piece of the buffered path holds.
constexpr size_t direct_piece_bytes = size_t{256} << 10;

// How the data reach an output descriptor: a regular file takes writes from a buffer (the
// kernel's own transfers write it in small pieces); pipes and sockets take the image's pages
// from the kernel (sendfile); a device takes writes straight from the image's mapping, whose
// pages are released behind them (/dev/null does not even read them), or else by sendfile.
enum class output_kind { none, file, stream, device };
output_kind output_kind_of(int fd);

// Writes `bytes` bytes of the extent to `out_fd` as `kind` takes them, through `buffer`
// (direct_piece_bytes) where one is needed. Returns how many were written; fewer means that
// the output refused them or failed, or that the image's file ended early: the caller writes
// the rest another way, which meets the same failure if there is one.
uint64_t send_extent(int out_fd, output_kind kind, const image_extent& extent, uint64_t bytes,
                     unsigned char* buffer);

// Writes `bytes` bytes to `fd`, going on after interruptions; returns how many were written.
size_t write_fd(int fd, const unsigned char* from, size_t bytes);

// Space reserved past the end of an output file for the data about to be written there.
struct output_reserve {
  int fd = -1;
  uint64_t end = 0;  // where the reserved space ends
};
// Reserves `bytes` past the end of the regular file `fd` when its offset is that end, the
// data are large and its file system keeps reserved space as unwritten extents: its blocks
// are then laid out at once, not piece by piece. Otherwise, or when the system refuses,
// nothing is reserved.
output_reserve reserve_output(int fd, uint64_t bytes);
// Gives back what of the reserved space lies past the file's end, when the file's offset is
// still that end.
void release_output(const output_reserve& r);
