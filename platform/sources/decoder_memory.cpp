#include "platform/sources/decoder_memory.h"

#include <algorithm>
#include <cstring>

#include "platform/sources/source_files.h"

namespace {

void keep(decoder_need& need, uint64_t bytes, const char* what) {
  if (bytes <= need.bytes) return;
  need.bytes = bytes;
  need.what = what;
}

// ---------------------------------------------------------------- xz

constexpr size_t xz_stream_header = 12, xz_footer = 12;
// Streams and blocks looked at, so that a file of millions of empty blocks is not walked
// for ever; past them the decoder is left to tell.
constexpr size_t xz_blocks_looked_at = size_t{1} << 16;
constexpr uint64_t xz_index_limit = uint64_t{1} << 20;
constexpr uint64_t xz_lzma2_filter = 0x21;
// A stream's footer: the index's size in 4-byte units less one, the stream flags, "YZ".
struct xz_footer_layout {
  static constexpr field<uint32_t> backward_size{4};
  static constexpr size_t stream_flags = 8, magic = 10;
};
// A block header: its size in 4-byte units less one (0: the index), its flags (the filter
// count less one, and which sizes are recorded), then the sizes and the filters.
struct xz_block_layout {
  static constexpr field<uint8_t> header_size{0}, flags{1};
  static constexpr size_t sizes = 2;
  static constexpr uint8_t filter_count = 0x03, compressed_size = 0x40, uncompressed_size = 0x80;
};
constexpr unsigned char xz_vli_more = 0x80;  // another byte of the number follows

// The multibyte integers of xz: seven bits a byte, low first.
bool xz_vli(const unsigned char* p, size_t len, size_t& at, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= len) return false;
    const unsigned char b = p[at++];
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & xz_vli_more)) return true;
  }
  return false;
}

// An LZMA2 dictionary size from its one byte of properties (the same in xz and 7z).
bool lzma2_dictionary(unsigned char b, uint64_t& bytes) {
  if (b > 40) return false;
  bytes = b == 40 ? uint64_t{0xffffffff} : uint64_t{2u | (b & 1u)} << (b / 2 + 11);
  return true;
}

// The block header at `at`: its LZMA2 dictionary kept.
void xz_block(int fd, uint64_t at, decoder_need& need) {
  unsigned char h[1024];
  const long long got = source_pread(fd, at, h, sizeof h);
  using x = xz_block_layout;
  // A header size of 0 is the index: no more blocks.
  if (got < static_cast<long long>(x::sizes) || read_field(h, x::header_size) == 0) return;
  const size_t len = std::min<size_t>(static_cast<size_t>(got), (size_t{read_field(h, x::header_size)} + 1) * 4);
  const uint8_t flags = read_field(h, x::flags);
  const unsigned filters = (flags & x::filter_count) + 1u;
  size_t p = x::sizes;
  uint64_t v = 0;
  if ((flags & x::compressed_size) && !xz_vli(h, len, p, v)) return;
  if ((flags & x::uncompressed_size) && !xz_vli(h, len, p, v)) return;
  for (unsigned i = 0; i < filters; ++i) {
    uint64_t id = 0, props = 0;
    if (!xz_vli(h, len, p, id) || !xz_vli(h, len, p, props) || props > len - p) return;
    uint64_t dictionary = 0;
    if (id == xz_lzma2_filter && props == 1 && lzma2_dictionary(h[p], dictionary)) {
      keep(need, dictionary, "LZMA2 dictionary");
    }
    p += static_cast<size_t>(props);
  }
}

// The streams from the file's end, each through its footer and index to its blocks: every
// block of every stream, whether or not its header records its size.
void xz_streams(int fd, uint64_t size, decoder_need& need) {
  uint64_t end = size;
  size_t looked_at = 0;
  while (end >= xz_stream_header + xz_footer && looked_at < xz_blocks_looked_at) {
    unsigned char f[xz_footer];
    if (source_pread(fd, end - xz_footer, f, sizeof f) != static_cast<long long>(sizeof f)) return;
    if (std::memcmp(f + xz_footer_layout::stream_flags, "\0\0\0\0", 4) == 0) {
      end -= 4;  // stream padding: a footer ends in "YZ"
      continue;
    }
    if (std::memcmp(f + xz_footer_layout::magic, "YZ", 2) != 0) return;
    const uint64_t index_size = (uint64_t{read_field(f, xz_footer_layout::backward_size)} + 1) * 4;
    if (index_size > xz_index_limit || index_size > end - xz_footer - xz_stream_header) return;
    const uint64_t index_at = end - xz_footer - index_size;
    std::vector<unsigned char> index(static_cast<size_t>(index_size));
    if (source_pread(fd, index_at, index.data(), index.size()) != static_cast<long long>(index.size())) return;
    size_t p = 1;
    uint64_t records = 0;
    if (index[0] != 0 || !xz_vli(index.data(), index.size(), p, records)) return;
    std::vector<uint64_t> blocks;
    uint64_t total = 0;
    for (uint64_t r = 0; r < records && looked_at < xz_blocks_looked_at; ++r, ++looked_at) {
      uint64_t unpadded = 0, unpacked = 0;
      if (!xz_vli(index.data(), index.size(), p, unpadded) || !xz_vli(index.data(), index.size(), p, unpacked)) return;
      const uint64_t padded = (unpadded + 3) & ~uint64_t{3};
      if (padded < unpadded || padded > index_at - total) return;
      blocks.push_back(total);
      total += padded;
    }
    if (total + xz_stream_header > index_at) return;
    const uint64_t start = index_at - total - xz_stream_header;
    for (const uint64_t b : blocks) xz_block(fd, start + xz_stream_header + b, need);
    end = start;
    ++looked_at;
  }
}

// ---------------------------------------------------------------- 7z

constexpr size_t sevenzip_signature_header = 32;
struct sevenzip_start_layout {
  static constexpr field<uint64_t> next_header_offset{12}, next_header_size{20};
};
// A coder's flags: the size of its id, whether it has more streams than one and properties;
// the high bit, alternative methods, was never used.
constexpr unsigned char sevenzip_id_size = 0x0f, sevenzip_complex = 0x10, sevenzip_has_properties = 0x20,
                        sevenzip_alternatives = 0x80;
constexpr size_t sevenzip_coders_limit = 64;
enum sevenzip_id : uint64_t {
  k_end = 0x00, k_header = 0x01, k_archive_properties = 0x02, k_additional_streams = 0x03, k_main_streams = 0x04,
  k_pack_info = 0x06, k_unpack_info = 0x07, k_size = 0x09, k_crc = 0x0a, k_folder = 0x0b, k_unpack_size = 0x0c,
  k_encoded_header = 0x17,
};

struct sevenzip_coder {
  std::string id;
  std::string props;
};
struct sevenzip_folder {
  std::vector<sevenzip_coder> coders;
  uint64_t unpack_size = 0;  // of its last coder's output, the folder's
};
struct sevenzip_streams {
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<sevenzip_folder> folders;
};

struct sevenzip_reader {
  const std::vector<unsigned char>& b;
  size_t at = 0;
  bool ok = true;

  unsigned char byte() {
    if (at >= b.size()) {
      ok = false;
      return 0;
    }
    return b[at++];
  }
  // The numbers of 7z: the first byte's high bits count the bytes that follow.
  uint64_t number() {
    const unsigned char first = byte();
    uint64_t v = 0;
    unsigned char mask = 0x80;  // the first byte's high bit
    for (int i = 0; i < 8; ++i) {
      if (!(first & mask)) return v | uint64_t{static_cast<unsigned>(first & (mask - 1u))} << (8 * i);
      v |= uint64_t{byte()} << (8 * i);
      mask = static_cast<unsigned char>(mask >> 1);
    }
    return v;
  }
  void skip(uint64_t n) {
    if (n > b.size() - at) {
      ok = false;
      at = b.size();
    } else {
      at += static_cast<size_t>(n);
    }
  }
  void digests(uint64_t n) {
    uint64_t defined = n;
    if (!byte()) {
      defined = 0;
      for (uint64_t i = 0; i < n && ok; i += 8) {
        const unsigned char bits = byte();
        for (int k = 0; k < 8 && i + static_cast<uint64_t>(k) < n; ++k) defined += (bits >> (7 - k)) & 1u;
      }
    }
    skip(defined * 4);
  }
  std::string bytes(uint64_t n) {
    if (n > b.size() - at) {
      ok = false;
      return {};
    }
    std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += static_cast<size_t>(n);
    return s;
  }
};

bool sevenzip_folder_of(sevenzip_reader& r, sevenzip_folder& f, uint64_t& outputs) {
  const uint64_t coders = r.number();
  if (coders == 0 || coders > sevenzip_coders_limit) return false;
  uint64_t inputs = 0;
  outputs = 0;
  for (uint64_t c = 0; c < coders && r.ok; ++c) {
    const unsigned char flags = r.byte();
    if (flags & sevenzip_alternatives) return false;
    sevenzip_coder coder;
    coder.id = r.bytes(flags & sevenzip_id_size);
    uint64_t in = 1, out = 1;
    if (flags & sevenzip_complex) {
      in = r.number();
      out = r.number();
    }
    if (in > sevenzip_coders_limit || out > sevenzip_coders_limit) return false;
    if (flags & sevenzip_has_properties) coder.props = r.bytes(r.number());
    inputs += in;
    outputs += out;
    f.coders.push_back(coder);
  }
  if (outputs == 0 || inputs + 1 < outputs) return false;
  for (uint64_t i = 0; i + 1 < outputs; ++i) {
    r.number();
    r.number();
  }
  const uint64_t packed = inputs - (outputs - 1);
  if (packed > 1) {
    for (uint64_t i = 0; i < packed; ++i) r.number();
  }
  return r.ok;
}

// Streams info up to its folders and their sizes; the rest is not needed.
bool sevenzip_streams_of(sevenzip_reader& r, sevenzip_streams& s) {
  for (uint64_t id = r.number(); r.ok && id != k_end; id = r.number()) {
    if (id == k_pack_info) {
      s.pack_pos = r.number();
      const uint64_t n = r.number();
      if (n > r.b.size()) return false;
      for (uint64_t t = r.number(); r.ok && t != k_end; t = r.number()) {
        if (t == k_size) {
          for (uint64_t i = 0; i < n && r.ok; ++i) s.pack_sizes.push_back(r.number());
        } else if (t == k_crc) {
          r.digests(n);
        } else {
          return false;
        }
      }
    } else if (id == k_unpack_info) {
      if (r.number() != k_folder) return false;
      const uint64_t n = r.number();
      if (n > r.b.size() || r.byte() != 0) return false;  // folders kept elsewhere: not read
      std::vector<uint64_t> outputs;
      for (uint64_t i = 0; i < n && r.ok; ++i) {
        sevenzip_folder f;
        uint64_t out = 0;
        if (!sevenzip_folder_of(r, f, out)) return false;
        s.folders.push_back(f);
        outputs.push_back(out);
      }
      if (r.number() != k_unpack_size) return false;
      for (size_t i = 0; i < s.folders.size() && r.ok; ++i) {
        for (uint64_t o = 0; o < outputs[i]; ++o) s.folders[i].unpack_size = r.number();
      }
      return r.ok;
    } else {
      return false;
    }
  }
  return r.ok;
}

// PPMd's properties in 7z: the model's order, then its memory.
struct ppmd_properties {
  [[maybe_unused]] static constexpr field<uint8_t> order{0};
  static constexpr field<uint32_t> model_bytes{1};
  static constexpr size_t bytes = model_bytes.end();
};

const std::string lzma_id("\x03\x01\x01", 3), lzma2_id("\x21", 1), ppmd_id("\x03\x04\x01", 3);

void sevenzip_keep(const std::vector<sevenzip_folder>& folders, decoder_need& need) {
  for (const sevenzip_folder& f : folders) {
    decoder_need folder;
    for (const sevenzip_coder& c : f.coders) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.props.data());
      uint64_t bytes = 0;
      if (c.id == lzma_id && c.props.size() == lzma_properties::bytes) {
        folder.bytes += read_field(p, lzma_properties::dictionary), folder.what = "LZMA dictionary";
      } else if (c.id == lzma2_id && c.props.size() == 1 && lzma2_dictionary(p[0], bytes)) {
        folder.bytes += bytes, folder.what = "LZMA2 dictionary";
      } else if (c.id == ppmd_id && c.props.size() == ppmd_properties::bytes) {
        folder.bytes += read_field(p, ppmd_properties::model_bytes), folder.what = "PPMd model";
      }
    }
    keep(need, folder.bytes, folder.what.c_str());
  }
}

}  // namespace

void xz_decoder_need(int fd, uint64_t size, decoder_need& need) {
  // The first block is looked at even when the end cannot be read, since its decoder is made
  // before the end is reached.
  xz_block(fd, xz_stream_header, need);
  xz_streams(fd, size, need);
}

// A frame's header after its magic: the descriptor, then the window descriptor unless the
// frame is a single segment, the dictionary id and the content size.
struct zstd_frame_layout {
  static constexpr field<uint8_t> descriptor{4}, window{5};
};

void zstd_decoder_need(const unsigned char* head, size_t len, decoder_need& need) {
  using z = zstd_frame_layout;
  if (len < z::window.end()) return;
  const unsigned char fhd = read_field(head, z::descriptor);
  const unsigned fcs_flag = fhd >> 6, single = (fhd >> 5) & 1u, dict_flag = fhd & 3u;
  if (!single) {
    const unsigned char window = read_field(head, z::window);
    const unsigned exponent = window >> 3, mantissa = window & 7u;
    const uint64_t base = uint64_t{1} << (10 + exponent);
    keep(need, base + base / 8 * mantissa, "zstd window");
    return;
  }
  // A frame of one segment is its own window: its content size.
  static const size_t dict_bytes[] = {0, 1, 2, 4}, fcs_bytes[] = {1, 2, 4, 8};
  const size_t at = z::window.offset + dict_bytes[dict_flag], n = fcs_bytes[fcs_flag];
  if (at + n > len) return;
  uint64_t content = 0;
  for (size_t i = 0; i < n; ++i) content |= uint64_t{head[at + i]} << (8 * i);
  if (n == 2) content += 256;
  keep(need, content, "zstd window");
}

void sevenzip_decoder_need(int fd, uint64_t size, uint64_t limit, const lzma_unpacker& unpack, decoder_need& need) {
  unsigned char sig[sevenzip_signature_header];
  if (source_pread(fd, 0, sig, sizeof sig) != static_cast<long long>(sizeof sig)) return;
  const uint64_t offset = read_field(sig, sevenzip_start_layout::next_header_offset),
                 length = read_field(sig, sevenzip_start_layout::next_header_size);
  // libarchive then looks for a header elsewhere in the file, unbounded by what is read here.
  if (offset > size || length > size - offset || sevenzip_signature_header + offset + length > size) {
    need.damage = "its header lies past the end of the file";
    return;
  }
  if (length > limit) {
    keep(need, length, "header");
    return;
  }
  std::vector<unsigned char> header(static_cast<size_t>(length));
  if (source_pread(fd, sevenzip_signature_header + offset, header.data(), header.size()) !=
      static_cast<long long>(header.size())) {
    return;
  }
  // A header packed is a folder of its own, before the header it unpacks to.
  for (int level = 0; level < 4 && !header.empty() && header[0] == k_encoded_header; ++level) {
    sevenzip_reader r{header, 1};
    sevenzip_streams s;
    if (!sevenzip_streams_of(r, s) || s.folders.size() != 1 || s.pack_sizes.size() != 1) return;
    sevenzip_keep(s.folders, need);
    const sevenzip_folder& f = s.folders[0];
    if (f.unpack_size > limit) {
      keep(need, f.unpack_size, "header");
      return;
    }
    const uint64_t at = sevenzip_signature_header + s.pack_pos;
    if (f.coders.size() != 1 || f.coders[0].id != lzma_id || f.coders[0].props.size() != lzma_properties::bytes ||
        at > size || s.pack_sizes[0] > size - at || s.pack_sizes[0] > limit) {
      return;
    }
    std::vector<unsigned char> packed(static_cast<size_t>(s.pack_sizes[0]));
    if (source_pread(fd, at, packed.data(), packed.size()) != static_cast<long long>(packed.size())) return;
    std::vector<unsigned char> unpacked;
    if (!unpack(reinterpret_cast<const unsigned char*>(f.coders[0].props.data()), packed, f.unpack_size, unpacked)) {
      return;
    }
    header.swap(unpacked);
  }
  if (header.empty() || header[0] != k_header) return;
  sevenzip_reader r{header, 1};
  uint64_t id = r.number();
  if (id == k_archive_properties) {
    for (uint64_t t = r.number(); r.ok && t != k_end; t = r.number()) r.skip(r.number());
    id = r.number();
  }
  // The first streams info is enough: a header with additional streams is rare, and reading
  // past its files' substreams would mean reading all of it.
  if (id == k_additional_streams || id == k_main_streams) {
    sevenzip_streams s;
    sevenzip_streams_of(r, s);
    sevenzip_keep(s.folders, need);
  }
}
