// ImageDisk (.IMD), TeleDisk (.TD0) and CopyQM (.CQM) floppy images, read through libdsk
// sector by sector in the geometry the floppy was recorded with.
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

#include "platform/image_sources.h"
#include "platform/teledisk_lzh.h"

namespace {

// A floppy image holds a few megabytes at most.
constexpr uint64_t floppy_image_limit = uint64_t{16} << 20;
constexpr size_t sector_bytes = 512;
constexpr size_t teledisk_header_bytes = 12;
constexpr size_t copyqm_header_bytes = 133;
constexpr unsigned max_cylinders = 256;  // what a cylinder number in a track header reaches
constexpr unsigned max_heads = 2;
constexpr unsigned max_sectors = 63;  // what a cylinder/head/sector request reaches

struct floppy_kind {
  const char* format;  // in messages
  const char* driver;  // libdsk's name for it
  bool advanced;       // TeleDisk's advanced compression
};

uint16_t teledisk_crc(const unsigned char* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0xa097 : crc << 1);
  }
  return crc;
}

// By the signatures: "IMD " and a version; "TD" or "td" and a header whose CRC holds;
// "CQ\x14" and a header whose bytes sum to 0.
bool recognise(const source_file& f, floppy_kind& kind) {
  const unsigned char* h = f.head;
  if (f.head_len >= 4 && std::memcmp(h, "IMD ", 4) == 0) {
    kind = {"ImageDisk", "imd", false};
    return true;
  }
  if (f.head_len >= teledisk_header_bytes && (std::memcmp(h, "TD", 2) == 0 || std::memcmp(h, "td", 2) == 0) &&
      teledisk_crc(h, 10) == (h[10] | h[11] << 8)) {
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
  return false;
}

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

struct libdsk_state {
  DSK_PDRIVER drive = nullptr;
  DSK_GEOMETRY geom{};
  unsigned first_sector = 1;  // the sector number that starts every track
  int copy = -1;              // the file libdsk reads
  ~libdsk_state() {
    if (drive) dsk_close(&drive);
    if (copy >= 0) close(copy);
  }
};

ssize_t read_sectors(void* state, uint64_t offset, void* to, size_t len) {
  libdsk_state& s = *static_cast<libdsk_state*>(state);
  const uint64_t per_track = s.geom.dg_sectors;
  const uint64_t per_cylinder = per_track * s.geom.dg_heads;
  unsigned char sector[sector_bytes];
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t lba = at / sector_bytes;
    const size_t skip = static_cast<size_t>(at % sector_bytes);
    const auto cyl = static_cast<dsk_pcyl_t>(lba / per_cylinder);
    const auto head = static_cast<dsk_phead_t>(lba % per_cylinder / per_track);
    const auto sec = static_cast<dsk_psect_t>(lba % per_track + s.first_sector);
    if (cyl >= s.geom.dg_cylinders) break;
    if (dsk_pread(s.drive, &s.geom, sector, cyl, head, sec) != DSK_ERR_OK) return done ? static_cast<ssize_t>(done) : -1;
    const size_t n = std::min(sector_bytes - skip, len - done);
    std::memcpy(static_cast<unsigned char*>(to) + done, sector + skip, n);
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// The sector IDs of one track: false when it has none.
bool track_ids(libdsk_state& s, unsigned cyl, unsigned head, std::vector<DSK_FORMAT>& ids) {
  DSK_FORMAT* list = nullptr;
  dsk_psect_t count = 0;
  const dsk_err_t e = dsk_ptrackids(s.drive, &s.geom, cyl, head, &count, &list);
  ids.assign(list, list + (e == DSK_ERR_OK && list ? count : 0));
  std::free(list);
  return !ids.empty();
}

// The geometry the floppy was recorded with: its first track's sectors, two heads when the
// second has a track, as many cylinders as reach its last track.
bool find_geometry(libdsk_state& s, const char* format, std::string& reason) {
  std::vector<DSK_FORMAT> ids;
  if (!track_ids(s, 0, 0, ids)) {
    reason = std::string(format) + ": the image holds no first track (cylinder 0, head 0)";
    return false;
  }
  unsigned lowest = ids[0].fmt_sector;
  for (const DSK_FORMAT& id : ids) {
    if (id.fmt_secsize != sector_bytes) {
      reason = std::string(format) + ": its sectors are of " + std::to_string(id.fmt_secsize) +
               " bytes: only 512-byte sectors are read";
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
  s.geom.dg_secsize = sector_bytes;
  s.geom.dg_sidedness = SIDES_ALT;
  return true;
}

// The plain TeleDisk image of an advanced-compressed one: its header with the plain
// signature and CRC, then the decoded stream.
bool decode_advanced(std::vector<unsigned char>& bytes, std::string& reason) {
  if (bytes[4] < 20) {
    reason = "TeleDisk: the advanced compression of TeleDisk before version 2 is not supported";
    return false;
  }
  std::vector<unsigned char> body;
  if (teledisk_lzh_decode(bytes.data() + teledisk_header_bytes, bytes.size() - teledisk_header_bytes, body,
                          floppy_image_limit) != lzh_status::ok) {
    reason = "TeleDisk: decompresses to more than " + std::to_string(floppy_image_limit >> 20) +
             " MiB, more than a floppy holds";
    return false;
  }
  bytes.resize(teledisk_header_bytes);
  bytes[0] = 'T';
  bytes[1] = 'D';
  const uint16_t crc = teledisk_crc(bytes.data(), 10);
  bytes[10] = static_cast<unsigned char>(crc & 0xff);
  bytes[11] = static_cast<unsigned char>(crc >> 8);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return true;
}

void no_report(const char*) {}
void no_report_end() {}

}  // namespace

source_status open_libdsk_source(const source_file& file, image_source& out, std::string& reason) {
  floppy_kind kind{};
  if (!recognise(file, kind)) return source_status::raw;
  const std::string format = kind.format;
  if (!file.member.empty()) {
    reason = format + ": a floppy image holds no members: cannot pick '" + file.member + "'";
    return source_status::refused;
  }
  if (file.size > floppy_image_limit) {
    reason = format + ": " + std::to_string(file.size) + " bytes, more than a floppy image holds";
    return source_status::refused;
  }
  std::vector<unsigned char> bytes;
  if (!read_whole(file.fd, file.size, bytes)) {
    reason = format + ": cannot read the image: " + std::strerror(errno ? errno : EIO);
    return source_status::refused;
  }
  if (kind.advanced && !decode_advanced(bytes, reason)) return source_status::refused;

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
  dsk_reportfunc_set(no_report, no_report_end);
  const std::string copy_path = "/proc/self/fd/" + std::to_string(state->copy);
  const dsk_err_t e = dsk_open(&state->drive, copy_path.c_str(), kind.driver, nullptr);
  if (e != DSK_ERR_OK) {
    state->drive = nullptr;
    reason = format + ": damaged image: " + dsk_strerror(e);
    return source_status::refused;
  }
  if (dsk_getgeom(state->drive, &state->geom) != DSK_ERR_OK) dg_stdformat(&state->geom, FMT_1440K, nullptr, nullptr);
  if (!find_geometry(*state, kind.format, reason)) return source_status::refused;

  out.format = format;
  out.geometry = {static_cast<uint16_t>(state->geom.dg_cylinders), static_cast<uint16_t>(state->geom.dg_heads),
                  static_cast<uint16_t>(state->geom.dg_sectors)};
  out.size = uint64_t{state->geom.dg_cylinders} * state->geom.dg_heads * state->geom.dg_sectors * sector_bytes;
  out.read = read_sectors;
  out.state = state;
  return source_status::opened;
}
