#include "lib/fs/file_runs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fs/zone_walk.h"

namespace {

// The block being handed on: every block read on its own is read here. One a thread: the tree
// copy reads files on several at once.
thread_local unsigned char data_block[MAX_BLOCK_SIZE];

// The first sector of `count` blocks of the volume from `block`, when each block's first sector
// is a sector number readdisk takes and one request over them reads what requests of each would.
bool volume_range(const volume& vol, uint64_t block, uint64_t count, uint32_t& sector) {
  const uint64_t first = uint64_t{vol.first_sector} + block * vol.block_sectors;
  const uint64_t sectors = count * vol.block_sectors;
  if (first + sectors > uint64_t{1} << 32) return false;
  sector = static_cast<uint32_t>(first);
  return disk_range_even(*vol.disk, sector, sectors);
}

// Reads `bytes` bytes at `offset` of `fd`; false when the file ends first or a read fails.
bool read_whole(int fd, unsigned char* to, size_t bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = pread(fd, to + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct run_reader {
  kx_fs::zone_walk* w;
  run_sink* sink;
  uint64_t remaining = 0;  // bytes of the file not yet handed on
  bool pieces = true;      // off for good once a piece falls short
  bool stopped = false;
  uint32_t first = 0;  // the run held back: `count` zones from `first`
  uint64_t count = 0;
  // Where in the run the zones of each depth begin: a run may go on from one tree of the lists
  // into the next, and a failed block is reported at its own depth.
  uint64_t depth_from[4] = {};
  int last_depth = 0;

  const volume& vol() const { return *w->vol; }

  bool give(run_kind kind, uint64_t bytes, const unsigned char* data, uint64_t& taken) {
    file_run run;
    run.kind = kind;
    run.bytes = bytes;
    run.data = data;
    taken = 0;
    if (!sink->take(run, taken)) stopped = true;
    return !stopped;
  }

  // Hands on a block, a hole or the end of a run, whose bytes are taken whole or not at all.
  bool give(run_kind kind, uint64_t bytes, const unsigned char* data = nullptr) {
    uint64_t taken = 0;
    if (!give(kind, bytes, data, taken)) return false;
    remaining -= bytes;
    return true;
  }

  uint64_t cut(uint64_t bytes) const { return std::min(bytes, remaining); }

  bool operator()(uint32_t zone, uint64_t n, int depth) {
    if (zone != 0 && count != 0 && zone == first + count) {
      if (depth != last_depth) {
        for (int d = last_depth + 1; d <= depth; ++d) depth_from[d] = count;
        last_depth = depth;
      }
      ++count;
      return true;
    }
    if (!flush()) return false;
    if (zone == 0) return give(run_kind::hole, cut(n * kx_fs::zone_bytes(*w)));
    first = zone;
    count = 1;
    last_depth = depth;
    for (int d = 0; d <= depth; ++d) depth_from[d] = 0;
    return true;
  }

  int depth_of(uint64_t zone_in_run) const {
    int d = last_depth;
    while (d > 0 && depth_from[d] > zone_in_run) --d;
    return d;
  }

  // An index zone that lies in the image's file can only fail to be read if the image changes
  // meanwhile: the run goes on past it.
  bool before_index(uint32_t zone) {
    uint32_t sector = 0;
    if (count != 0 && pieces && volume_range(vol(), uint64_t{zone} * w->zone_blocks, w->zone_blocks, sector) &&
        disk_extent(*vol().disk, sector, uint64_t{w->zone_blocks} * vol().block_sectors, nullptr)) {
      return true;
    }
    return flush();
  }

  // Moves the run in pieces; false when one falls short, with `done` the bytes of the file
  // taken so far. Every piece of a container is read, also those past the file's end; the
  // image's file is read only up to it.
  bool move_in_pieces(uint32_t sector, uint64_t run_blocks, uint64_t wanted, uint64_t& done) {
    const volume& v = vol();
    image_extent extent;
    const bool in_file = disk_extent(*v.disk, sector, run_blocks * v.block_sectors, &extent);
    if (in_file && sink->extents) {
      file_run run;
      run.kind = run_kind::image;
      run.bytes = wanted;
      run.extent = extent;
      if (!sink->take(run, done)) stopped = true;
      return !stopped && done == wanted;
    }
    const uint64_t piece_blocks = sink->piece_bytes / v.block_size;
    for (uint64_t b = 0; b < run_blocks; b += piece_blocks) {
      const uint64_t n = std::min(piece_blocks, run_blocks - b);
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(n * v.block_size, wanted - done));
      if (in_file) {
        if (bytes == 0) break;
        if (!read_whole(extent.fd, sink->piece_buffer, bytes, extent.offset + b * v.block_size)) return false;
      } else if (!disk_read_quietly(*v.disk, static_cast<uint32_t>(sector + b * v.block_sectors),
                                    n * v.block_sectors, sink->piece_buffer)) {
        return false;
      }
      uint64_t taken = 0;
      if (!give(run_kind::piece, bytes, sink->piece_buffer, taken)) return false;
      done += std::min<uint64_t>(taken, bytes);
      if (taken < bytes) return false;
    }
    return true;
  }

  bool flush() {
    if (count == 0) return true;
    const uint64_t zones = count;
    count = 0;
    const uint32_t size = vol().block_size;
    const uint64_t run_blocks = zones * w->zone_blocks;
    const uint64_t wanted = cut(run_blocks * size);
    uint64_t sent = 0;
    uint32_t sector = 0;
    if (pieces && volume_range(vol(), uint64_t{first} * w->zone_blocks, run_blocks, sector)) {
      if (!sink->start_run()) {
        stopped = true;
        return false;
      }
      const bool whole = move_in_pieces(sector, run_blocks, wanted, sent);
      remaining -= sent;
      if (stopped) return false;
      if (whole) return give(run_kind::whole_run, 0);
      pieces = false;
    }
    // The rest, from the block where the pieces stopped.
    for (uint64_t b = sent / size; b < run_blocks; ++b) {
      const uint64_t z = b / w->zone_blocks;
      const uint32_t zone = first + static_cast<uint32_t>(z);
      if (!kx_fs::read_block(*w, zone, static_cast<uint32_t>(b % w->zone_blocks), depth_of(z), data_block)) {
        return false;
      }
      const uint32_t skip = b == sent / size ? static_cast<uint32_t>(sent % size) : 0;
      if (!give(run_kind::block, cut(size - skip), data_block + skip)) return false;
    }
    return true;
  }
};

}  // namespace

file_runs_result each_file_run(const volume& vol, const minix_inode& inode, run_sink& sink, walk_site site) {
  file_runs_result result;
  kx_fs::zone_walk w;
  if (!kx_fs::start_walk(w, inode, vol, site)) {
    result.failure = w.failure;
    result.failed_at = w.failed_at;
    return result;
  }
  if (inode.i_size < 0) {
    result.negative_size = true;
    return result;
  }
  run_reader reader{&w, &sink};
  reader.remaining = static_cast<uint64_t>(inode.i_size);
  reader.pieces = sink.piece_buffer && sink.piece_bytes >= vol.block_size;
  kx_fs::walk_zones(w, inode, reader);
  reader.flush();
  result.failure = w.failure;
  result.failed_at = w.failed_at;
  result.stopped = reader.stopped;
  if (!reader.stopped && !w.failure.failed()) {
    if (w.repeated) {
      result.damage = KX_REPEATED_ZONE;
    } else if (w.covered < w.needed) {
      result.damage = KX_DAMAGED_FILE;
    }
  }
  return result;
}
