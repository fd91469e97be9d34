// ImageDisk (.IMD), TeleDisk (.TD0), CopyQM (.CQM), CPCEMU and extended DSK, LDBS, QRST and
// ApriDisk floppy images, read through libdsk sector by sector in the geometry the floppy was
// recorded with; CFI and YAZE's YDSK, which hold the sectors in order, are unpacked here.
//
// libdsk opens images by name and for writing where it can; it is handed a copy of the file
// in a file of our own, so that the image itself is only ever read. TeleDisk's advanced
// compression is decoded here (libdsk would unpack it into a named file in /tmp), into the
// plain form that libdsk then reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libdsk.h>
}

#include "platform/disk/bios_disk.h"
#include "platform/byte_order.h"
#include "platform/sources/image_sources.h"
#include "platform/sources/source_library.h"
#include "platform/sources/teledisk_lzh.h"

namespace {

#define KX_DSK_FUNCTIONS(X) \
  X(dg_stdformat)           \
  X(dsk_close)              \
  X(dsk_open)               \
  X(dsk_pread)              \
  X(dsk_ptrackids)          \
  X(dsk_reportfunc_set)     \
  X(dsk_strerror)
KX_SOURCE_LIBRARY(dsk_library, KX_LIBDSK_SONAME, KX_DSK_FUNCTIONS)

// A floppy image holds a few megabytes at most.
constexpr uint64_t floppy_image_limit = uint64_t{16} << 20;
constexpr size_t copyqm_header_bytes = 133;
// The fields of the headers that kx checks before libdsk reads the image, little-endian.
struct copyqm_header {
  static constexpr field<uint16_t> sector_bytes{0x03}, sectors{0x10}, heads{0x12};
  static constexpr field<uint8_t> cylinders{0x5b};
  static constexpr field<uint32_t> crc{0x5c};
  static constexpr field<uint16_t> comment_bytes{0x6f};
};
struct teledisk_header {
  static constexpr field<uint8_t> version{4}, stepping{7};
  static constexpr field<uint16_t> crc{teledisk_lzh::header_crc_bytes};
  static constexpr uint8_t stepping_comment = 0x80;  // a comment block follows the header
};
static_assert(teledisk_header::crc.end() == teledisk_lzh::header_bytes);
struct teledisk_comment {
  static constexpr size_t bytes = 10;
  static constexpr field<uint16_t> text_bytes{2};
};
// The disk header of CPCEMU and extended DSK: the tracks and sides, then one track size
// (CPCEMU's) or a table of their high bytes (the extended one's).
struct dsk_header {
  static constexpr field<uint8_t> tracks{0x30}, sides{0x31};
  static constexpr field<uint16_t> track_bytes{0x32};
  static constexpr field<uint8_t> track_sizes{0x34};
};
// ImageDisk's track header; its head byte's high bits say which maps follow the sector numbers.
struct imd_track {
  static constexpr size_t bytes = 5;
  static constexpr field<uint8_t> mode{0}, head{2}, sectors{3}, size_code{4};
  static constexpr uint8_t head_number = 0x3f, cylinder_map = 0x80, head_map = 0x40;
};
constexpr size_t ydsk_header_bytes = 128;
constexpr unsigned max_cylinders = 256;  // what a cylinder number in a track header reaches
constexpr unsigned max_heads = 2;
constexpr unsigned max_sectors = 63;  // what a cylinder/head/sector request reaches

struct floppy_kind {
  const char* format;  // in messages
  const char* driver;  // libdsk's name for it
  bool advanced;       // TeleDisk's advanced compression
};

bool read_whole(int fd, uint64_t size, std::vector<unsigned char>& bytes) {
  bytes.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The other formats libdsk reads that say what they are in their first bytes.
struct signed_kind {
  floppy_kind kind;
  const char* signature;
  size_t at, len;
};
constexpr signed_kind signed_kinds[] = {
    {{"CPCEMU DSK", "dsk", false}, "MV - CPC", 0, 8},
    {{"Extended DSK", "edsk", false}, "EXTENDED CPC DSK File", 0, 21},
    {{"LibDsk block store (LDBS)", "ldbs", false}, "LBS\x01", 0, 4},
    {{"Quick Release Sector Transfer (QRST)", "qrst", false}, "QRST", 0, 4},
    {{"ApriDisk", "apridisk", false}, "ACT Apricot disk image\x1a\x04", 0, 24},
    {{"SAP", "sap", false}, "SYSTEME D'ARCHIVAGE PUKALL", 1, 26},
    {{"YAZE YDSK", "ydsk", false}, "<CPM_Disk>", 0, 10},
};

bool check_cfi(const std::vector<unsigned char>& b, std::string* reason, unsigned* track_bytes,
               std::vector<unsigned char>* decoded = nullptr);

// Whether the first bytes can begin a CFI image: a first track of at least one block, whose
// blocks within the head are whole and none empty. Only then is the whole file read.
bool may_be_cfi(const source_file& f) {
  if (f.head_len < 4 || f.size > floppy_image_limit) return false;
  const size_t len = get_le16(f.head);
  if (len < 3 || len + 2 > f.size) return false;
  const size_t end = std::min(len + 2, f.head_len);
  for (size_t at = 2; at + 2 <= end;) {
    const unsigned n = get_le16(f.head + at);
    if ((n & 0x7fff) == 0) return false;
    at += 2 + (n & 0x8000 ? 1 : (n & 0x7fff));
  }
  return true;
}

// By the signatures: "IMD " and a version; "TD" or "td" and a header whose CRC holds;
// "CQ\x14" and a header whose bytes sum to 0; those of signed_kinds; and CFI, which has
// none, by its whole structure: tracks of run-length blocks that each decode to the same
// whole number of sectors and end with the file.
bool recognise(const source_file& f, floppy_kind& kind, std::vector<unsigned char>* whole) {
  const unsigned char* h = f.head;
  for (const signed_kind& k : signed_kinds) {
    if (f.head_len >= k.at + k.len && std::memcmp(h + k.at, k.signature, k.len) == 0) {
      kind = k.kind;
      return true;
    }
  }
  if (f.head_len >= 4 && std::memcmp(h, "IMD ", 4) == 0) {
    kind = {"ImageDisk", "imd", false};
    return true;
  }
  if (f.head_len >= teledisk_lzh::header_bytes && (std::memcmp(h, "TD", 2) == 0 || std::memcmp(h, "td", 2) == 0) &&
      teledisk_lzh::header_crc(h, teledisk_lzh::header_crc_bytes) == read_field(h, teledisk_header::crc)) {
    kind = {"TeleDisk", "tele", h[0] == 't'};
    return true;
  }
  if (f.head_len >= copyqm_header_bytes && std::memcmp(h, "CQ\x14", 3) == 0) {
    unsigned sum = 0;
    for (size_t i = 0; i < copyqm_header_bytes; ++i) sum += h[i];
    if ((sum & 0xff) == 0) {
      kind = {"CopyQM", "copyqm", false};
      return true;
    }
  }
  if (whole && may_be_cfi(f) && read_whole(f.fd, f.size, *whole) && check_cfi(*whole, nullptr, nullptr)) {
    kind = {"CFI", "cfi", false};
    return true;
  }
  if (whole) whole->clear();
  return false;
}

// libdsk's CopyQM reader crashes on an image that ends early or fails its CRC (it releases
// its store twice), so the image is checked first: a header libdsk can follow, and a run-
// length coded stream that holds every sector and whose CRC (CopyQM's own, of which only the
// low 6 bits index the table) matches the header's.
bool check_copyqm(const std::vector<unsigned char>& b, std::string& reason) {
  using q = copyqm_header;
  const unsigned sector_size = read_field(b.data(), q::sector_bytes), sectors = read_field(b.data(), q::sectors),
                 heads = read_field(b.data(), q::heads);
  const unsigned cylinders = read_field(b.data(), q::cylinders);
  const uint32_t crc = read_field(b.data(), q::crc);
  const size_t comment = read_field(b.data(), q::comment_bytes);
  if (sector_size != SECTOR_SIZE || sectors == 0 || sectors > max_sectors || heads == 0 || heads > max_heads ||
      cylinders == 0) {
    reason = "CopyQM: a header of no floppy kx reads (" + std::to_string(cylinders) + " cylinders, " +
             std::to_string(heads) + " heads, " + std::to_string(sectors) + " sectors of " +
             std::to_string(sector_size) + " bytes)";
    return false;
  }
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xedb88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  if (copyqm_header_bytes + comment > b.size()) {
    reason = "CopyQM: the image is cut short";
    return false;
  }
  uint64_t left = uint64_t{sector_size} * sectors * heads * cylinders;
  uint32_t sum = 0;
  size_t at = copyqm_header_bytes + comment;
  auto add = [&](unsigned char byte) { sum = table[(byte ^ sum) & 0x3f] ^ (sum >> 8); };
  while (left > 0) {
    if (at + 2 > b.size()) {
      reason = "CopyQM: the image is cut short";
      return false;
    }
    const auto n = static_cast<int16_t>(get_le16(&b[at]));
    at += 2;
    if (n == 0) {
      reason = "CopyQM: damaged image: an empty block at byte " + std::to_string(at - 2);
      return false;
    }
    if (n < 0) {
      if (at >= b.size()) {
        reason = "CopyQM: the image is cut short";
        return false;
      }
      for (uint64_t i = std::min<uint64_t>(static_cast<uint64_t>(-n), left); i > 0; --i, --left) add(b[at]);
      ++at;
    } else {
      const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), left);
      if (at + take > b.size()) {
        reason = "CopyQM: the image is cut short";
        return false;
      }
      for (uint64_t i = 0; i < take; ++i) add(b[at + i]);
      at += static_cast<size_t>(n);
      left -= take;
    }
  }
  if (crc != 0 && crc != sum) {
    reason = "CopyQM: damaged image: the data does not match its CRC";
    return false;
  }
  return true;
}

// libdsk's parsers trust what the images say (a mutated TeleDisk image overruns its heap), so
// each image's structure is checked first: every record lies inside the file and is of a
// kind and a size that the format defines.
struct cursor {
  const std::vector<unsigned char>& b;
  size_t at;
  bool take(size_t n) {
    if (n > b.size() - std::min(at, b.size())) return false;
    at += n;
    return true;
  }
  unsigned byte(size_t i) const { return b[at + i]; }
};

constexpr unsigned max_size_code = 6;  // sectors of 128 << 6 = 8 KiB at most

bool check_imd(const std::vector<unsigned char>& b, std::string& reason) {
  cursor c{b, 0};
  while (c.at < b.size() && b[c.at] != 0x1a) ++c.at;
  if (!c.take(1)) {
    reason = "ImageDisk: the header's comment has no end";
    return false;
  }
  while (c.at < b.size()) {
    const size_t track = c.at;
    if (!c.take(imd_track::bytes)) break;
    const unsigned char* t = &b[track];
    const unsigned mode = read_field(t, imd_track::mode), head = read_field(t, imd_track::head),
                   sectors = read_field(t, imd_track::sectors), size = read_field(t, imd_track::size_code);
    if (mode > 5 || (head & imd_track::head_number) > 1 || (size > max_size_code && size != 0xff)) {
      reason = "ImageDisk: damaged image: a track header of no kind the format has, at byte " + std::to_string(track);
      return false;
    }
    const unsigned maps_per_sector =
        1u + (head & imd_track::cylinder_map ? 1u : 0u) + (head & imd_track::head_map ? 1u : 0u);
    const size_t maps = sectors * maps_per_sector;
    if (!c.take(maps)) break;
    std::vector<size_t> lengths(sectors, size_t{128} << std::min(size, max_size_code));
    if (size == 0xff) {
      for (unsigned i = 0; i < sectors; ++i) {
        if (!c.take(2)) return reason = "ImageDisk: the image is cut short", false;
        lengths[i] = get_le16(&b[c.at - 2]);
        if (lengths[i] == 0 || lengths[i] > (size_t{128} << max_size_code)) {
          reason = "ImageDisk: damaged image: a sector of " + std::to_string(lengths[i]) + " bytes";
          return false;
        }
      }
    }
    for (unsigned i = 0; i < sectors; ++i) {
      if (!c.take(1)) return reason = "ImageDisk: the image is cut short", false;
      const unsigned type = b[c.at - 1];
      if (type > 8) {
        reason = "ImageDisk: damaged image: a sector record of no kind the format has, at byte " +
                 std::to_string(c.at - 1);
        return false;
      }
      if (type != 0 && !c.take(type % 2 ? lengths[i] : 1)) return reason = "ImageDisk: the image is cut short", false;
    }
  }
  if (c.at != b.size()) {
    reason = "ImageDisk: the image is cut short";
    return false;
  }
  return true;
}

// The bytes a TeleDisk sector's data block decodes to, or -1 when it is of no form the format has.
long teledisk_block(const unsigned char* p, size_t n) {
  switch (p[0]) {
    case 0:
      return static_cast<long>(n - 1);
    case 1:
      return n == 5 ? 2L * get_le16(p + 1) : -1;
    case 2: {
      long out = 0;
      for (size_t i = 1; i < n;) {
        if (i + 2 > n) return -1;
        const unsigned type = p[i], count = p[i + 1];
        if (type > 8) return -1;
        const size_t data = type == 0 ? count : size_t{1} << type;
        if (i + 2 + data > n) return -1;
        out += static_cast<long>(type == 0 ? count : data * count);
        i += 2 + data;
      }
      return out;
    }
    default:
      return -1;
  }
}

bool check_teledisk(const std::vector<unsigned char>& b, std::string& reason) {
  const std::string cut_short = "TeleDisk: the image is cut short";
  cursor c{b, teledisk_lzh::header_bytes};
  if (read_field(b.data(), teledisk_header::stepping) & teledisk_header::stepping_comment) {
    if (!c.take(teledisk_comment::bytes) ||
        !c.take(read_field(&b[c.at - teledisk_comment::bytes], teledisk_comment::text_bytes))) {
      return reason = cut_short, false;
    }
  }
  for (;;) {
    const size_t track = c.at;
    if (!c.take(1)) return reason = cut_short, false;
    const unsigned sectors = b[track];
    if (sectors == 0xff) return true;
    if (!c.take(3)) return reason = cut_short, false;
    if ((b[track + 2] & 0x7f) > 1) {
      reason = "TeleDisk: damaged image: a track of head " + std::to_string(b[track + 2] & 0x7f);
      return false;
    }
    for (unsigned i = 0; i < sectors; ++i) {
      const size_t sector = c.at;
      if (!c.take(6)) return reason = cut_short, false;
      const unsigned size = b[sector + 3], flags = b[sector + 4];
      if (size > max_size_code) {
        reason = "TeleDisk: damaged image: a sector of size code " + std::to_string(size);
        return false;
      }
      if (flags & 0x30) continue;
      if (!c.take(2)) return reason = cut_short, false;
      const size_t n = get_le16(&b[c.at - 2]);
      const size_t from = c.at;
      if (n == 0 || !c.take(n)) return reason = cut_short, false;
      if (teledisk_block(b.data() + from, n) != (128L << size)) {
        reason = "TeleDisk: damaged image: sector data that does not fill its sector, at byte " + std::to_string(from);
        return false;
      }
    }
  }
}

// CFI (FDCOPY's compressed floppy image): each track is a 16-bit length and that many bytes
// of blocks, each a 16-bit count: with the top bit set, that many copies of the next byte,
// else that many bytes as they are. No header: a file is CFI when every track decodes to
// the same number of bytes, a whole number of sectors, and the tracks end with the file.
bool check_cfi(const std::vector<unsigned char>& b, std::string* reason, unsigned* track_bytes,
               std::vector<unsigned char>* decoded) {
  const auto refuse = [reason](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  size_t at = 0;
  unsigned tracks = 0;
  uint64_t first = 0;
  while (at < b.size()) {
    if (at + 2 > b.size()) break;
    const size_t len = get_le16(&b[at]);
    at += 2;
    if (len == 0 || at + len > b.size()) break;
    const size_t end = at + len;
    uint64_t out = 0;
    while (at < end) {
      if (at + 2 > end) return refuse("CFI: damaged image: a block cut short");
      const unsigned n = get_le16(&b[at]);
      at += 2;
      const unsigned count = n & 0x7fff;
      if (count == 0) return refuse("CFI: damaged image: an empty block");
      const size_t take = n & 0x8000 ? 1 : count;
      if (at + take > end) return refuse("CFI: damaged image: a block cut short");
      if (decoded && take == 1 && count > 1) decoded->insert(decoded->end(), count, b[at]);
      if (decoded && !(take == 1 && count > 1)) decoded->insert(decoded->end(), b.begin() + at, b.begin() + at + take);
      at += take;
      out += count;
    }
    if (tracks == 0) first = out;
    if (out != first || out == 0 || out % SECTOR_SIZE != 0 || out > max_sectors * SECTOR_SIZE) break;
    ++tracks;
  }
  if (at != b.size() || tracks == 0 || tracks > max_cylinders * max_heads) return refuse("CFI: the image is cut short");
  if (track_bytes) *track_bytes = static_cast<unsigned>(first);
  return true;
}

// CPCEMU and extended DSK: a 256-byte disk header with the tracks and sides and the size of
// each track's block (one size for all in CPCEMU's, a table of high bytes in the extended
// one), then the blocks, each a "Track-Info" header of 256 bytes with its sectors' IDs and
// then their data.
bool check_dsk(const std::vector<unsigned char>& b, bool extended, std::string& reason) {
  const std::string format = extended ? "Extended DSK" : "CPCEMU DSK";
  constexpr size_t header = 256, sector_ids = 0x18, id_bytes = 8;
  if (b.size() < header) return reason = format + ": the image is cut short", false;
  const unsigned tracks = read_field(b.data(), dsk_header::tracks), sides = read_field(b.data(), dsk_header::sides);
  if (tracks == 0 || sides == 0 || sides > max_heads ||
      (extended && size_t{tracks} * sides > header - dsk_header::track_sizes.offset)) {
    reason = format + ": damaged image: " + std::to_string(tracks) + " tracks of " + std::to_string(sides) + " sides";
    return false;
  }
  size_t at = header;
  for (unsigned t = 0; t < tracks * sides; ++t) {
    const size_t block = extended ? size_t{read_field(b.data(), element(dsk_header::track_sizes, t))} << 8
                                  : read_field(b.data(), dsk_header::track_bytes);
    if (block == 0) {
      if (extended) continue;
      return reason = format + ": damaged image: tracks of no size", false;
    }
    if (block < header || at + block > b.size()) return reason = format + ": the image is cut short", false;
    if (std::memcmp(b.data() + at, "Track-Info", 10) != 0) {
      reason = format + ": damaged image: no track header at byte " + std::to_string(at);
      return false;
    }
    const unsigned sectors = b[at + 0x15];
    if (sectors > (header - sector_ids) / id_bytes) {
      reason = format + ": damaged image: " + std::to_string(sectors) + " sectors on a track";
      return false;
    }
    size_t data = 0;
    for (unsigned i = 0; i < sectors; ++i) {
      const size_t id = at + sector_ids + i * id_bytes;
      const unsigned code = b[id + 3];
      if (code > max_size_code) {
        reason = format + ": damaged image: a sector of size code " + std::to_string(code);
        return false;
      }
      data += extended ? get_le16(&b[id + 6]) : size_t{128} << std::min<unsigned>(b[at + 0x14], max_size_code);
    }
    if (header + data > block) {
      reason = format + ": damaged image: sector data past the end of its track at byte " + std::to_string(at);
      return false;
    }
    at += block;
  }
  return true;
}

struct libdsk_state {
  DSK_PDRIVER drive = nullptr;
  DSK_GEOMETRY geom{};
  unsigned first_sector = 1;  // the sector number that starts every track
  int copy = -1;              // the file libdsk reads
  ~libdsk_state() {
    if (drive) dsk_library().dsk_close(&drive);
    if (copy >= 0) close(copy);
  }
};

ssize_t read_sectors(void* state, uint64_t offset, void* to, size_t len) {
  libdsk_state& s = *static_cast<libdsk_state*>(state);
  const uint64_t per_track = s.geom.dg_sectors;
  const uint64_t per_cylinder = per_track * s.geom.dg_heads;
  unsigned char sector[SECTOR_SIZE];
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t lba = at / SECTOR_SIZE;
    const size_t skip = static_cast<size_t>(at % SECTOR_SIZE);
    const auto cyl = static_cast<dsk_pcyl_t>(lba / per_cylinder);
    const auto head = static_cast<dsk_phead_t>(lba % per_cylinder / per_track);
    const auto sec = static_cast<dsk_psect_t>(lba % per_track + s.first_sector);
    if (cyl >= s.geom.dg_cylinders) break;
    if (dsk_library().dsk_pread(s.drive, &s.geom, sector, cyl, head, sec) != DSK_ERR_OK)
      return done ? static_cast<ssize_t>(done) : -1;
    const size_t n = std::min(SECTOR_SIZE - skip, len - done);
    std::memcpy(static_cast<unsigned char*>(to) + done, sector + skip, n);
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// The sector IDs of one track: false when it has none.
bool track_ids(libdsk_state& s, unsigned cyl, unsigned head, std::vector<DSK_FORMAT>& ids) {
  DSK_FORMAT* list = nullptr;
  dsk_psect_t count = 0;
  const dsk_err_t e = dsk_library().dsk_ptrackids(s.drive, &s.geom, cyl, head, &count, &list);
  ids.assign(list, list + (e == DSK_ERR_OK && list ? count : 0));
  std::free(list);
  return !ids.empty();
}

std::string sector_size_refusal(const char* format, size_t size) {
  return std::string(format) + ": its sectors are of " + std::to_string(size) + " bytes: only 512-byte sectors are read";
}

// The geometry the floppy was recorded with: its first track's sectors, two heads when the
// second has a track, as many cylinders as reach its last track.
bool find_geometry(libdsk_state& s, const char* format, std::string& reason) {
  std::vector<DSK_FORMAT> ids;
  // libdsk reads a sector only at the data rate it was recorded at.
  bool found = false;
  unsigned char sector[SECTOR_SIZE];
  for (const dsk_rate_t rate : {RATE_HD, RATE_DD, RATE_SD, RATE_ED}) {
    s.geom.dg_datarate = rate;
    found = track_ids(s, 0, 0, ids) && ids[0].fmt_secsize == SECTOR_SIZE &&
            dsk_library().dsk_pread(s.drive, &s.geom, sector, 0, 0, ids[0].fmt_sector) == DSK_ERR_OK;
    if (found) break;
  }
  if (!found && track_ids(s, 0, 0, ids) && ids[0].fmt_secsize != SECTOR_SIZE) {
    reason = sector_size_refusal(format, ids[0].fmt_secsize);
    return false;
  }
  if (!found) {
    reason = std::string(format) + ": the image holds no first track (cylinder 0, head 0)";
    return false;
  }
  unsigned lowest = ids[0].fmt_sector;
  for (const DSK_FORMAT& id : ids) {
    if (id.fmt_secsize != SECTOR_SIZE) {
      reason = sector_size_refusal(format, id.fmt_secsize);
      return false;
    }
    lowest = std::min<unsigned>(lowest, id.fmt_sector);
  }
  if (ids.size() > max_sectors) {
    reason = std::string(format) + ": " + std::to_string(ids.size()) + " sectors on a track: at most " +
             std::to_string(max_sectors) + " are read";
    return false;
  }
  const auto sectors = static_cast<unsigned>(ids.size());
  unsigned heads = 1, cylinders = 0;
  for (unsigned c = 0; c < max_cylinders; ++c) {
    for (unsigned h = 0; h < max_heads; ++h) {
      if (!track_ids(s, c, h, ids)) continue;
      cylinders = c + 1;
      heads = std::max(heads, h + 1);
    }
  }
  s.first_sector = lowest;
  s.geom.dg_cylinders = cylinders;
  s.geom.dg_heads = heads;
  s.geom.dg_sectors = sectors;
  s.geom.dg_secbase = lowest;
  s.geom.dg_secsize = SECTOR_SIZE;
  s.geom.dg_sidedness = SIDES_ALT;
  return true;
}

// The plain TeleDisk image of an advanced-compressed one: its header with the plain
// signature and CRC, then the decoded stream.
bool decode_advanced(std::vector<unsigned char>& bytes, std::string& reason) {
  if (read_field(bytes.data(), teledisk_header::version) < 20) {
    reason = "TeleDisk: the advanced compression of TeleDisk before version 2 is not supported";
    return false;
  }
  std::vector<unsigned char> body;
  if (teledisk_lzh_decode(bytes.data() + teledisk_lzh::header_bytes, bytes.size() - teledisk_lzh::header_bytes, body,
                          floppy_image_limit) != lzh_status::ok) {
    reason = "TeleDisk: decompresses to more than " + std::to_string(floppy_image_limit >> 20) +
             " MiB, more than a floppy holds";
    return false;
  }
  bytes.resize(teledisk_lzh::header_bytes);
  bytes[0] = 'T';
  bytes[1] = 'D';
  const uint16_t crc = teledisk_lzh::header_crc(bytes.data(), teledisk_lzh::header_crc_bytes);
  write_le_field(bytes.data(), teledisk_header::crc, crc);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return true;
}

// A disk whose bytes kx has in order: served from a file of its own, as a raw image is.
source_status open_unpacked(const std::string& format, const unsigned char* raw, size_t len,
                            const source_geometry& geometry, image_source& out, std::string& reason) {
  const int fd = source_scratch_file(reason);
  if (fd < 0) {
    reason = format + ": " + reason;
    return source_status::refused;
  }
  if (!source_write_all(fd, 0, raw, len)) {
    reason = format + ": cannot copy the image: " + std::strerror(errno);
    close(fd);
    return source_status::refused;
  }
  out.format = format;
  out.geometry = geometry;
  out.size = len;
  out.fd = fd;
  return source_status::opened;
}

source_status open_cfi(const std::vector<unsigned char>& bytes, image_source& out, std::string& reason) {
  std::vector<unsigned char> raw;
  unsigned track_bytes = 0;
  check_cfi(bytes, &reason, &track_bytes, &raw);
  const auto tracks = static_cast<uint16_t>(raw.size() / track_bytes);
  const uint16_t heads = tracks % 2 == 0 ? 2 : 1;
  const source_geometry g{static_cast<uint16_t>(tracks / heads), heads,
                          static_cast<uint16_t>(track_bytes / SECTOR_SIZE)};
  return open_unpacked("CFI", raw.data(), raw.size(), g, out, reason);
}

void no_report(const char*) {}
void no_report_end() {}

}  // namespace

source_status open_libdsk_source(const source_file& file, image_source& out, std::string& reason) {
  floppy_kind kind{};
  std::vector<unsigned char> bytes;
  if (!recognise(file, kind, &bytes)) return source_status::raw;
  const std::string format = kind.format;
  if (!file.member.empty()) {
    reason = format + ": a floppy image holds no members: cannot pick '" + file.member + "'";
    return source_status::refused;
  }
  if (!dsk_library().error.empty()) {
    reason = format + ": " + dsk_library().error;
    return source_status::refused;
  }
  if (file.size > floppy_image_limit) {
    reason = format + ": " + std::to_string(file.size) + " bytes, more than a floppy image holds";
    return source_status::refused;
  }
  if (bytes.empty() && !read_whole(file.fd, file.size, bytes)) {
    reason = format + ": cannot read the image: " + std::strerror(errno ? errno : EIO);
    return source_status::refused;
  }
  if (kind.advanced && !decode_advanced(bytes, reason)) return source_status::refused;
  const std::string driver = kind.driver;
  const bool sound = driver == "copyqm" ? check_copyqm(bytes, reason)
                     : driver == "imd"  ? check_imd(bytes, reason)
                     : driver == "tele" ? check_teledisk(bytes, reason)
                     : driver == "dsk" || driver == "edsk" ? check_dsk(bytes, driver == "edsk", reason)
                     : driver == "cfi" ? check_cfi(bytes, &reason, nullptr)
                                       : true;
  if (!sound) return source_status::refused;

  // A Thomson floppy's sectors are of 256 bytes, whatever libdsk makes of the image.
  if (driver == "sap") {
    reason = sector_size_refusal("SAP", 256);
    return source_status::refused;
  }
  // YAZE's disks are a header and then the disk's bytes in order, as a raw image holds them.
  if (driver == "ydsk" && bytes.size() <= ydsk_header_bytes) {
    reason = format + ": the image is cut short";
    return source_status::refused;
  }
  if (driver == "ydsk") {
    return open_unpacked(format, bytes.data() + ydsk_header_bytes, bytes.size() - ydsk_header_bytes, {}, out, reason);
  }
  // libdsk's CFI driver guesses another geometry than the tracks hold, and reads past its
  // store on it: the tracks are decoded here, into a raw image of their sectors in order.
  if (driver == "cfi") return open_cfi(bytes, out, reason);

  auto state = std::make_shared<libdsk_state>();
  state->copy = source_scratch_file(reason);
  if (state->copy < 0) {
    reason = format + ": " + reason;
    return source_status::refused;
  }
  if (!source_write_all(state->copy, 0, bytes.data(), bytes.size())) {
    reason = format + ": cannot copy the image: " + std::strerror(errno);
    return source_status::refused;
  }
  bytes = {};
  dsk_library().dsk_reportfunc_set(no_report, no_report_end);
  const std::string copy_path = "/proc/self/fd/" + std::to_string(state->copy);
  const dsk_err_t e = dsk_library().dsk_open(&state->drive, copy_path.c_str(), kind.driver, nullptr);
  if (e != DSK_ERR_OK) {
    state->drive = nullptr;
    reason = format + ": damaged image: " +
             (e == DSK_ERR_SYSERR ? "it ends early or is unreadable" : dsk_library().dsk_strerror(e));
    return source_status::refused;
  }
  // Not dsk_getgeom: it divides by a track's sector count, which may be 0.
  dsk_library().dg_stdformat(&state->geom, FMT_720K, nullptr, nullptr);
  if (!find_geometry(*state, kind.format, reason)) return source_status::refused;

  out.format = format;
  out.geometry = {static_cast<uint16_t>(state->geom.dg_cylinders), static_cast<uint16_t>(state->geom.dg_heads),
                  static_cast<uint16_t>(state->geom.dg_sectors)};
  out.size = uint64_t{state->geom.dg_cylinders} * state->geom.dg_heads * state->geom.dg_sectors * SECTOR_SIZE;
  out.read = read_sectors;
  out.state = state;
  return source_status::opened;
}
