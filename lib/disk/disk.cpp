/*
 * Reads a drive by absolute sector number through the BIOS and turns status codes into messages.
 * The first readdisk finds the geometry, by asking a fixed disk for its parameters or by probing a
 * floppy, and keeps it in the drive_handle for later reads. Sectors within that geometry are read
 * by cylinder, head and sector; those beyond it go through the BIOS extensions, which are asked
 * about only when needed. Geometry and extension state are changed under geometry_lock, while the
 * atomic flags let readers test them without it. BIOS statuses and the program's own codes travel
 * in the same lib_status, 0 meaning success.
 */
#include "lib/disk/disk.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "platform/disk/bios_disk.h"

namespace {

// Restarts are counted from 0, so the probe makes up to 11 rounds before it reports the media
// change as its failure.
constexpr int probe_restart_limit = 10;

struct message {
  int code;
  const char* text;
};
// Searched from the top by code, so the first entry with a code wins. Different codes may share
// one text, as 128 and 170 do.
constexpr message messages[] = {
    {2, "No such file or directory"},
    {45, "Not a directory"},
    {7, "Illegal disk number"},
    {128, "Disk not ready"},
    {170, "Disk not ready"},
    {2001, "KXCWD environment not specified"},
    {2002, "KXCWD environment has bad format"},
    {2003, "Disk does not contain a minix file system"},
    {2004, "Disk partitioning is corrupted"},
    {2005, "Not enough memory"},
    {2006, "Trying to read beyond limits of disk"},
    {2007, "Improper Minix device name format"},
    {2008, "Access to whole disk devices is not supported"},
    {2009, "No such partition"},
    {2010, "Not enough environment space"},
    {2011, "File is damaged: its size exceeds what its zones can reach"},
    {2012, "Directory is damaged: impossible size"},
    {2013, "Inode number outside the inode table"},
    {2014, "Symbolic link is damaged: impossible size or no data zone"},
    {2015, "File is damaged: a zone appears twice in its zone lists"},
    {2020, "Unable to save parent shell environment"},
    {2021, "Unable to find parent shell environment"},
    {8, "Not enough memory"},
};

// These two statuses say that the sector does not exist on this disk, which is an answer to the
// probe and not an error.
bool soft_miss(uint8_t st) { return st == bios_st_address_mark || st == bios_st_sector_not_found; }

}  // namespace

const disk_geometry& current_geometry(const drive_handle& drive) { return drive.geometry; }

// Makes the next readdisk find the geometry again; until then disk_sectors answers 0.
void reset_geometry(drive_handle& drive) {
  std::lock_guard<std::mutex> lock(drive.geometry_lock);
  drive.geometry.sectors = 0;
  drive.geometry_known.store(false);
}

namespace {

// What one verify request of the probe found. A failed verify is followed by a reset of the
// drive, whose own status is not looked at.
enum class probe_answer { found, missing, restart, failed };

// `st` keeps the status of the verify itself, so the caller can report it after the reset.
probe_answer probe_verify(drive_handle& drive, uint8_t head, uint16_t track, uint16_t sector, uint8_t& st) {
  st = bios_verify(drive, head, bios_pack_cx(track, sector), 1);
  if (st == 0) return probe_answer::found;
  bios_reset(drive);
  if (st == bios_st_media_changed) return probe_answer::restart;
  return soft_miss(st) ? probe_answer::missing : probe_answer::failed;
}

}  // namespace

// Finds a floppy's format by testing which sectors exist. A media change at any step starts the
// whole probe over, since earlier answers may belong to another disk. A 1.44 MB disk answers to
// sector 18 but not 36, to head 1 and to track 41, giving 80 tracks, 2 heads and 18 sectors.
floppy_probe_result probe_floppy(drive_handle& drive) {
  for (int restarts = 0;; ++restarts) {
    if (restarts > probe_restart_limit) return {bios_st_media_changed, 0, 0, 0};
    uint8_t st = bios_reset(drive);
    if (st == bios_st_media_changed) continue;
    if (st) return {st, 0, 0, 0};

    int16_t spt = 0;
    probe_answer a = probe_answer::missing;
    // Largest first, because a disk with 18 sectors a track also has a sector 9. The first hit, or
    // anything other than a miss, ends the search.
    for (uint16_t n : {18, 15, 9, 8}) {
      a = probe_verify(drive, 0, 0, n, st);
      if (a == probe_answer::found) spt = static_cast<int16_t>(n);
      if (a != probe_answer::missing) break;
    }
    if (a == probe_answer::restart) continue;
    // Also reached when all four counts were missed; `st` then holds the status of the last miss.
    if (a != probe_answer::found) return {st, 0, 0, 0};
    // A disk with 18 sectors a track may be a 2.88 MB one, which has 36.
    if (spt == 18) {
      // A miss here is no error: the count stays 18.
      a = probe_verify(drive, 0, 0, 36, st);
      if (a == probe_answer::restart) continue;
      if (a == probe_answer::failed) return {st, 0, 0, 0};
      if (a == probe_answer::found) spt = 36;
    }

    a = probe_verify(drive, 1, 0, 1, st);
    if (a == probe_answer::restart) continue;
    if (a == probe_answer::failed) return {st, 0, 0, 0};
    const int16_t heads = a == probe_answer::found ? 2 : 1;

    // A 40-track disk ends at track 39, so finding track 41 means 80 tracks.
    a = probe_verify(drive, 0, 41, 1, st);
    if (a == probe_answer::restart) continue;
    if (a == probe_answer::failed) return {st, 0, 0, 0};
    const int16_t tracks = a == probe_answer::found ? 80 : 40;
    return {0, tracks, heads, spt};
  }
}

namespace {

// Under the drive's geometry lock.
lib_status find_geometry(drive_handle& drive) {
  // Whatever happens, no geometry found before is kept.
  drive.geometry = disk_geometry{};
  drive.geometry_known.store(false);
  // drive_sects is part of the geometry just cleared, so the extensions must be asked again to
  // fill it.
  drive.extensions.store(disk_extensions::not_asked);
  disk_geometry g{};
  g.drive = drive.drive;
  if (drive.drive & FIRST_FIXED_DISK) {
    bios_drive_params p{};
    uint8_t st = bios_get_params(drive, &p);
    if (st) return st;
    // The low six bits of cl are the sector count and its top two are bits 8 and 9 of the cylinder
    // value: ch 0xFF with cl 0xFF gives 63 and 1023.
    g.sectors = static_cast<int16_t>(p.cl & 0x3f);
    g.cylinders = static_cast<int16_t>(p.ch | ((p.cl & 0xc0) << 2));
    // The BIOS gives the highest head number, counted from 0: 15 means 16 heads.
    g.heads = static_cast<int16_t>(p.dh + 1);
  } else {
    floppy_probe_result r = probe_floppy(drive);
    if (r.status) return r.status;
    g.cylinders = r.tracks;
    g.heads = r.heads;
    g.sectors = r.sectors;
  }
  // A drive without sectors or heads cannot be addressed; refuse it like a failed request.
  if (g.sectors <= 0 || g.heads <= 0) return bios_st_illegal_drive;
  // 1023 cylinders, 16 heads and 63 sectors make 1031184. With 0 cylinders the total is 0, and
  // readdisk sends every read through the extensions.
  g.total_sects = static_cast<uint32_t>(g.sectors) * static_cast<uint32_t>(static_cast<uint16_t>(g.cylinders)) *
                  static_cast<uint32_t>(g.heads);
  drive.geometry = g;
  // Raised last, since readdisk tests this flag without the lock and then uses the geometry.
  drive.geometry_known.store(true);
  return 0;
}

// Asks the drive whether it has the extensions and how many sectors they reach, once: a drive
// without them is remembered as such, a failed parameters request is not remembered.
lib_status ask_extensions(drive_handle& drive) {
  std::lock_guard<std::mutex> lock(drive.geometry_lock);
  // Another thread may have asked while this one waited for the lock.
  if (drive.extensions.load() != disk_extensions::not_asked) return 0;
  uint16_t support = 0;
  if (bios_check_extensions(drive, &support) != 0 || !(support & bios_ext_disk_access)) {
    drive.extensions.store(disk_extensions::none);
    return 0;
  }
  bios_ext_params p{};
  const uint8_t st = bios_extended_params(drive, &p);
  if (st) return st;
  // Stored before the state becomes present, because readers look at drive_sects only after seeing
  // that state.
  drive.geometry.drive_sects = p.sectors;
  drive.extensions.store(disk_extensions::present);
  return 0;
}

// A read past cylinder/head/sector reach, through the extensions.
lib_status read_by_number(drive_handle& drive, uint32_t sector, uint16_t count, void* buffer) {
  if (drive.extensions.load() == disk_extensions::not_asked) {
    if (lib_status st = ask_extensions(drive)) return st;
  }
  if (drive.extensions.load() != disk_extensions::present || sector >= drive.geometry.drive_sects) {
    return KX_BEYOND_DISK;
  }
  uint8_t st = bios_extended_read(drive, sector, count, buffer);
  // A media change is reported once and the request repeated once; the second status stands.
  if (st == bios_st_media_changed) st = bios_extended_read(drive, sector, count, buffer);
  return st;
}

}  // namespace

// Finds the geometry anew even when one is known, unlike readdisk.
lib_status get_geometry(drive_handle& drive) {
  std::lock_guard<std::mutex> lock(drive.geometry_lock);
  return find_geometry(drive);
}

uint32_t disk_sectors(drive_handle& drive) {
  if (!drive.geometry_known.load()) return 0;
  const disk_geometry& g = drive.geometry;
  // When the question fails, the cylinder/head/sector total serves as the answer and the next call
  // asks again.
  if (drive.extensions.load() == disk_extensions::not_asked && ask_extensions(drive) != 0) return g.total_sects;
  if (drive.extensions.load() == disk_extensions::present && g.drive_sects > g.total_sects) {
    // A drive with more sectors than 32 bits can count is reported as UINT32_MAX.
    return static_cast<uint32_t>(std::min<uint64_t>(g.drive_sects, UINT32_MAX));
  }
  return g.total_sects;
}

lib_status readdisk(drive_handle& drive, uint32_t sector, uint16_t count, void* buffer) {
  if (!drive.geometry_known.load()) {
    std::lock_guard<std::mutex> lock(drive.geometry_lock);
    // Tested again under the lock, so that threads arriving together do not each probe the drive.
    // A failure leaves the flag down, and the next read tries again.
    if (!drive.geometry_known.load()) {
      if (lib_status st = find_geometry(drive)) return st;
    }
  }
  const disk_geometry& geometry = drive.geometry;
  if (sector >= geometry.total_sects) return read_by_number(drive, sector, count, buffer);
  const uint32_t spt = static_cast<uint32_t>(geometry.sectors);
  const uint32_t heads = static_cast<uint32_t>(geometry.heads);
  // BIOS sectors count from 1, heads and cylinders from 0. With 18 sectors and 2 heads, sector
  // 2879 is sector 18 of head 1 on cylinder 79. The divisions rely on find_geometry refusing a
  // drive without sectors or heads.
  const uint32_t bios_sector = sector % spt + 1;
  const uint32_t q = sector / spt;
  const uint32_t head = q % heads;
  const uint32_t cylinder = q / heads;
  const uint16_t cx = bios_pack_cx(static_cast<uint16_t>(cylinder), static_cast<uint16_t>(bios_sector));
  uint8_t st = bios_read(drive, static_cast<uint8_t>(head), cx, count, buffer);
  if (st == bios_st_media_changed) st = bios_read(drive, static_cast<uint8_t>(head), cx, count, buffer);
  return st;
}

const char* lib_message(int code) {
  for (const message& m : messages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

// Code 2009 after prefix "init_fs" reads "init_fs: No such partition"; a code not in the table,
// such as 999, reads "init_fs: Error number 999".
std::string error_text(const std::string& prefix, int code) {
  if (const char* text = lib_message(code)) return prefix + ": " + text;
  return prefix + ": Error number " + std::to_string(code);
}

// The detail is appended as it is, so it must bring its own separator.
std::string failure_text(const kx_status& st) { return error_text(st.prefix, st.code) + st.detail; }
