#include "tests/support/fake_disk.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "lib/disk/disk.h"

namespace {

struct drive_state {
  std::vector<uint8_t> image;
  image_geometry geo{};
  std::optional<bios_drive_params> params;
};

std::map<uint16_t, drive_state> drives;
std::deque<fake_answer> script;
std::vector<fake_request> log_entries;
const bios_disk_service* previous = nullptr;

uint8_t missing(uint16_t drive) { return drive < 0x80 ? 128 : 7; }

bool scripted(char kind, uint8_t head, uint16_t cyl, uint16_t sec, uint8_t& status) {
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it->kind != kind) continue;
    if (it->cylinder >= 0 && it->cylinder != cyl) continue;
    if (it->head >= 0 && it->head != head) continue;
    if (it->sector >= 0 && it->sector != sec) continue;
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

uint8_t access(char kind, uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  const uint16_t cyl = bios_cx_cylinder(cx);
  const uint16_t sec = bios_cx_sector(cx);
  log_entries.push_back({kind, drive, head, cyl, sec, count});
  uint8_t st = 0;
  if (scripted(kind, head, cyl, sec, st)) return st;
  auto it = drives.find(drive);
  if (it == drives.end()) return missing(drive);
  uint64_t first = 0;
  st = image_locate(it->second.geo, it->second.image.size(), head, cx, count, first);
  if (st) return st;
  if (buffer) std::memcpy(buffer, it->second.image.data() + first * 512, static_cast<size_t>(count) * 512);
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
  const uint16_t highest = g.fixed ? g.cylinders : static_cast<uint16_t>(g.cylinders - 1);
  out->ch = static_cast<uint8_t>(highest & 0xff);
  out->cl = static_cast<uint8_t>((g.sectors & 0x3f) | ((highest >> 2) & 0xc0));
  out->dh = static_cast<uint8_t>(g.heads - 1);
  out->dl = 1;
  return 0;
}

const bios_disk_service fake_service = {do_reset, do_read, do_verify, do_params};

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
  reset_geometry();
  previous = bios_use_service(&fake_service);
}

fake_disk_scope::~fake_disk_scope() {
  bios_use_service(previous);
  drives.clear();
  script.clear();
  log_entries.clear();
  reset_geometry();
}

void fake_set_image(uint16_t drive, std::vector<uint8_t> image) {
  drive_state& d = drives[drive];
  d.geo = drive < 0x80 ? floppy_geometry_for_size(image.size()) : fixed_geometry_for_size(image.size());
  d.image = std::move(image);
}

void fake_set_params(uint16_t drive, const bios_drive_params& params) { drives[drive].params = params; }
void fake_script(const fake_answer& answer) { script.push_back(answer); }
const std::vector<fake_request>& fake_log() { return log_entries; }
void fake_clear_log() { log_entries.clear(); }

std::vector<fake_request> fake_reads() {
  std::vector<fake_request> reads;
  for (const fake_request& r : log_entries) {
    if (r.kind == 'R') reads.push_back(r);
  }
  return reads;
}
