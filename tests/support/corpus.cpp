/*
 * Loads the reference corpus from tab-separated tables and gives tests its file systems, records
 * and refused names. The two file system lists are read once and kept for the whole run, while
 * records and refusals are read again on each call, from the folder that folder_of picks by name.
 * corpus_big_endian adds a converted copy of an image and keeps the name, so a twin finds the same
 * records. sha256_hex works on its own, without a library.
 */
#include "tests/support/corpus.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/fixture.h"
#include "tests/support/minix_image.h"
#include "tests/support/run_tool.h"

namespace {
// std::getline gives no last field after a closing tab, so an empty one is added: "a", tab, "b",
// tab makes three fields. Callers check field counts, so a lost empty column would drop a row.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) fields.push_back(f);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}
}  // namespace

namespace {

// A table that can't be opened gives an empty list, and rows with fewer than seven fields are
// skipped. A number column without digits throws from std::stoi.
std::vector<corpus_fs> read_filesystems(const std::string& folder) {
  std::vector<corpus_fs> v;
  std::ifstream in(test_data_path(folder + "/filesystems.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_tabs(line);
    if (f.size() < 7) continue;
    v.push_back({f[0], test_data_path(folder + "/" + f[1]), f[2], f[3], std::stoi(f[4]), std::stoi(f[5]),
                 std::stoull(f[6])});
  }
  return v;
}

const std::string base_folder = "corpus";
const std::string variant_folder = "corpus/variants";

bool in_list(const std::vector<corpus_fs>& list, const std::string& name) {
  for (const corpus_fs& fs : list) {
    if (fs.name == name) return true;
  }
  return false;
}

// The folder whose tables hold the file system `name`.
const std::string& folder_of(const std::string& name) {
  return in_list(corpus_variant_filesystems(), name) ? variant_folder : base_folder;
}

}  // namespace

const std::vector<corpus_fs>& corpus_filesystems() {
  static const std::vector<corpus_fs> list = read_filesystems(base_folder);
  return list;
}

const std::vector<corpus_fs>& corpus_variant_filesystems() {
  static const std::vector<corpus_fs> list = read_filesystems(variant_folder);
  return list;
}

// The reference points into a static list that doesn't change after loading, so it stays valid for
// the run. An unknown name throws.
const corpus_fs& corpus_find(const std::string& name) {
  for (const auto* list : {&corpus_filesystems(), &corpus_variant_filesystems()}) {
    for (const corpus_fs& fs : *list) {
      if (fs.name == name) return fs;
    }
  }
  throw std::runtime_error("no corpus file system " + name);
}

std::vector<corpus_record> corpus_records(const std::string& fs) {
  std::vector<corpus_record> v;
  std::ifstream in(test_data_path(folder_of(fs) + "/records.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_tabs(line);
    if (f.size() < 12 || f[0] != fs) continue;
    corpus_record r;
    r.fs = f[0];
    r.path = f[1];
    r.type = f[2];
    r.ino = static_cast<unsigned>(std::stoul(f[3]));
    // The mode column is octal: 100644 becomes 33188.
    r.mode = static_cast<unsigned>(std::stoul(f[4], nullptr, 8));
    r.nlink = static_cast<unsigned>(std::stoul(f[5]));
    r.uid = static_cast<unsigned>(std::stoul(f[6]));
    r.gid = static_cast<unsigned>(std::stoul(f[7]));
    r.size = std::stoll(f[8]);
    r.atime = std::stoll(f[9]);
    r.mtime = std::stoll(f[10]);
    r.ctime = std::stoll(f[11]);
    // The thirteenth column is optional; a row of twelve fields has an empty extra.
    r.extra = f.size() > 12 ? f[12] : "";
    v.push_back(r);
  }
  return v;
}

corpus_fs corpus_case_fs(const corpus_case& c) {
  const corpus_fs& fs = corpus_find(c.fs);
  return c.big_endian ? corpus_big_endian(fs) : fs;
}

std::vector<corpus_case> corpus_variant_cases() {
  std::vector<corpus_case> v;
  for (const corpus_fs& fs : corpus_variant_filesystems()) v.push_back({fs.name, false});
  return v;
}

std::vector<corpus_case> corpus_big_endian_cases() {
  // Of the corpus: a V1 and a V2 floppy, and a disk with V2 and V1 sub-partitions.
  std::vector<corpus_case> v = {
      {"v1-floppy--whole", true}, {"v2-floppy--whole", true}, {"disk0--p1a", true}, {"disk0--p1c", true}};
  for (const corpus_fs& fs : corpus_variant_filesystems()) v.push_back({fs.name, true});
  return v;
}

// The names hold dashes, which GoogleTest doesn't allow in test names: disk0--p1a as a twin
// becomes disk0__p1a_big_endian.
std::string corpus_case_name(const corpus_case& c) {
  std::string n = c.fs + (c.big_endian ? "_big_endian" : "");
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

// GoogleTest finds this by argument lookup and uses it to show the parameter in its output.
void PrintTo(const corpus_case& c, std::ostream* os) { *os << c.fs << (c.big_endian ? " (big-endian)" : ""); }

std::vector<corpus_refusal> corpus_refused_names(const std::string& fs) {
  std::vector<corpus_refusal> v;
  std::ifstream in(test_data_path(folder_of(fs) + "/refused.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split_tabs(line);
    if (f.size() == 3 && f[0] == fs) v.push_back({f[1], f[2]});
  }
  return v;
}

corpus_fs corpus_big_endian(const corpus_fs& fs) {
  static std::map<std::string, std::string> converted;  // image to its converted copy
  static const std::string dir = fx_temp_dir();
  // Keyed by image path, so file systems on one disk share a copy. An empty string marks an image
  // not yet converted.
  std::string& path = converted[fs.image];
  if (path.empty()) {
    fx_bytes image = fx_read_file(fs.image);
    mi_swap_byte_order(image);
    // The map already counts the new entry, so the first copy starts with "1-". The number keeps
    // images of equal file name apart.
    path = dir + "/" + std::to_string(converted.size()) + "-" + std::filesystem::path(fs.image).filename().string();
    fx_write_file(path, image);
  }
  corpus_fs twin = fs;
  twin.image = path;
  twin.big_endian = true;
  return twin;
}

namespace {
constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
// n must lie between 1 and 31, as a shift by 32 is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

std::string sha256_hex(const std::string& data) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string msg = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit length in eight bytes, high
  // byte first. Three bytes of data fill one block (3 + 1 + 52 + 8 = 64); 56 bytes need two. The
  // length was taken beforehand, so it leaves the padding out.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Reading through unsigned char keeps bytes above 0x7f from being sign-extended; the words
      // are big-endian on any host.
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      // t1 and t2 need the old values, so both come before the shift through the eight variables.
      // Sums wrap modulo 2^32, as the algorithm wants.
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  char out[65];
  // Each call writes eight digits and a terminator that the next call overwrites; the last one
  // lands in out[64].
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

std::string corpus_manifest_path(const std::string& name) {
  // Climbs from tests/support to tests, so this file's place in the tree matters, and the
  // compiled-in path must still resolve at run time. A name missing from the base folder gives the
  // variants path, unchecked.
  const std::filesystem::path corpus = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "corpus";
  const std::filesystem::path base = corpus / "manifests" / name;
  return (std::filesystem::exists(base) ? base : corpus / "variants" / "manifests" / name).string();
}
