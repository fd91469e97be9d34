/*
 * Answers disk requests from memory, through a table of functions that a fake_disk_scope installs
 * as the BIOS service. A request that reaches a handler is logged first, then offered to the
 * script, and only then answered from the drive's own state. Drives, script, log and the
 * extensions switch are shared by the whole program, so a test opens its scope first and sets up
 * its drives inside it, one scope at a time.
 */
#include "tests/support/fake_disk.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "lib/disk/disk.h"
#include "platform/disk/drive_handle.h"
#include "tests/support/drive_numbers.h"

namespace {

struct drive_state {
  std::vector<uint8_t> image;
  // The image may be shorter than this; the size checks on requests go by this count, not by the
  // image's length.
  uint64_t sectors = 0;  // the image's, and past them numbered ones
  image_geometry geo{};
  // When set, these replace only the answer to 'P'; reads and verifies still go by `geo`.
  std::optional<bios_drive_params> params;
};

std::map<uint16_t, drive_state> drives;
std::deque<fake_answer> script;
std::vector<fake_request> log_entries;
const bios_disk_service* previous = nullptr;

uint8_t missing(uint16_t drive) { return drive < 0x80 ? 128 : 7; }

// Takes the first entry in script order that fits; a negative field fits any address. An entry
// with `times` 3 answers three requests and is erased on the third, and the return right after the
// erase keeps the loop from using the dead iterator.
bool scripted(char kind, uint8_t head, uint16_t cyl, uint64_t sec, uint8_t& status) {
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it->kind != kind) continue;
    if (it->cylinder >= 0 && it->cylinder != cyl) continue;
    if (it->head >= 0 && it->head != head) continue;
    if (it->sector >= 0 && static_cast<uint64_t>(it->sector) != sec) continue;
    status = it->status;
    if (--it->times <= 0) script.erase(it);
    return true;
  }
  return false;
}

uint8_t do_reset(uint16_t drive) {
  log_entries.push_back({'Z', drive, 0, 0, 0, 0});
  uint8_t st = 0;
  if (scripted('Z', 0, 0, 0, st)) return st;
  return drives.count(drive) ? 0 : missing(drive);
}

// What a drive holds at `first` .. `first` + `count`, which lie on it.
void fill(const drive_state& d, uint64_t first, uint16_t count, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint16_t i = 0; i < count; ++i, out += 512) {
    const uint64_t s = first + i;
    // Only a whole sector comes from the image: with 1000 bytes, sector 0 is copied but sector 1
    // would end at 1024, so it is a numbered one.
    if ((s + 1) * 512 <= d.image.size()) {
      std::memcpy(out, d.image.data() + s * 512, 512);
    } else {
      std::memset(out, 0, 512);
      // The number goes in low byte first: sector 0x12345 begins 45 23 01 00.
      for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(s >> (8 * b));
    }
  }
}

uint8_t access(char kind, uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  const uint16_t cyl = bios_cx_cylinder(cx);
  const uint16_t sec = bios_cx_sector(cx);
  // Logged before anything can answer, so scripted failures and requests to absent drives show in
  // the log too.
  log_entries.push_back({kind, drive, head, cyl, sec, count});
  uint8_t st = 0;
  // A scripted status of 0 also ends here: the caller sees success, but its buffer is left
  // untouched.
  if (scripted(kind, head, cyl, sec, st)) return st;
  auto it = drives.find(drive);
  if (it == drives.end()) return missing(drive);
  uint64_t first = 0;
  // Turns the address into a sector number and checks it against the drive's size; fill makes no
  // range check of its own.
  st = image_locate(it->second.geo, it->second.sectors * 512, head, cx, count, first);
  if (st) return st;
  if (buffer) fill(it->second, first, count, buffer);
  return 0;
}

uint8_t do_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  return access('R', drive, head, cx, count, buffer);
}

uint8_t do_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count) {
  return access('V', drive, head, cx, count, nullptr);
}

uint8_t do_params(uint16_t drive, bios_drive_params* out) {
  log_entries.push_back({'P', drive, 0, 0, 0, 0});
  uint8_t st = 0;
  if (scripted('P', 0, 0, 0, st)) return st;
  auto it = drives.find(drive);
  if (it == drives.end()) return missing(drive);
  if (it->second.params) {
    *out = *it->second.params;
    return 0;
  }
  const image_geometry& g = it->second.geo;
  // A floppy of 80 cylinders reports 79, while a fixed disk reports its cylinder count as it
  // stands.
  const uint16_t highest = g.fixed ? g.cylinders : static_cast<uint16_t>(g.cylinders - 1);
  out->ch = static_cast<uint8_t>(highest & 0xff);
  // The low six bits hold the sectors and the top two hold bits 8 and 9 of the cylinder: 677
  // (0x2a5) with 17 sectors gives ch 0xa5 and cl 0x91.
  out->cl = static_cast<uint8_t>((g.sectors & 0x3f) | ((highest >> 2) & 0xc0));
  out->dh = static_cast<uint8_t>(g.heads - 1);
  out->dl = 1;
  return 0;
}

// Logs a request of the extensions and finds the drive that answers it; null, with the
// status in `st`, when the script, a missing drive or a drive without them answers instead.
const drive_state* extensions_request(const fake_request& r, uint8_t& st) {
  log_entries.push_back(r);
  st = 0;
  // For 'X' and 'E' the number is 0, so a script entry for them leaves `sector` unset or gives 0.
  if (scripted(r.kind, 0, 0, r.number, st)) return nullptr;
  auto it = drives.find(r.drive);
  if (it == drives.end()) {
    st = missing(r.drive);
    return nullptr;
  }
  if (!it->second.geo.extensions) {
    st = bios_invalid_function;
    return nullptr;
  }
  return &it->second;
}

uint8_t do_check_extensions(uint16_t drive, uint16_t* support) {
  uint8_t st = 0;
  if (!extensions_request({'X', drive, 0, 0, 0, 0}, st)) return st;
  *support = bios_ext_disk_access;
  return 0;
}

uint8_t do_extended_params(uint16_t drive, bios_ext_params* out) {
  uint8_t st = 0;
  const drive_state* d = extensions_request({'E', drive, 0, 0, 0, 0}, st);
  if (!d) return st;
  *out = bios_ext_params{d->geo.cylinders, d->geo.heads, d->geo.sectors, d->sectors};
  return 0;
}

uint8_t do_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer) {
  uint8_t st = 0;
  const drive_state* d = extensions_request({'L', drive, 0, 0, 0, count, sector}, st);
  if (!d) return st;
  st = image_locate_extended(d->geo, d->sectors * 512, sector, count);
  if (st) return st;
  fill(*d, sector, count, buffer);
  return 0;
}

// A BIOS without the extensions answers none of their requests and logs none.
bool extensions_offered = false;

// The entries are matched to the service's members by position, so their order matters. The switch
// is read at each call, so a test can offer the extensions after the service is installed.
const bios_disk_service fake_service = {
    [](drive_handle& d) { return do_reset(d.drive); },
    [](drive_handle& d, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
      return do_read(d.drive, head, cx, count, buffer);
    },
    [](drive_handle& d, uint8_t head, uint16_t cx, uint16_t count) { return do_verify(d.drive, head, cx, count); },
    [](drive_handle& d, bios_drive_params* out) { return do_params(d.drive, out); },
    [](drive_handle& d, uint16_t* support) {
      return extensions_offered ? do_check_extensions(d.drive, support) : bios_invalid_function;
    },
    [](drive_handle& d, uint64_t sector, uint16_t count, void* buffer) {
      return extensions_offered ? do_extended_read(d.drive, sector, count, buffer) : bios_invalid_function;
    },
    [](drive_handle& d, bios_ext_params* out) {
      return extensions_offered ? do_extended_params(d.drive, out) : bios_invalid_function;
    }};

}  // namespace

std::string to_string(const fake_request& r) {
  char text[80];
  std::snprintf(text, sizeof text, "%c drive=0x%x c=%u h=%u s=%u n=%u", r.kind, r.drive, r.cylinder, r.head, r.sector,
                r.count);
  return text;
}

fake_disk_scope::fake_disk_scope() {
  drives.clear();
  script.clear();
  log_entries.clear();
  extensions_offered = false;
  // Handles opened under the earlier service are dropped, so the next use opens the drive with the
  // fake in place.
  forget_test_drives();
  previous = bios_use_service(&fake_service);
}

fake_disk_scope::~fake_disk_scope() {
  // The earlier service comes back before the handles are dropped, so whatever is opened next
  // belongs to it.
  bios_use_service(previous);
  drives.clear();
  script.clear();
  log_entries.clear();
  extensions_offered = false;
  forget_test_drives();
}

void fake_set_image(uint16_t drive, std::vector<uint8_t> image) {
  // Counted before the image is moved away; a trailing part of a sector is not counted.
  const uint64_t sectors = image.size() / 512;
  fake_set_sectors(drive, std::move(image), sectors);
  drive_state& d = drives[drive];
  // Set again from the exact byte length, since fake_set_sectors worked from whole sectors: 1000
  // bytes count there as 512.
  d.geo = drive < 0x80 ? floppy_geometry_for_size(d.image.size()) : fixed_geometry_for_size(d.image.size());
}

// The geometry follows the claimed size, not the image's length. Parameters given earlier by
// fake_set_params stay in force when a drive's image is replaced.
void fake_set_sectors(uint16_t drive, std::vector<uint8_t> image, uint64_t sectors) {
  drive_state& d = drives[drive];
  d.geo = drive < 0x80 ? floppy_geometry_for_size(sectors * 512) : fixed_geometry_for_size(sectors * 512);
  d.image = std::move(image);
  d.sectors = sectors;
}

void fake_offer_extensions() { extensions_offered = true; }

// A number not seen before becomes a drive without sectors, which answers a reset with 0 instead
// of as missing.
void fake_set_params(uint16_t drive, const bios_drive_params& params) { drives[drive].params = params; }
void fake_script(const fake_answer& answer) { script.push_back(answer); }
// This is the live log, not a copy: later requests show in it and fake_clear_log empties it.
const std::vector<fake_request>& fake_log() { return log_entries; }
void fake_clear_log() { log_entries.clear(); }

// Returns copies, in the order made, that outlast a cleared log; 'L' reads are left out.
std::vector<fake_request> fake_reads() {
  std::vector<fake_request> reads;
  for (const fake_request& r : log_entries) {
    if (r.kind == 'R') reads.push_back(r);
  }
  return reads;
}
