// The fixture (tests/support/fixture.h) leaves a file system's bitmaps empty; a writer needs
// them as mkfs.minix leaves them: the bits of the inodes and zones in use set, bit i in byte
// i / 8.
#pragma once
#include "tests/support/fixture.h"

inline void fx_mark_used(const fx_fs& fs, fx_bytes& img) {
  const auto set = [&](size_t map, uint64_t bit) { img[map + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); };
  const size_t imap = 2 * size_t{fs.block_size};
  const size_t zmap = imap + static_cast<size_t>(fs.imap_blocks) * fs.block_size;
  for (uint64_t i = 0; i < fs.nodes.size(); ++i) set(imap, i);
  for (uint64_t z = 0; z <= fs.next_zone - fs.first_data_zone; ++z) set(zmap, z);
}
