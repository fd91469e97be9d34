// Extraction of a Minix file to an output stream, block by block.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/fs/fs.h"
#include "lib/fs/direct_copy.h"
#include "lib/fs/zone_walk.h"

namespace {

// The data block being extracted: every block is read here and written out before the next.
// One a thread: the tree copy extracts files on several at once.
thread_local unsigned char data_block[MAX_BLOCK_SIZE];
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

// A DOS file written to a stream other than stdout ends with byte 26, once its last byte is out.
void mark_end(extraction_state& state, FILE* stream) {
  if (state.remaining > 0 || state.eof_mark_written || stream == stdout) return;
  state.eof_mark_written = true;
  errno = 0;
  if (std::fputc(26, stream) == EOF) failed(state);
}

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

// The pieces of the buffered path, and of a translation the bytes it makes of one: a pair a
// thread, made at its first extraction, so that threads extract at once.
struct piece_buffers {
  alignas(4096) unsigned char piece[direct_piece_bytes];
  alignas(4096) unsigned char crlf[2 * direct_piece_bytes];
};
piece_buffers& thread_pieces() {
  thread_local std::unique_ptr<piece_buffers> buffers;
  if (!buffers) buffers = std::make_unique<piece_buffers>();
  return *buffers;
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

// Runs of consecutive zones written from the image to the stream's descriptor in large pieces
// (see lib/fs/direct_copy.h), or, translated, read in large pieces and written to the stream
// a piece at a time; everything else, and whatever a piece leaves undone, goes block
// by block as stream_sink writes it. A run is held back until a zone that does not continue
// it, a hole, an index zone whose read may fail, or the end of the walk, so the output and its
// failures come in the order of the block path.
struct direct_sink {
  stream_sink blocks;
  int out_fd;
  output_kind kind;
  bool direct = true;  // off for good once a piece fails
  uint32_t first = 0;  // the run held back: `count` zones from `first`, met at `depth`
  uint64_t count = 0;
  int depth = 0;

  bool operator()(uint32_t zone, uint64_t n, int d) {
    // Zones met at another depth join the run when a failed read of theirs is reported alike.
    if (zone != 0 && count != 0 && zone == first + count &&
        std::strcmp(blocks.w->prefixes->data[d], blocks.w->prefixes->data[depth]) == 0) {
      ++count;
      return true;
    }
    if (!flush()) return false;
    if (zone == 0) return blocks(zone, n, d);
    first = zone;
    count = 1;
    depth = d;
    return true;
  }

  // Reads the run's blocks a piece at a time, one read each, and writes what belongs to the
  // file; false when a read or a write falls short, with `done` the bytes written.
  bool read_and_write(uint32_t sector, uint64_t run_blocks, uint64_t wanted, uint64_t& done) {
    const volume& vol = *blocks.w->vol;
    const uint64_t piece_blocks = direct_piece_bytes / vol.block_size;
    for (uint64_t b = 0; b < run_blocks; b += piece_blocks) {
      const uint64_t n = std::min(piece_blocks, run_blocks - b);
      if (!disk_read_quietly(*vol.disk, static_cast<uint32_t>(sector + b * vol.block_sectors), n * vol.block_sectors,
                             thread_pieces().piece)) {
        return false;
      }
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(n * vol.block_size, wanted - done));
      const size_t written = write_fd(out_fd, thread_pieces().piece, bytes);
      done += written;
      if (written < bytes) return false;
    }
    return true;
  }

  // Reads the run's blocks a piece at a time, from the image's file or else by one read of the
  // container each, and writes their translation; false when a read falls short (`done` the
  // bytes of the file translated so far) or a write fails (the failure kept in the state).
  bool read_and_translate(uint32_t sector, uint64_t run_blocks, uint64_t wanted, uint64_t& done) {
    const volume& vol = *blocks.w->vol;
    image_extent extent;
    const bool in_file = disk_extent(*vol.disk, sector, run_blocks * vol.block_sectors, &extent);
    const uint64_t piece_blocks = direct_piece_bytes / vol.block_size;
    for (uint64_t b = 0; b < run_blocks; b += piece_blocks) {
      const uint64_t n = std::min(piece_blocks, run_blocks - b);
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(n * vol.block_size, wanted - done));
      if (in_file) {
        // What lies past the file's end is not wanted, and the image's file reads it alike.
        if (bytes == 0) break;
        if (!read_whole(extent.fd, thread_pieces().piece, bytes, extent.offset + b * vol.block_size)) return false;
      } else if (!disk_read_quietly(*vol.disk, static_cast<uint32_t>(sector + b * vol.block_sectors),
                                    n * vol.block_sectors, thread_pieces().piece)) {
        return false;
      }
      const size_t k = to_crlf(thread_pieces().piece, bytes, thread_pieces().crlf);
      errno = 0;
      if (k > 0 && std::fwrite(thread_pieces().crlf, 1, k, blocks.stream) != k) {
        failed(*blocks.state);
        return false;
      }
      done += bytes;
    }
    return true;
  }

  // An index zone that lies in the image's file can only fail to be read if the image changes
  // meanwhile: the run goes on past it.
  bool before_index(uint32_t zone) {
    const kx_fs::zone_walk& w = *blocks.w;
    uint32_t sector = 0;
    if (count != 0 && direct && volume_range(*w.vol, uint64_t{zone} * w.zone_blocks, w.zone_blocks, sector) &&
        disk_extent(*w.vol->disk, sector, uint64_t{w.zone_blocks} * w.vol->block_sectors, nullptr)) {
      return true;
    }
    return flush();
  }

  bool flush() {
    if (count == 0) return true;
    const uint64_t zones = count;
    count = 0;
    kx_fs::zone_walk& w = *blocks.w;
    extraction_state& state = *blocks.state;
    const uint32_t size = w.vol->block_size;
    const uint64_t run_blocks = zones * w.zone_blocks;
    const uint64_t wanted =
        std::min<uint64_t>(run_blocks * size, state.remaining > 0 ? static_cast<uint64_t>(state.remaining) : 0);
    uint64_t sent = 0;
    uint32_t sector = 0;
    if (direct && volume_range(*w.vol, uint64_t{first} * w.zone_blocks, run_blocks, sector)) {
      bool whole = false;
      if (blocks.translate) {
        whole = read_and_translate(sector, run_blocks, wanted, sent);
      } else {
        errno = 0;
        if (std::fflush(blocks.stream) != 0) {
          failed(state);
          return false;
        }
        image_extent extent;
        if (disk_extent(*w.vol->disk, sector, run_blocks * w.vol->block_sectors, &extent)) {
          sent = send_extent(out_fd, kind, extent, wanted, thread_pieces().piece);
          whole = sent == wanted;
        } else {
          whole = read_and_write(sector, run_blocks, wanted, sent);
        }
      }
      state.remaining -= static_cast<int32_t>(sent);
      if (state.write_errno) return false;
      if (whole) {
        if (blocks.translate) mark_end(state, blocks.stream);
        return !state.write_errno;
      }
      direct = false;
    }
    // The rest, from the block where the piece stopped.
    for (uint64_t b = sent / size; b < run_blocks; ++b) {
      const uint32_t zone = first + static_cast<uint32_t>(b / w.zone_blocks);
      if (!kx_fs::read_block(w, zone, static_cast<uint32_t>(b % w.zone_blocks), depth, data_block)) return false;
      const uint32_t skip = b == sent / size ? static_cast<uint32_t>(sent % size) : 0;
      write_block(data_block + skip, size - skip, state, blocks.translate, blocks.stream);
      if (state.write_errno) return false;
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
    const size_t k = to_crlf(data + from, static_cast<size_t>(std::min(piece, n - from)), out);
    errno = 0;
    if (std::fwrite(out, 1, k, stream) != k) {
      failed(state);
      return;
    }
  }
  mark_end(state, stream);
}

size_t to_crlf(const unsigned char* from, size_t bytes, unsigned char* to) {
  const unsigned char* end = from + bytes;
  unsigned char* out = to;
#if defined(__SSE2__)
  // Sixteen bytes at a time up to the next LF. Each store lands inside `to`: the bytes still
  // to come take at least as much room as the sixteen it writes.
  const __m128i lf16 = _mm_set1_epi8('\n');
  while (end - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (mask == 0) {
      from += 16;
      out += 16;
      continue;
    }
    const int at = __builtin_ctz(mask);
    out += at;
    *out++ = '\r';
    *out++ = '\n';
    from += at + 1;
  }
#endif
  while (from < end) {
    const auto* lf = static_cast<const unsigned char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    const unsigned char* stop = lf ? lf : end;
    std::memcpy(out, from, static_cast<size_t>(stop - from));
    out += stop - from;
    if (!lf) break;
    *out++ = '\r';
    *out++ = '\n';
    from = lf + 1;
  }
  return static_cast<size_t>(out - to);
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
  const int out_fd = translate ? -1 : fileno(stream);
  direct_sink fast{sink, out_fd, output_kind_of(out_fd)};
  if (translate || fast.kind != output_kind::none) {
    output_reserve reserved;
    if (fast.kind == output_kind::file) reserved = reserve_output(out_fd, static_cast<uint64_t>(inode.i_size));
    kx_fs::walk_zones(w, inode, fast);
    fast.flush();
    if (state.write_errno || w.failure.failed() || w.repeated || w.covered < w.needed) release_output(reserved);
  } else {
    kx_fs::walk_zones(w, inode, sink);
  }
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
