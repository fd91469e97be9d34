// TeleDisk's "advanced" compression: all of an image after its 12-byte header is one stream
// of LZSS over a 4 KiB window (a ring first filled with spaces), its literals and match
// lengths coded by an adaptive Huffman tree and its match distances by a fixed code for the
// upper 6 bits, as in Okumura's LZHUF. Decoded here so that nothing is unpacked into a named
// file; the model is shared with the encoder of the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace teledisk_lzh {

constexpr int window = 4096;
constexpr int lookahead = 60;  // the longest match
constexpr int threshold = 2;   // matches are longer than this
constexpr int symbols = 256 - threshold + lookahead;
constexpr int nodes = symbols * 2 - 1;
constexpr int root = nodes - 1;
constexpr unsigned max_freq = 0x8000;
constexpr unsigned char ring_fill = ' ';

// The adaptive tree: the frequencies kept sorted, each node's first child and parent.
struct model {
  unsigned freq[nodes + 1];
  int son[nodes];
  int prnt[nodes + symbols];
  void start();
  void update(int symbol);

 private:
  void rebuild();
};

// The fixed code of a distance's upper 6 bits: its length in bits and its bits, left-aligned
// in a byte.
struct position_code {
  uint8_t bits;
  uint8_t code;
};
position_code upper_code(unsigned upper);

// The CRC of a TeleDisk header's first 10 bytes, which its bytes 10 and 11 hold.
constexpr size_t header_bytes = 12;
constexpr size_t header_crc_bytes = 10;
uint16_t header_crc(const unsigned char* p, size_t n);

}  // namespace teledisk_lzh

enum class lzh_status { ok, too_large };

// Decodes the stream of `len` bytes into `out` up to where its bits end; too_large as soon as
// the output would pass `limit` bytes.
lzh_status teledisk_lzh_decode(const unsigned char* in, size_t len, std::vector<unsigned char>& out, size_t limit);
