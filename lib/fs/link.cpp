// The target of a symbolic link, as Linux and Minix store it: its bytes at the start of the
// link's first zone, i_size of them, with or without a terminator after them.
#include <cstring>
#include <new>
#include <vector>

#include "lib/fs/fs.h"

lib_status read_link(const volume& vol, const minix_inode& link, std::string& target) {
  target.clear();
  if (link.i_size < 0 || static_cast<uint32_t>(link.i_size) > vol.block_size || link.i_zone[0] == 0) {
    return KX_DAMAGED_LINK;
  }
  try {
    std::vector<char> block(vol.block_size);
    const lib_status st = read_blocks(vol, static_cast<uint64_t>(link.i_zone[0]) * vol.zone_blocks, 1, block.data());
    if (st) return st;
    const size_t size = static_cast<size_t>(link.i_size);
    const void* nul = std::memchr(block.data(), '\0', size);
    target.assign(block.data(), nul ? static_cast<const char*>(nul) - block.data() : size);
  } catch (const std::bad_alloc&) {
    target.clear();
    return KX_NO_MEMORY;
  }
  return 0;
}
