// What the decoder of a packed file will ask for in memory, read from the file's own headers
// before any decoder is made: the dictionary of LZMA and LZMA2 (xz, 7z), the model of PPMd
// (7z), the window of zstd. A decoder takes it whole when it starts, so a header that
// declares a gigabyte makes a file of a megabyte take a gigabyte; read first, it can be
// refused by name instead.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/byte_order.h"

// The properties of an LZMA stream (a 7z coder's, the start of a .lzma file's header): lc, lp
// and pb in one byte, then the dictionary's size.
struct lzma_properties {
  static constexpr field<uint8_t> lc_lp_pb{0};
  static constexpr field<uint32_t> dictionary{1};
  static constexpr size_t bytes = dictionary.end();
};

struct decoder_need {
  uint64_t bytes = 0;  // the most one decoder of the file asks for
  std::string what;    // "LZMA2 dictionary", "PPMd model", "zstd window"
  std::string damage;  // what the headers say that no reading of them can follow
};

// Unpacks the LZMA stream `packed`, whose five bytes of properties are `props`, to `size`
// bytes in `out`; false when it cannot.
using lzma_unpacker = std::function<bool(const unsigned char* props, const std::vector<unsigned char>& packed,
                                         uint64_t size, std::vector<unsigned char>& out)>;

// Each keeps in `need` the largest need its headers declare (unchanged where they declare
// none, or cannot be read: the decoder tells then what is wrong). `fd` is the packed file,
// `size` its size, `head` its first bytes.
void xz_decoder_need(int fd, uint64_t size, decoder_need& need);
void zstd_decoder_need(const unsigned char* head, size_t len, decoder_need& need);
// The coders of a 7z's header (the header packed, the usual case, is unpacked by `unpack`,
// when it fits in `limit` bytes; a larger one is itself the need) and of its files.
void sevenzip_decoder_need(int fd, uint64_t size, uint64_t limit, const lzma_unpacker& unpack, decoder_need& need);
