// Extraction of a Minix file to an output stream, block by block.
#include <cerrno>
#include <cstring>

#include "lib/fs/fs.h"
#include "lib/fs/zone_walk.h"

namespace {

// The data block being extracted: every block is read here and written out before the next.
unsigned char data_block[MAX_BLOCK_SIZE];
// What a hole reads as.
const unsigned char zero_block[MAX_BLOCK_SIZE] = {};

constexpr const char* read_prefix = "minix_to_dos:readdisk";
const kx_fs::walk_prefixes extract_prefixes = {
    {
        {read_prefix, read_prefix, read_prefix, read_prefix},
        {read_prefix, read_prefix, read_prefix, read_prefix},
        {read_prefix, read_prefix, read_prefix, read_prefix},
        {read_prefix, read_prefix, read_prefix, read_prefix},
    },
    {read_prefix, read_prefix, read_prefix, read_prefix},
};

void failed(extraction_state& state) { state.write_errno = errno ? errno : EIO; }

struct stream_sink {
  kx_fs::zone_walk* w;
  extraction_state* state;
  uint8_t translate;
  FILE* stream;

  bool operator()(uint32_t zone, uint64_t count, int depth) {
    if (zone == 0) {
      // A hole: zeros, as many blocks as its zones hold, up to the end of the file.
      const uint64_t blocks = count * w->zone_blocks;
      for (uint64_t b = 0; b < blocks && state->remaining > 0; ++b) {
        write_block(zero_block, w->vol->block_size, *state, translate, stream);
        if (state->write_errno) return false;
      }
      return true;
    }
    // Every block of the zone is read, also those past the end (write_block drops them).
    for (uint32_t j = 0; j < w->zone_blocks; ++j) {
      if (!kx_fs::read_block(*w, zone, j, depth, data_block)) return false;
      write_block(data_block, w->vol->block_size, *state, translate, stream);
      if (state->write_errno) return false;
    }
    return true;
  }
};

}  // namespace

void write_block(const unsigned char* data, uint32_t block_size, extraction_state& state, uint8_t translate,
                 FILE* stream) {
  if (state.write_errno) return;
  const int32_t size = static_cast<int32_t>(block_size);
  const int32_t n = state.remaining > size ? size : (state.remaining > 0 ? state.remaining : 0);
  state.remaining -= n;
  if (!translate) {
    errno = 0;
    if (n > 0 && std::fwrite(data, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) failed(state);
    return;
  }
  // The translated bytes are gathered a piece at a time and written with one block write per
  // piece: the stream gets the same bytes as from a character write each.
  constexpr int32_t piece = 1024;
  unsigned char out[2 * piece];
  for (int32_t from = 0; from < n; from += piece) {
    const int32_t to = n - from > piece ? from + piece : n;
    size_t k = 0;
    for (int32_t i = from; i < to; ++i) {
      if (data[i] == '\n') out[k++] = '\r';
      out[k++] = data[i];
    }
    errno = 0;
    if (std::fwrite(out, 1, k, stream) != k) {
      failed(state);
      return;
    }
  }
  if (state.remaining <= 0 && !state.eof_mark_written && stream != stdout) {
    state.eof_mark_written = true;
    errno = 0;
    if (std::fputc(26, stream) == EOF) failed(state);
  }
}

min2dos_result min2dos(uint8_t translate, const minix_inode& inode, const volume& vol, FILE* stream) {
  min2dos_result result;
  kx_fs::zone_walk w;
  if (!kx_fs::start_walk(w, inode, vol, extract_prefixes, "min2dos")) {
    result.failure = w.failure;
    return result;
  }
  if (inode.i_size < 0) {
    result.negative_size = true;
    return result;
  }
  extraction_state state;
  state.remaining = inode.i_size;
  stream_sink sink{&w, &state, translate, stream};
  kx_fs::walk_zones(w, inode, sink);
  result.write_errno = state.write_errno;
  result.failure = w.failure;
  if (!state.write_errno && !w.failure.failed()) {
    if (w.repeated) {
      result.damage = KX_REPEATED_ZONE;
    } else if (w.covered < w.needed) {
      result.damage = KX_DAMAGED_FILE;
    }
  }
  return result;
}
