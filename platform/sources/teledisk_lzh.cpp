/*
 * Decodes a bit stream into bytes by walking an adaptive Huffman tree for each symbol, then either
 * emitting a literal or copying a match out of a ring of recent output. The tree is updated after
 * each symbol and before the next is read, so an encoder must make the same updates in the same
 * order to stay in step. The upper bits of a match's distance come from a fixed prefix code,
 * expanded once into a 256-entry table.
 */
#include "platform/sources/teledisk_lzh.h"

#include <cstring>

namespace teledisk_lzh {

void model::start() {
  for (int i = 0; i < symbols; ++i) {
    freq[i] = 1;
    son[i] = i + nodes;
    prnt[i + nodes] = i;
  }
  for (int i = 0, j = symbols; j <= root; i += 2, ++j) {
    freq[j] = freq[i] + freq[i + 1];
    son[j] = i;
    prnt[i] = prnt[i + 1] = j;
  }
  // A sentinel above max_freq, so the scan in update stops at the root.
  freq[nodes] = 0xffff;
  // Parent 0 ends the climb in update; node 0 is a leaf and so never a real parent.
  prnt[root] = 0;
}

// Halves the frequencies and rebuilds the tree, when the root's reaches the maximum.
void model::rebuild() {
  int j = 0;
  for (int i = 0; i < nodes; ++i) {
    if (son[i] >= nodes) {
      // Rounding up keeps each leaf at 1 or more.
      freq[j] = (freq[i] + 1) / 2;
      son[j] = son[i];
      ++j;
    }
  }
  for (int i = 0, k = symbols; k < nodes; i += 2, ++k) {
    const unsigned f = freq[i] + freq[i + 1];
    int at = k - 1;
    while (f < freq[at]) --at;
    // Inserts after nodes of equal frequency, keeping the order sorted.
    ++at;
    std::memmove(&freq[at + 1], &freq[at], sizeof freq[0] * static_cast<size_t>(k - at));
    freq[at] = f;
    std::memmove(&son[at + 1], &son[at], sizeof son[0] * static_cast<size_t>(k - at));
    son[at] = i;
  }
  for (int i = 0; i < nodes; ++i) {
    const int k = son[i];
    if (k >= nodes) {
      prnt[k] = i;
    } else {
      prnt[k] = prnt[k + 1] = i;
    }
  }
}

void model::update(int symbol) {
  if (freq[root] == max_freq) rebuild();
  int c = prnt[symbol + nodes];
  do {
    const unsigned k = ++freq[c];
    int l = c + 1;
    if (k > freq[l]) {
      while (k > freq[++l]) {
      }
      // Now the last node whose frequency is below k; swapping with it keeps the order sorted
      // after the increment.
      --l;
      freq[c] = freq[l];
      freq[l] = k;
      const int i = son[c];
      prnt[i] = l;
      if (i < nodes) prnt[i + 1] = l;
      const int j = son[l];
      son[l] = i;
      prnt[j] = c;
      if (j < nodes) prnt[j + 1] = c;
      son[c] = j;
      c = l;
    }
    c = prnt[c];
  } while (c != 0);
}

position_code upper_code(unsigned upper) {
  // Codes of 3 to 8 bits, for 1, 3, 8, 12, 24 and 16 values of the upper bits.
  static constexpr struct {
    unsigned first;
    uint8_t bits, code, step;
  } groups[] = {{0, 3, 0x00, 0x20}, {1, 4, 0x20, 0x10}, {4, 5, 0x50, 0x08},
                {12, 6, 0x90, 0x04}, {24, 7, 0xc0, 0x02}, {48, 8, 0xf0, 0x01}};
  int g = 5;
  while (upper < groups[g].first) --g;
  // For example, upper 5 is in the group from 4: 5 bits, 0x50 + 1 * 0x08 = 0x58.
  return {groups[g].bits, static_cast<uint8_t>(groups[g].code + (upper - groups[g].first) * groups[g].step)};
}

uint16_t header_crc(const unsigned char* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0xa097 : crc << 1);
  }
  return crc;
}

}  // namespace teledisk_lzh

namespace {

using namespace teledisk_lzh;

struct bit_reader {
  const unsigned char* in;
  size_t len;
  size_t bit = 0;
  bool ended = false;
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      // Past the end each read gives 0, so callers must test ended before using a value.
      if (bit >= len * 8) {
        ended = true;
        return 0;
      }
      v = (v << 1) | ((in[bit >> 3] >> (7 - (bit & 7))) & 1u);
      ++bit;
    }
    return v;
  }
};

// Byte value -> the upper 6 bits it starts the code of, and that code's length.
struct upper_table {
  uint8_t upper[256];
  uint8_t bits[256];
  upper_table() {
    for (unsigned u = 0; u < 64; ++u) {
      const position_code pc = upper_code(u);
      // A code of n bits owns the 256 >> n bytes that begin with it: 0x58 with 5 bits fills 0x58
      // to 0x5f.
      for (unsigned b = 0; b < (256u >> pc.bits); ++b) {
        upper[pc.code + b] = static_cast<uint8_t>(u);
        bits[pc.code + b] = pc.bits;
      }
    }
  }
};

}  // namespace

lzh_status teledisk_lzh_decode(const unsigned char* in, size_t len, std::vector<unsigned char>& out, size_t limit) {
  static const upper_table table;
  model m;
  m.start();
  unsigned char ring[window];
  std::memset(ring, ring_fill, window - lookahead);
  std::memset(ring + window - lookahead, 0, lookahead);
  unsigned r = window - lookahead;
  bit_reader br{in, len};
  out.clear();
  for (;;) {
    int c = m.son[root];
    while (c < nodes) {
      c = m.son[c + static_cast<int>(br.get(1))];
    }
    // The walk still reaches a leaf on zero bits, but that symbol is incomplete and is dropped.
    if (br.ended) return lzh_status::ok;
    c -= nodes;
    m.update(c);
    if (c < 256) {
      if (out.size() >= limit) return lzh_status::too_large;
      out.push_back(static_cast<unsigned char>(c));
      ring[r] = static_cast<unsigned char>(c);
      r = (r + 1) & (window - 1);
      continue;
    }
    const unsigned first = br.get(8);
    unsigned low = first;
    // The code and 6 low bits take bits + 6 in all, 8 of them already read. For first 0x5b the
    // code has 5 bits, so 3 more follow; if they are 101, low ends in 011101 and the distance is 5
    // * 64 + 29 = 349.
    const int more = table.bits[first] - 2;
    for (int i = 0; i < more; ++i) low = (low << 1) | br.get(1);
    if (br.ended) return lzh_status::ok;
    const unsigned distance = (static_cast<unsigned>(table.upper[first]) << 6) | (low & 0x3f);
    const unsigned from = (r - distance - 1) & (window - 1);
    // Symbol 256 gives length 3 and symbol 313 gives 60.
    const int length = c - 255 + threshold;
    if (out.size() + static_cast<size_t>(length) > limit) return lzh_status::too_large;
    // Byte by byte, since a match may overlap its own output: distance 0 repeats the last byte.
    for (int k = 0; k < length; ++k) {
      const unsigned char b = ring[(from + static_cast<unsigned>(k)) & (window - 1)];
      out.push_back(b);
      ring[r] = b;
      r = (r + 1) & (window - 1);
    }
  }
}
