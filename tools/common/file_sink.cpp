// Extraction of a Minix file to an output stream: the runs the library reads, written.
#include "tools/common/file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What a hole reads as.
const unsigned char zero_block[MAX_BLOCK_SIZE] = {};

// The pieces of a run, and of a translation the bytes it makes of one: a thread's own, each
// made when first wanted, so that threads extract at once.
struct piece_store {
  alignas(4096) unsigned char bytes[direct_piece_bytes];
};
struct crlf_store {
  alignas(4096) unsigned char bytes[2 * direct_piece_bytes];
};
template <class B>
unsigned char* thread_buffer() {
  thread_local std::unique_ptr<B> buffer;
  if (!buffer) buffer = std::make_unique<B>();
  return buffer->bytes;
}

void failed(extraction_state& state) { state.write_errno = errno ? errno : EIO; }

// A DOS file written to a stream other than stdout ends with byte 26, once its last byte is out.
void mark_end(extraction_state& state, FILE* stream) {
  if (state.remaining > 0 || state.eof_mark_written || stream == stdout) return;
  state.eof_mark_written = true;
  errno = 0;
  if (std::fputc(26, stream) == EOF) failed(state);
}

// Blocks and holes go through the stream, as write_block writes them. Runs in large pieces go
// to the stream's descriptor (after what the stream holds) from the image's file as the output
// takes them, or from a piece read into memory; translated, a piece at a time to the stream.
struct stream_sink final : run_sink {
  extraction_state state;
  uint8_t translate = 0;
  FILE* stream = nullptr;
  uint32_t block_size = 0;
  int out_fd = -1;
  output_kind kind = output_kind::none;

  bool start_run() override {
    if (translate) return true;
    errno = 0;
    if (std::fflush(stream) == 0) return true;
    failed(state);
    return false;
  }

  bool take(const file_run& run, uint64_t& taken) override {
    switch (run.kind) {
      case run_kind::hole:
        // Zeros, a block at a time.
        for (uint64_t left = run.bytes; left > 0 && !state.write_errno;) {
          const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, block_size));
          write_block(zero_block, n, state, translate, stream);
          left -= n;
        }
        break;
      case run_kind::block:
        write_block(run.data, static_cast<uint32_t>(run.bytes), state, translate, stream);
        break;
      case run_kind::image:
        taken = send_extent(out_fd, kind, run.extent, run.bytes, thread_buffer<piece_store>());
        state.remaining -= static_cast<int32_t>(taken);
        return true;
      case run_kind::piece:
        if (!translate && out_fd >= 0) {
          taken = write_fd(out_fd, run.data, static_cast<size_t>(run.bytes));
        } else if (!translate) {
          errno = 0;
          if (std::fwrite(run.data, 1, static_cast<size_t>(run.bytes), stream) != run.bytes) {
            failed(state);
            return false;
          }
          taken = run.bytes;
        } else {
          const size_t k = to_crlf(run.data, static_cast<size_t>(run.bytes), thread_buffer<crlf_store>());
          errno = 0;
          if (k > 0 && std::fwrite(thread_buffer<crlf_store>(), 1, k, stream) != k) {
            failed(state);
            return false;
          }
          taken = run.bytes;
        }
        state.remaining -= static_cast<int32_t>(taken);
        return true;
      case run_kind::whole_run:
        if (translate) mark_end(state, stream);
        break;
    }
    taken = run.bytes;
    return !state.write_errno;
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
  stream_sink sink;
  sink.translate = translate;
  sink.stream = stream;
  sink.block_size = vol.block_size;
  sink.state.remaining = inode.i_size;
  sink.out_fd = translate ? -1 : fileno(stream);
  sink.kind = output_kind_of(sink.out_fd);
  output_reserve reserved;
  // A stream without a descriptor (a copy's memory) takes pieces too: one read of the image for
  // many blocks, made with no state of the drive shared with other readers.
  {
    sink.extents = !translate && sink.kind != output_kind::none;
    sink.piece_buffer = thread_buffer<piece_store>();
    sink.piece_bytes = direct_piece_bytes;
    if (sink.kind == output_kind::file && inode.i_size > 0) {
      reserved = reserve_output(sink.out_fd, static_cast<uint64_t>(inode.i_size));
    }
  }
  const file_runs_result runs = each_file_run(vol, inode, sink);
  if (sink.state.write_errno || runs.failure.failed() || runs.damage) release_output(reserved);
  min2dos_result result;
  result.write_errno = sink.state.write_errno;
  result.failure = runs.failure;
  result.negative_size = runs.negative_size;
  if (!sink.state.write_errno && !runs.failure.failed()) result.damage = runs.damage;
  return result;
}
