/*
 * Wraps raw disk images in container formats for the tests, mostly by running command-line tools
 * through the shell. make_container picks the command by kind and returns the path of the new
 * file; archive kinds go through make_archive, which can also pack several images together.
 * Advanced TeleDisk takes two stages: dsktrans writes a plain file, then everything after its
 * header is compressed here with LZSS and an adaptive Huffman code. That encoder works on the
 * model and tables of teledisk_lzh, so its output fits only a decoder that updates the same model
 * in step.
 */
#include "tests/support/containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/sources/image_source.h"
#include "platform/sources/teledisk_lzh.h"

namespace {

using namespace teledisk_lzh;

// Packs bits from the high end of each byte down: put_bits(5, 3) on an empty writer leaves the
// byte 0xA0. Starting `used` at 8 makes the first put append a byte, so nothing written means no
// bytes. Unused low bits of the last byte stay zero.
struct bit_writer {
  fx_bytes bytes;
  int used = 8;
  void put(unsigned bit) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if (bit) bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> used));
    ++used;
  }
  void put_bits(unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1u);
  }
};

// Climbs from the symbol's leaf to the root, noting the low bit of each node index, which tells
// the two siblings apart. A decoder walks down from the root, so the bits are written in reverse.
// The model is updated only after the code is out, because a decoder can adapt its tree only once
// it knows the symbol.
void encode_symbol(model& m, bit_writer& w, int symbol) {
  std::vector<unsigned> path;
  int k = m.prnt[symbol + nodes];
  do {
    path.push_back(static_cast<unsigned>(k & 1));
    k = m.prnt[k];
  } while (k != root);
  for (auto it = path.rbegin(); it != path.rend(); ++it) w.put(*it);
  m.update(symbol);
}

// The bits above the low six go through the prefix table, whose codes sit at the top of a byte and
// are shifted down before writing; the low six follow as they are. Distance 200 is sent as the
// code for 3, then the six bits of 8.
void encode_distance(bit_writer& w, unsigned distance) {
  const position_code pc = upper_code(distance >> 6);
  w.put_bits(static_cast<unsigned>(pc.code) >> (8 - pc.bits), pc.bits);
  w.put_bits(distance & 0x3f, 6);
}

// LZSS with hash chains over the stream as the decoder's ring sees it: the spaces it starts
// with, then the data.
fx_bytes lzh_encode(const fx_bytes& data) {
  constexpr size_t max_distance = window - lookahead;
  constexpr int max_tries = 64;
  fx_bytes hist(window - lookahead, ring_fill);
  hist.insert(hist.end(), data.begin(), data.end());
  std::vector<int> head(1 << 16, -1), prev(hist.size(), -1);
  // Different triples may share a hash; that costs only a try, since candidates are compared byte
  // by byte. It reads p + 2, hence the length checks in insert and before the search.
  auto hash = [&](size_t p) { return (hist[p] << 8 ^ hist[p + 1] << 4 ^ hist[p + 2]) & 0xffff; };
  auto insert = [&](size_t p) {
    if (p + 3 > hist.size()) return;
    const int h = hash(p);
    prev[p] = head[h];
    head[h] = static_cast<int>(p);
  };
  // The leading spaces are entered too, so the first data bytes can already match them.
  for (size_t p = 0; p < window - lookahead; ++p) insert(p);
  model m;
  m.start();
  bit_writer w;
  size_t cur = window - lookahead;
  while (cur < hist.size()) {
    const size_t room = std::min<size_t>(lookahead, hist.size() - cur);
    size_t best = 0, best_distance = 0;
    if (room >= 3) {
      int tries = 0;
      for (int cand = head[hash(cur)]; cand >= 0 && tries < max_tries; cand = prev[cand], ++tries) {
        const size_t distance = cur - static_cast<size_t>(cand);
        // Chains run from the newest position to older ones, so all later candidates would be too
        // far as well.
        if (distance > max_distance) break;
        size_t n = 0;
        while (n < room && hist[static_cast<size_t>(cand) + n] == hist[cur + n]) ++n;
        // Strictly greater, so among equally long matches the nearest wins. A match may run past
        // cur into the bytes it is producing: a run of one byte is matched at distance 1.
        if (n > best) {
          best = n;
          best_distance = distance;
        }
      }
    }
    if (best > static_cast<size_t>(threshold)) {
      // Lengths follow the 256 literals: the shortest match, threshold + 1, becomes symbol 256.
      // The distance is sent less one, so the byte just before is 0.
      encode_symbol(m, w, 255 - threshold + static_cast<int>(best));
      encode_distance(w, static_cast<unsigned>(best_distance - 1));
      // Each position inside the match is entered, or later data could not match from its middle.
      for (size_t i = 0; i < best; ++i) insert(cur + i);
      cur += best;
    } else {
      encode_symbol(m, w, hist[cur]);
      insert(cur);
      ++cur;
    }
  }
  return w.bytes;
}

std::string dsktrans_format(const std::string& image) {
  const fx_bytes b = fx_read_file(image);
  if (b.size() == 1474560) return "pcw1440";
  if (b.size() == 737280) return "pcw720";
  ADD_FAILURE() << image << ": no floppy format of dsktrans has its size";
  return "";
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dir_name(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

const std::vector<container_kind>& container_kinds() {
  // The flag is true for just the kinds that make_container builds with dsktrans.
  static const std::vector<container_kind> kinds = {
      {container::imd, "imd", true},          {container::teledisk, "td0", true},
      {container::teledisk_advanced, "td0_advanced", true}, {container::copyqm, "cqm", true},
      {container::gzip, "gz", false},         {container::xz, "xz", false},
      {container::bzip2, "bz2", false},       {container::zstd, "zst", false},
      {container::zip, "zip", false},         {container::sevenzip, "7z", false},
      {container::tar, "tar", false},         {container::tar_gz, "tar_gz", false},
      {container::tar_xz, "tar_xz", false},   {container::tar_bz2, "tar_bz2", false},
      {container::tar_zst, "tar_zst", false},
  };
  return kinds;
}

bool container_read(container kind) {
  const std::string formats = source_formats();
  switch (kind) {
    case container::imd:
    case container::teledisk:
    case container::teledisk_advanced:
    case container::copyqm:
      return formats.find("ImageDisk") != std::string::npos;
    case container::tar:
    case container::tar_gz:
    case container::tar_xz:
    case container::tar_bz2:
    case container::tar_zst:
      return formats.find("tar") != std::string::npos;
    default:
      return formats.find("gzip") != std::string::npos;
  }
}

bool container_holds_members(container kind) {
  return kind == container::zip || kind == container::sevenzip || kind == container::tar ||
         kind == container::tar_gz || kind == container::tar_xz || kind == container::tar_bz2 ||
         kind == container::tar_zst;
}

std::string container_extension(container kind) {
  switch (kind) {
    case container::zip: return "zip";
    case container::sevenzip: return "7z";
    case container::tar: return "tar";
    case container::tar_gz: return "tar.gz";
    case container::tar_xz: return "tar.xz";
    case container::tar_bz2: return "tar.bz2";
    case container::tar_zst: return "tar.zst";
    default: return "img";
  }
}

// The subshell keeps the command's own "> file" working: the outer redirection takes only what is
// left, including the messages of each program in a pipe.
bool run_quietly(const std::string& command) { return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0; }

fx_bytes teledisk_advanced(const fx_bytes& plain) {
  fx_bytes out(plain.begin(), plain.begin() + header_bytes);
  out[0] = 't';
  out[1] = 'd';
  // Computed after the signature has changed, since the sum starts at the header's first byte. It
  // is stored low byte first: 0x1234 becomes 0x34, 0x12.
  const uint16_t crc = header_crc(out.data(), header_crc_bytes);
  out[10] = static_cast<uint8_t>(crc & 0xff);
  out[11] = static_cast<uint8_t>(crc >> 8);
  const fx_bytes body = lzh_encode(fx_bytes(plain.begin() + header_bytes, plain.end()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string make_archive(container kind, const std::vector<std::string>& images, const std::string& dir,
                         const std::string& name) {
  const std::string out = dir + "/" + name;
  std::string members;
  for (const std::string& i : images) members += " " + base_name(i);
  // Changing directory first stores members under bare names. All images must therefore lie beside
  // the first one, and a relative `dir` would be resolved from there.
  std::string cmd = "cd " + dir_name(images[0]) + " && ";
  if (kind == container::zip || kind == container::sevenzip) {
    cmd += "7z a " + std::string(kind == container::zip ? "-tzip " : "-t7z ") + out + members;
  } else {
    // tar writes the archive, and each packer compresses it as a stream of its own.
    const char* packer = kind == container::tar_gz    ? " | gzip -c"
                         : kind == container::tar_xz  ? " | xz -c"
                         : kind == container::tar_bz2 ? " | bzip2 -c"
                         : kind == container::tar_zst ? " | zstd -q -c"
                                                      : "";
    cmd += "tar -cf -" + members + packer + " > " + out;
  }
  EXPECT_TRUE(run_quietly(cmd)) << cmd;
  return out;
}

std::string make_container(container kind, const std::string& image, const std::string& dir) {
  const std::string base = dir + "/" + base_name(image);
  std::string out, cmd;
  switch (kind) {
    case container::imd:
    case container::teledisk:
    case container::copyqm:
    case container::teledisk_advanced: {
      const char* type = kind == container::imd ? "imd" : kind == container::copyqm ? "copyqm" : "tele";
      out = base + "." + type;
      cmd = "dsktrans -itype raw -otype " + std::string(type) + " -format " + dsktrans_format(image) + " " + image +
            " " + out;
      break;
    }
    case container::gzip:
      out = base + ".gz", cmd = "gzip -c " + image + " > " + out;
      break;
    case container::xz:
      out = base + ".xz", cmd = "xz -c " + image + " > " + out;
      break;
    case container::bzip2:
      out = base + ".bz2", cmd = "bzip2 -c " + image + " > " + out;
      break;
    case container::zstd:
      out = base + ".zst", cmd = "zstd -q -c " + image + " > " + out;
      break;
    case container::zip:
      return make_archive(kind, {image}, dir, base_name(image) + ".zip");
    case container::sevenzip:
      return make_archive(kind, {image}, dir, base_name(image) + ".7z");
    case container::tar:
    case container::tar_gz:
    case container::tar_xz:
    case container::tar_bz2:
    case container::tar_zst:
      return make_archive(kind, {image}, dir, base_name(image) + "." + container_extension(kind));
  }
  // Only single-file kinds get here; archives have returned above.
  if (!run_quietly(cmd)) {
    ADD_FAILURE() << cmd;
    return "";
  }
  if (kind == container::teledisk_advanced) {
    const std::string plain = out;
    out = base + ".td0-advanced";
    fx_write_file(out, teledisk_advanced(fx_read_file(plain)));
  }
  return out;
}
