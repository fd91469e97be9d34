#include "platform/disk/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Windows start on a page of the drive.
constexpr uint64_t window_align = 4096;

bool holds(const read_ahead_window& w, uint64_t offset, size_t bytes) {
  return w.length != 0 && offset >= w.start && offset - w.start + bytes <= w.length;
}

// The window that a miss at `offset` refills: one whose stream it continues (it lies less
// than a window past that window's end; the nearest such), else an empty one, else the one
// that has served least recently. A jump elsewhere therefore never takes the window of a
// stream that is moving on. `continues` tells which it is.
read_ahead_window& window_for(read_ahead& ra, uint64_t offset, bool& continues) {
  read_ahead_window* next = nullptr;
  for (read_ahead_window& w : ra.windows) {
    if (w.length == 0 || offset < w.start + w.length) continue;
    const uint64_t gap = offset - (w.start + w.length);
    if (gap < read_ahead_window_bytes && (!next || gap < offset - (next->start + next->length))) next = &w;
  }
  continues = next != nullptr;
  if (next) return *next;
  read_ahead_window* oldest = &ra.windows[0];
  for (read_ahead_window& w : ra.windows) {
    if (w.length == 0) return w;
    if (w.used < oldest->used) oldest = &w;
  }
  return *oldest;
}

read_ahead_status direct(read_ahead& ra, uint64_t offset, void* to, size_t bytes, read_ahead_fill fill,
                         void* context) {
  ++ra.fills;
  const ssize_t n = fill(context, offset, to, bytes);
  if (n < 0) return read_ahead_status::failed;
  return static_cast<size_t>(n) < bytes ? read_ahead_status::short_read : read_ahead_status::ok;
}

}  // namespace

read_ahead_status read_ahead_get(read_ahead& ra, uint64_t offset, void* to, size_t bytes, uint64_t drive_bytes,
                                 read_ahead_fill fill, void* context) {
  if (bytes > read_ahead_window_bytes / 2) return direct(ra, offset, to, bytes, fill, context);
  for (read_ahead_window& w : ra.windows) {
    if (!holds(w, offset, bytes)) continue;
    std::memcpy(to, w.bytes.get() + (offset - w.start), bytes);
    w.used = ++ra.clock;
    return read_ahead_status::ok;
  }
  bool continues = false;
  read_ahead_window& w = window_for(ra, offset, continues);
  if (!w.bytes) {
    w.bytes.reset(new (std::nothrow) unsigned char[read_ahead_window_bytes]);
    if (!w.bytes) return direct(ra, offset, to, bytes, fill, context);
  }
  // A stream that moves on reads twice as far ahead as the last time, up to a window; a
  // read elsewhere (an inode, a directory, an index zone) reads only the pages it needs,
  // so that reading at random costs no more than it did without the windows.
  const uint64_t start = offset & ~(window_align - 1);
  const uint64_t needed = (offset + bytes - start + window_align - 1) & ~(window_align - 1);
  uint64_t want = continues ? std::min<uint64_t>(2 * uint64_t{w.length}, read_ahead_window_bytes) : 0;
  want = std::max(want, needed);
  const size_t len = static_cast<size_t>(std::min(want, drive_bytes - start));
  ++ra.fills;
  w.length = 0;
  const ssize_t n = fill(context, start, w.bytes.get(), len);
  if (n < 0) return read_ahead_status::failed;
  w.start = start;
  w.length = static_cast<size_t>(n);
  w.used = ++ra.clock;
  // The drive holds less than it did: what was asked may not be there.
  if (w.length < len) return read_ahead_status::short_read;
  std::memcpy(to, w.bytes.get() + (offset - start), bytes);
  return read_ahead_status::ok;
}
