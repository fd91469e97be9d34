// A file's data handed to a caller as runs, in the file's order and cut at its size: what lies
// in the image's file (for the caller to move from there), what was read into memory, holes,
// and the failed read that ends them. The caller writes; the reader only reads.
//
// Consecutive zones make one run, held back until a zone that does not continue it, a hole,
// an index zone whose read may fail, or the end of the file, so that the runs and a failure
// come in the order of a read block by block. A run is moved in large pieces where the sink
// allows it: as an extent of the image's file, else read a piece at a time (from that file, or
// by one request of a container each). Whatever a piece leaves undone, and every run once a
// piece has fallen short, comes block by block; every block of a zone is read, also those past
// the end of the file (their part of the file is empty).
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/device/volume.h"
#include "lib/disk/disk_extent.h"
#include "lib/fs/fs.h"
#include "lib/fs/walk_place.h"

enum class run_kind : uint8_t {
  image,      // `extent`: the bytes lie there in the image's file
  piece,      // `data`: a piece of a run, read in one request
  block,      // `data`: one block read on its own
  hole,       // zeros
  whole_run,  // the pieces of a run have all been taken: no bytes
};

struct file_run {
  run_kind kind = run_kind::hole;
  uint64_t bytes = 0;  // of the file's data (a piece or a block past its end has none)
  const unsigned char* data = nullptr;
  image_extent extent;
};

struct run_sink {
  // Takes runs in the image's file as extents; else they are read into `piece_buffer`, of
  // `piece_bytes` (a multiple of every block size), or, without one, block by block.
  bool extents = false;
  unsigned char* piece_buffer = nullptr;
  size_t piece_bytes = 0;

  // Called before a run is moved in pieces; false ends the reading.
  virtual bool start_run() { return true; }
  // Takes `run` and sets `taken` to the bytes of it that were written: for an extent or a piece,
  // fewer than its bytes sends the rest of its run, and every later run, block by block. False
  // ends the reading.
  virtual bool take(const file_run& run, uint64_t& taken) = 0;

 protected:
  ~run_sink() = default;
};

struct file_runs_result {
  kx_status failure;     // a read that failed, or memory: the runs ended there
  walk_place failed_at;  // where in the lists
  // KX_DAMAGED_FILE: the size exceeds what the zone lists can reach; KX_REPEATED_ZONE: the
  // lists name a zone twice and the runs ended there. Only when nothing failed or stopped.
  lib_status damage = 0;
  bool negative_size = false;  // no runs at all
  bool stopped = false;        // the sink ended the reading
};

// Hands the data of `inode` to `sink`; failures of reads are reported as `site` names them.
file_runs_result each_file_run(const volume& vol, const minix_inode& inode, run_sink& sink,
                               walk_site site = walk_site::min2dos);
