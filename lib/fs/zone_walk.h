// Internal to lib/fs: the walk of an inode's zone lists that read_file and the run reader share.
//
// The walk covers the file's size, ceil(i_size / zone bytes) zones, in the order of the
// zone lists: the seven direct slots, the single-indirect zone (slot 7), the double-indirect
// zone (slot 8) and, on V2 and V3, the triple-indirect zone (slot 9). A zero zone number inside the
// size is a hole: a zero data zone stands for one zone of zeros, a zero index zone for all
// the zones it would list. Holes are not read. Each index zone is read whole, in one request,
// into the buffer of its level: A (level 1) for the single-indirect zone and every zone that
// lists data zones, B (level 2) for the double-indirect zone and every zone that lists
// level-1 zones, C (level 3) for the triple-indirect zone, allocated only when it is reached.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/fs/walk_place.h"

namespace kx_fs {

// The zones one walk has met, as index or as data. A sound file names each zone once, so a
// repeat is damage: an index zone that lists itself or an ancestor would otherwise make a
// file of a few blocks as long as its size says. Bits are kept in pages allocated as zones
// are met, so a file costs memory in proportion to the span of the disk it covers.
struct zone_set {
  static constexpr unsigned page_shift = 15;  // zones per page: 4 KiB of bits
  static constexpr uint32_t page_words = (1u << page_shift) / 64;
  std::vector<std::unique_ptr<uint64_t[]>> pages;
  uint64_t* last_page = nullptr;
  uint32_t last_index = 0;

  // False when `zone` was met before; throws std::bad_alloc when no page can be had.
  bool insert(uint32_t zone) {
    const uint32_t index = zone >> page_shift;
    if (!last_page || index != last_index) {
      if (index >= pages.size()) pages.resize(index + 1);
      if (!pages[index]) pages[index].reset(new uint64_t[page_words]());
      last_page = pages[index].get();
      last_index = index;
    }
    const uint32_t bit = zone & ((1u << page_shift) - 1);
    uint64_t& word = last_page[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }
};

struct zone_walk {
  const volume* vol = nullptr;
  uint32_t zone_blocks = 1;
  uint32_t entries = 0;  // zone numbers per index zone
  uint64_t needed = 0;   // zones that the file's size covers
  uint64_t covered = 0;  // zones walked so far (holes included)
  walk_site site = walk_site::read_file;
  std::unique_ptr<unsigned char[]> buffer[4];  // [1] A, [2] B, [3] C
  zone_set seen;
  bool repeated = false;  // the walk ended at a zone it had met before
  kx_status failure;      // the walk ended at a read that failed, or for want of memory
  walk_place failed_at;   // where, when it did
};

inline uint64_t zone_bytes(const zone_walk& w) { return w.vol->zone_bytes; }

// Ends the walk with a failure; false, for the caller to return.
inline bool fail(zone_walk& w, walk_read read, int height, int level, lib_status code) {
  w.failed_at = {w.site, read, static_cast<uint8_t>(height), static_cast<uint8_t>(level)};
  w.failure = kx_failure(walk_prefix(w.failed_at), code);
  return false;
}

inline bool allocate_level(zone_walk& w, int level) {
  if (w.buffer[level]) return true;
  w.buffer[level].reset(new (std::nothrow) unsigned char[zone_bytes(w)]);  // read into whole before use
  return w.buffer[level] ? true : fail(w, walk_read::start, 0, 0, KX_NO_MEMORY);
}

// Sets up a walk of `inode` and allocates buffers A and B; false (w.failure set) when it
// cannot be.
inline bool start_walk(zone_walk& w, const minix_inode& inode, const volume& vol, walk_site site) {
  w.site = site;
  // Only an accepted superblock fills a volume, and it bounds the zone size.
  if (vol.zone_bytes == 0 || vol.zone_bytes > MAX_ZONE_BYTES) return fail(w, walk_read::start, 0, 0, KX_NOT_MINIX);
  w.vol = &vol;
  w.zone_blocks = vol.zone_blocks;
  w.entries = vol.index_entries;
  const uint64_t size = inode.i_size > 0 ? static_cast<uint64_t>(inode.i_size) : 0;
  w.needed = (size + zone_bytes(w) - 1) / zone_bytes(w);
  w.covered = 0;
  w.seen = zone_set();
  w.repeated = false;
  w.failure = kx_status{};
  w.failed_at = walk_place{};
  return allocate_level(w, 1) && allocate_level(w, 2);
}

// Reads one data block; false (w.failure set, at its depth) when it fails.
inline bool read_block(zone_walk& w, uint32_t zone, uint32_t block, int depth, void* into) {
  const lib_status st = read_blocks(*w.vol, static_cast<uint64_t>(zone) * w.zone_blocks + block, 1, into);
  return st ? fail(w, walk_read::data, depth, 0, st) : true;
}

inline uint32_t index_entry(const zone_walk& w, const unsigned char* index, uint32_t i) {
  const unsigned char* p = index + static_cast<size_t>(i) * w.vol->zone_number_bytes;
  return w.vol->zone_number_bytes == 4 ? get32(*w.vol, p) : get16(*w.vol, p);
}

// Records zone `z` as met; false, with the walk marked as ended at a repeat, when it was met
// before, or with w.failure set when memory ran out.
inline bool first_meeting(zone_walk& w, uint32_t z) {
  bool fresh = false;
  try {
    fresh = w.seen.insert(z);
  } catch (const std::bad_alloc&) {
    return fail(w, walk_read::start, 0, 0, KX_NO_MEMORY);
  }
  if (!fresh) w.repeated = true;
  return fresh;
}

// Called before index zone `z` is read: a sink that holds data back writes it out first when
// the read may fail, so that a failure is reported after every byte before it, and ends the
// walk (false) when that write fails.
template <class Sink>
bool ready_for_index(Sink& sink, uint32_t z) {
  if constexpr (requires { sink.before_index(z); }) {
    return sink.before_index(z);
  } else {
    return true;
  }
}

// Walks the subtree of zone `z` at `level` (0: a data zone) of the tree of height `height`.
// The sink is called as sink(zone, count, depth): a data zone (count 1), or for zone 0 a hole
// of `count` zones; it returns false to end the walk. Returns false when the walk is over,
// also when it meets a zone a second time (w.repeated) or fails (w.failure).
template <class Sink>
bool walk_list(zone_walk& w, uint32_t z, int level, int height, Sink& sink) {
  if (w.covered >= w.needed) return false;
  if (z == 0) {
    uint64_t span = 1;
    for (int i = 0; i < level; ++i) span *= w.entries;
    const uint64_t n = span < w.needed - w.covered ? span : w.needed - w.covered;
    w.covered += n;
    return sink(0u, n, height) && w.covered < w.needed;
  }
  if (!first_meeting(w, z)) return false;
  if (level == 0) {
    w.covered += 1;
    return sink(z, uint64_t{1}, height) && w.covered < w.needed;
  }
  if (!ready_for_index(sink, z)) return false;
  if (!allocate_level(w, level)) return false;
  unsigned char* index = w.buffer[level].get();
  const lib_status st = read_blocks(*w.vol, static_cast<uint64_t>(z) * w.zone_blocks, w.zone_blocks, index);
  if (st) return fail(w, walk_read::index, height, level, st);
  for (uint32_t i = 0; i < w.entries; ++i) {
    if (!walk_list(w, index_entry(w, index, i), level - 1, height, sink)) return false;
  }
  return true;
}

// Walks the whole zone list of `inode`. Afterwards w.failure tells of a failure that ended it;
// else w.repeated means that a zone appears twice in the lists; else w.covered < w.needed that the size exceeds what the lists can reach (or
// that the sink ended the walk).
template <class Sink>
void walk_zones(zone_walk& w, const minix_inode& inode, Sink& sink) {
  for (int slot = 0; slot < DIRECT_ZONES; ++slot) {
    if (!walk_list(w, inode.i_zone[slot], 0, 0, sink)) return;
  }
  if (!walk_list(w, inode.i_zone[SINGLE_INDIRECT_SLOT], 1, 1, sink)) return;
  if (!walk_list(w, inode.i_zone[DOUBLE_INDIRECT_SLOT], 2, 2, sink)) return;
  if (w.vol->index_levels == 3) walk_list(w, inode.i_zone[TRIPLE_INDIRECT_SLOT], 3, 3, sink);
}

}  // namespace kx_fs
