// A small read-ahead for drives that are read by positioned reads (raw devices, images that
// cannot be mapped): a few windows of the drive's bytes, each refilled by one read where a
// request misses. A file's data and its index zones lie apart, and a directory walk reads
// inodes and directories in turn, so the windows follow separate streams: a miss refills
// the window whose stream it continues, reading further ahead as the stream goes on, or
// else, with only the pages it needs, the window that has served least recently. The
// memory is the windows' alone, whatever the drive's size.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr int read_ahead_windows = 4;
constexpr size_t read_ahead_window_bytes = size_t{64} << 10;

// Reads `len` bytes at `offset` into `to`: the bytes read (fewer where the drive ends), or
// -1 on a failure.
using read_ahead_fill = ssize_t (*)(void* context, uint64_t offset, void* to, size_t len);

struct read_ahead_window {
  uint64_t start = 0;   // the drive's offset of the first byte held
  size_t length = 0;    // bytes held; 0 for an empty window
  uint64_t used = 0;    // when the window last served
  std::unique_ptr<unsigned char[]> bytes;  // allocated at the first fill
};

struct read_ahead {
  read_ahead_window windows[read_ahead_windows];
  uint64_t clock = 0;
  uint64_t fills = 0;  // reads made of the drive, windows and large requests alike
};

enum class read_ahead_status { ok, failed, short_read };

// Serves `bytes` bytes at `offset` of a drive of `drive_bytes` bytes (the caller has checked
// that they lie on it) into `to`. A request larger than half a window is read directly.
read_ahead_status read_ahead_get(read_ahead& ra, uint64_t offset, void* to, size_t bytes, uint64_t drive_bytes,
                                 read_ahead_fill fill, void* context);
