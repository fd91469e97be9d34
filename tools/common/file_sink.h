// The writing of a Minix file's data to an output stream, from the runs lib/fs/file_runs.h
// reads: block by block through the stream, or runs in large pieces to its descriptor, inside
// the kernel where the output allows it, else through one bounded buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/device/volume.h"
#include "lib/fs/file_runs.h"
#include "lib/fs/fs.h"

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

// What min2dos reports back to its caller.
struct min2dos_result {
  int write_errno = 0;        // non-zero: a write to the stream failed (errno); the walk stopped there
  // KX_DAMAGED_FILE: the file's size exceeds what its zone lists can reach; KX_REPEATED_ZONE:
  // the lists name a zone twice, and the walk stopped there. What came before was written.
  lib_status damage = 0;
  bool negative_size = false;  // the inode's i_size is negative: nothing was written
  kx_status failure;           // a read that failed, or memory: the walk stopped there
};

// The state of one extraction, which write_block follows and updates.
struct extraction_state {
  int32_t remaining = 0;          // bytes of the file not yet written
  bool eof_mark_written = false;  // byte 26 has been written during this extraction
  int write_errno = 0;            // the first failed write (errno); later blocks are not written
};

// Writes the part of one block of `block_size` bytes that still belongs to the file:
// unchanged, or with a CR before every LF and, at the end of a file written to a stream other
// than stdout, one byte 26. Called by min2dos for each data block (holes included, as zeros)
// that it does not write in large pieces.
void write_block(const unsigned char* data, uint32_t block_size, extraction_state& state, uint8_t translate,
                 FILE* stream);

// Copies `bytes` bytes to `to` with a CR before every LF; returns how many it put there (at
// most twice `bytes`).
size_t to_crlf(const unsigned char* from, size_t bytes, unsigned char* to);

// Streams the file's data to `stream`; `translate` turns LF into CR LF and ends a DOS file
// (a stream other than stdout) with byte 26.
min2dos_result min2dos(uint8_t translate, const minix_inode& inode, const volume& vol, FILE* stream);
