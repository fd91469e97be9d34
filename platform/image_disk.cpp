// The BIOS disk service served from image files or raw devices named by KXFD0..KXFD9
// (floppy drives 0 to 9), KXHD0 (drive 0x80) and KXHD5 (drive 0x81). Images are opened
// read-only and never written.
//
// A floppy image of a standard size shows that format; a smaller one the smallest format it
// fits in. A larger one is a superfloppy, as ZIP and LS-120 drives were: it shows the 1.44 MB
// format to cylinder/head/sector requests and reports the extensions, through which its
// every sector is read. Fixed disks report the extensions too, for the sectors past what
// cylinder/head/sector requests reach.
//
// An image file is mapped read-only and a request is one copy out of the mapping: no system
// call per request and no copy through a read buffer. So that the pages a long run of
// consecutive requests (each starting where the one before ended) has passed through do not
// stay mapped, the service follows two such runs at a time (a file's data and its index
// zones may lie apart) and, each time one enters a new chunk of the image, releases the
// pages of the chunk two behind it (MADV_DONTNEED: they stay in the page cache and are
// mapped again if read again). The memory that reading a file takes is then the same
// whatever its size. Along a run, the processor is asked to fetch the bytes a little ahead.
// Raw devices are served by positioned reads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/bios_disk.h"
#include "platform/image_drives.h"

namespace {

constexpr uint8_t st_ok = 0;
constexpr uint8_t st_sector_not_found = 4;
constexpr uint8_t st_illegal_drive = 7;
constexpr uint8_t st_timeout = 128;

struct floppy_format {
  uint64_t bytes;
  uint16_t tracks, heads, sectors;
};
constexpr floppy_format floppy_formats[] = {
    {163840, 40, 1, 8},  {184320, 40, 1, 9},  {327680, 40, 2, 8},    {368640, 40, 2, 9},
    {737280, 80, 2, 9},  {1228800, 80, 2, 15}, {1474560, 80, 2, 18}, {2949120, 80, 2, 36},
};
// The format that a smaller image of no standard size fits in, and the one that a larger one
// (a superfloppy) shows to cylinder/head/sector requests: the largest of the formats that
// were read before 2.88 MB joined them, so that those requests stay as they were.
constexpr const floppy_format& largest_fitted_format = floppy_formats[6];

constexpr int chunk_shift = 20;  // chunks of 1 MiB

// A run of requests, each starting where the one before ended.
struct request_run {
  uint64_t end = UINT64_MAX;  // where the run's next request would start
  uint64_t chunk = 0;         // the chunk of the run's last byte
  uint64_t used = 0;          // when the run last grew
};

struct drive_image {
  bool tried = false;   // the variable has been looked at
  bool present = false; // an image serves the drive
  int fd = -1;
  const unsigned char* map = nullptr;
  uint64_t size = 0;
  image_geometry geo{};
  request_run runs[2];
  uint64_t clock = 0;
};

drive_image floppies[10];
drive_image fixed_disks[2];

drive_image* slot_of(uint16_t drive) {
  if (drive < 10) return &floppies[drive];
  if (drive == 0x80 || drive == 0x81) return &fixed_disks[drive - 0x80];
  return nullptr;
}

void close_image(drive_image& d) {
  if (d.map) munmap(const_cast<unsigned char*>(d.map), d.size);
  if (d.fd >= 0) close(d.fd);
  d = drive_image{};
}

drive_image* open_drive(uint16_t drive) {
  drive_image* d = slot_of(drive);
  if (!d) return nullptr;
  if (d->tried) return d->present ? d : nullptr;
  d->tried = true;
  char var[8];
  drive_variable(drive, var, sizeof var);
  const char* path = std::getenv(var);
  if (!path) return nullptr;
  // Non-blocking, so that a FIFO named by mistake cannot hang the tool at its first request.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    err = ENODEV;
  } else {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (err) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "kx: %s: cannot open '%s': %s\n", var, path, std::strerror(err));
    return nullptr;
  }
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else {
    off_t end = lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  d->fd = fd;
  d->size = size;
  d->present = true;
  d->geo = drive < 0x80 ? floppy_geometry_for_size(size) : fixed_geometry_for_size(size);
  if (S_ISREG(st.st_mode) && size > 0) {
    void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) d->map = static_cast<const unsigned char*>(m);
  }
  return d;
}

// Follows the runs of requests served from the mapping and releases the pages of the chunk
// two behind a run that has entered a new chunk. True when the request goes on a run.
bool follow_runs(drive_image& d, uint64_t offset, uint64_t end) {
  request_run* run = nullptr;
  for (request_run& r : d.runs) {
    if (r.end == offset) run = &r;
  }
  const uint64_t chunk = (end - 1) >> chunk_shift;
  if (!run) {
    run = d.runs[0].used <= d.runs[1].used ? &d.runs[0] : &d.runs[1];
  } else if (chunk > run->chunk && chunk >= 2) {
    const uint64_t from = (chunk - 2) << chunk_shift;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << chunk_shift, d.size - from));
    madvise(const_cast<unsigned char*>(d.map) + from, len, MADV_DONTNEED);
  }
  const bool goes_on = run->end == offset;
  run->end = end;
  run->chunk = chunk;
  run->used = ++d.clock;
  return goes_on;
}

// Asks the processor to fetch what a run's request after next would copy (at most 2 KiB),
// so that the copy does not wait for memory: its prefetchers stop at the edge of each page
// of the mapping.
void prefetch_ahead(const drive_image& d, uint64_t end, size_t bytes) {
  const size_t span = std::min<size_t>(bytes, 2048);
  const uint64_t from = end + bytes;
  if (from + span > d.size) return;
  for (size_t i = 0; i < span; i += 64) __builtin_prefetch(d.map + from + i);
}

uint8_t missing_status(uint16_t drive) { return drive < 0x80 ? st_timeout : st_illegal_drive; }

// Copies `count` sectors from sector `first` of the image, which the caller has located.
uint8_t copy_out(drive_image& d, uint64_t first, uint16_t count, void* buffer) {
  const size_t bytes = static_cast<size_t>(count) * 512;
  const uint64_t offset = first * 512;
  if (d.map) {
    std::memcpy(buffer, d.map + offset, bytes);
    if (follow_runs(d, offset, offset + bytes)) prefetch_ahead(d, offset + bytes, bytes);
    return st_ok;
  }
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pread(d.fd, static_cast<char*>(buffer) + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return st_sector_not_found;
    done += static_cast<size_t>(n);
  }
  return st_ok;
}

}  // namespace

uint8_t image_locate(const image_geometry& g, uint64_t size, uint8_t head, uint16_t cx, uint16_t count,
                     uint64_t& first) {
  const uint16_t cyl = bios_cx_cylinder(cx);
  const uint16_t sec = bios_cx_sector(cx);
  const uint32_t cyl_limit = g.fixed ? g.cylinders + 1u : g.cylinders;
  if (count == 0 || sec < 1 || sec > g.sectors || head >= g.heads || cyl >= cyl_limit) return st_sector_not_found;
  first = (static_cast<uint64_t>(cyl) * g.heads + head) * g.sectors + (sec - 1);
  const uint64_t end = first + count;
  if (!g.fixed && end > static_cast<uint64_t>(g.cylinders) * g.heads * g.sectors) return st_sector_not_found;
  if (end * 512 > size) return st_sector_not_found;
  return st_ok;
}

uint8_t image_locate_extended(const image_geometry& g, uint64_t size, uint64_t sector, uint16_t count) {
  if (!g.extensions) return bios_invalid_function;
  const uint64_t sectors = size / 512;
  if (count == 0 || sector >= sectors || count > sectors - sector) return st_sector_not_found;
  return st_ok;
}

image_geometry floppy_geometry_for_size(uint64_t bytes) {
  for (const floppy_format& f : floppy_formats) {
    if (bytes == f.bytes) return {false, f.tracks, f.heads, f.sectors, false};
  }
  for (const floppy_format& f : floppy_formats) {
    if (f.bytes > largest_fitted_format.bytes) break;
    if (bytes < f.bytes) return {false, f.tracks, f.heads, f.sectors, false};
  }
  const floppy_format& f = largest_fitted_format;
  return {false, f.tracks, f.heads, f.sectors, true};
}

image_geometry fixed_geometry_for_size(uint64_t bytes) {
  const uint64_t sectors = (bytes + 511) / 512;
  for (uint16_t heads : {16, 32, 64, 128, 255}) {
    const uint64_t per_cylinder = 63ull * heads;
    const uint64_t cylinders = (sectors + per_cylinder - 1) / per_cylinder;
    if (cylinders <= 1023) return {true, static_cast<uint16_t>(cylinders), heads, 63, true};
  }
  return {true, 1023, 255, 63, true};
}

void image_disk_forget() {
  for (drive_image& d : floppies) close_image(d);
  for (drive_image& d : fixed_disks) close_image(d);
}

uint8_t image_disk_reset(uint16_t drive) {
  return open_drive(drive) ? st_ok : missing_status(drive);
}

uint8_t image_disk_verify(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  uint64_t first = 0;
  return image_locate(d->geo, d->size, head, cx, count, first);
}

uint8_t image_disk_read(uint16_t drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  uint64_t first = 0;
  if (uint8_t st = image_locate(d->geo, d->size, head, cx, count, first)) return st;
  return copy_out(*d, first, count, buffer);
}

uint8_t image_disk_check_extensions(uint16_t drive, uint16_t* support) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  if (!d->geo.extensions) return bios_invalid_function;
  *support = bios_ext_disk_access;
  return st_ok;
}

uint8_t image_disk_extended_read(uint16_t drive, uint64_t sector, uint16_t count, void* buffer) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  if (uint8_t st = image_locate_extended(d->geo, d->size, sector, count)) return st;
  return copy_out(*d, sector, count, buffer);
}

uint8_t image_disk_extended_params(uint16_t drive, bios_ext_params* out) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  if (!d->geo.extensions) return bios_invalid_function;
  const image_geometry& g = d->geo;
  *out = bios_ext_params{g.fixed ? g.cylinders + 1u : g.cylinders, g.heads, g.sectors, d->size / 512};
  return st_ok;
}

uint8_t image_disk_get_params(uint16_t drive, bios_drive_params* out) {
  drive_image* d = open_drive(drive);
  if (!d) return missing_status(drive);
  const image_geometry& g = d->geo;
  uint16_t highest_cyl = g.fixed ? g.cylinders : static_cast<uint16_t>(g.cylinders - 1);
  out->ch = static_cast<uint8_t>(highest_cyl & 0xff);
  out->cl = static_cast<uint8_t>((g.sectors & 0x3f) | ((highest_cyl >> 2) & 0xc0));
  out->dh = static_cast<uint8_t>(g.heads - 1);
  out->dl = static_cast<uint8_t>(drive < 0x80 ? 1 : (fixed_disks[1].present ? 2 : 1));
  return st_ok;
}
