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
// Raw devices, and images that cannot be mapped, are served by positioned reads through a
// small read-ahead (platform/disk/read_ahead.h): one read of the drive per window, not per request.
//
// An image file that is cut short, grows or is emptied while it is read is found out (its
// size checked as reading moves on, and the fault of a copy from pages it no longer has,
// which no check made before the copy can rule out, caught in the copy itself),
// handed to the tool once as a notice, and every request of its drive fails from then on
// with status 6 (media changed): the tool ends with its own message of the failed read.
// The service prints nothing: what it has to tell (a drive that cannot be opened, a refused
// or damaged container, a changed image) are notices, which the tool words.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disk/bios_disk.h"
#include "platform/disk/image_direct.h"
#include "platform/disk/drive_handle.h"
#include "platform/disk/drive_writer.h"
#include "platform/disk/image_disk.h"
#include "platform/disk/image_drives.h"
#include "platform/sources/image_source.h"
#include "platform/disk/read_ahead.h"

namespace {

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

// The regions of a mapping that requests copy from, so that scattered reads (a listing's
// inodes and directories all over the disk) keep only a few of them mapped. A region is as
// large as the largest page-cache folio, which a fault maps whole. Reads are counted, kept
// regions' and lately missed ones' alike, the counts halved now and then so that they follow
// what is read now: a region that is not kept is served by positioned reads until it has
// been read more often than the kept region read least, which it then replaces (released).
// Along a run of requests the region is kept at once.
struct touched_regions {
  static constexpr int shift = 21;  // regions of 2 MiB
  static constexpr int kept = 4;
  static constexpr int remembered = 64;
  static constexpr uint32_t halving = 4096;  // misses between two halvings of the counts
  uint64_t region[kept] = {};
  uint32_t reads[kept] = {};
  bool in_use[kept] = {};
  int last = -1;                     // the place of the kept region met last
  uint64_t missed[remembered] = {};  // regions read lately and not kept, plus one (0: none)
  uint32_t misses[remembered] = {};
  int next_missed = 0;
  uint32_t until_halving = halving;
};

}  // namespace

struct drive_image {
  bool regular = false; // a regular file, whose size can change under the reader
  std::atomic<bool> changed{false};     // found changed: every request fails from then on
  std::atomic<bool> unreadable{false};  // a container whose bytes could not be had, told once
  std::atomic<bool> size_checked{false};  // the size has been checked once
  int fd = -1;
  const unsigned char* map = nullptr;
  uint64_t size = 0;       // of the disk the drive reads
  uint64_t file_size = 0;  // of the file that holds it, watched for changes
  timespec file_mtime{};   // and its modification time: a rewrite in place keeps the size
  image_source source;     // a disk held in another file; its format empty for a raw image
  image_geometry geo{};
  char var[8] = {};
  std::string path;
  // The mapping and what stays of it (the runs, the regions kept) serve one request at a time:
  // set while a request is served so. A request that comes meanwhile reads the file by a
  // positioned read, so that no region is released under another thread's copy from it.
  std::atomic<bool> serving{false};
  request_run runs[2];
  uint64_t clock = 0;
  touched_regions touched;
  // What serves the requests when there is no mapping: the thread that holds the windows
  // reads through them, another reads the file directly meanwhile.
  std::mutex ahead_lock;
  read_ahead ahead;
  // A container's decoders read one request at a time.
  std::mutex source_lock;

  ~drive_image() {
    if (map) munmap(const_cast<unsigned char*>(map), size);
    if (fd >= 0) close(fd);
    if (source.fd >= 0) close(source.fd);
  }
};

void close_drive_image(drive_image* image) { delete image; }

namespace {

// The notices not taken yet, in the order they arose; requests may come from several threads.
struct notice_queue {
  std::mutex m;
  std::vector<disk_notice> pending;
  disk_notice_listener listener = nullptr;
};

notice_queue& notices() {
  static notice_queue q;
  return q;
}

// Hands a notice to the tool's listener, on the thread of the request that met it, or keeps
// it for take_disk_notices().
void tell(disk_notice n) {
  notice_queue& q = notices();
  disk_notice_listener listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(q.m);
    listener = q.listener;
    if (!listener) q.pending.push_back(std::move(n));
  }
  if (listener) listener(n);
}

uint8_t missing_status(uint16_t drive) { return !is_fixed_disk(drive) ? bios_st_timeout : bios_st_illegal_drive; }

// A copy out of a mapping whose file has been cut short faults (SIGBUS) on the pages past
// its new end, however lately its size was checked; the copy is made under a jump back to
// the one function that makes it, and the fault becomes a failed request. The fault arises
// on the thread that copies, which alone knows its jump.
thread_local sigjmp_buf* volatile copy_jump = nullptr;

void on_bus_error(int, siginfo_t*, void*) {
  if (copy_jump) siglongjmp(*copy_jump, 1);
  // Not a copy of ours: the program ends as it would have without this handler.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void catch_bus_errors() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    // Not blocked while handled: the jump out leaves the signal mask as it was.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
  });
}

// Copies from the mapping; false when the mapped file no longer has the bytes.
bool guarded_copy(void* to, const unsigned char* from, size_t bytes) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0)) {
    copy_jump = nullptr;
    return false;
  }
  copy_jump = &jump;
  std::memcpy(to, from, bytes);
  copy_jump = nullptr;
  return true;
}

bool map_images = true;

// Opens the disk a container file holds, when the file is one: false (and a message) when it
// is of a format that cannot be read.
bool open_source(drive_image& d, const char* var, const std::string& path, const std::string& member) {
  std::string reason;
  switch (open_image_source(d.fd, path, d.file_size, member, d.source, reason)) {
    case source_status::raw:
      d.source = image_source{};
      return true;
    case source_status::opened:
      d.size = d.source.size;
      return true;
    case source_status::refused:
      break;
  }
  tell({disk_notice_kind::refused, var, path, reason, 0});
  return false;
}

std::unique_ptr<drive_image, drive_image_closer> open_image(uint16_t drive, const char* value) {
  char var[8];
  drive_variable(drive, var, sizeof var);
  std::string file, member;
  split_member(value, file, member);
  const char* path = file.c_str();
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
    tell({disk_notice_kind::cannot_open, var, path, std::strerror(err), 0});
    return nullptr;
  }
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else {
    off_t end = lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  std::unique_ptr<drive_image, drive_image_closer> d(new drive_image);
  d->fd = fd;
  d->size = size;
  d->file_size = size;
  d->file_mtime = st.st_mtim;
  d->regular = S_ISREG(st.st_mode);
  if (d->regular && !open_source(*d, var, path, member)) return nullptr;
  // Read on all the same: what the journal would undo is for a writing tool to undo.
  if (d->regular && undo_journal_present(file)) tell({disk_notice_kind::interrupted_write, var, file, undo_journal_path(file), 0});
  std::memcpy(d->var, var, sizeof var);
  d->path = value;
  d->geo = !is_fixed_disk(drive) ? floppy_geometry_for_size(d->size) : fixed_geometry_for_size(d->size);
  const source_geometry& sg = d->source.geometry;
  if (!is_fixed_disk(drive) && sg.cylinders) d->geo = {false, sg.cylinders, sg.heads, sg.sectors, false};
  // What is mapped: the raw image, or the file a source unpacked the disk into.
  const int map_fd = d->source.format.empty() ? fd : d->source.fd;
  if (map_fd >= 0 && d->size > 0 && map_images) {
    void* m = mmap(nullptr, d->size, PROT_READ, MAP_SHARED, map_fd, 0);
    if (m != MAP_FAILED) {
      d->map = static_cast<const unsigned char*>(m);
      catch_bus_errors();
    }
  }
  return d;
}

// The drive's image, or the status that answers a request: missing, or found changed.
uint8_t reach_drive(drive_handle& drive, drive_image*& d) {
  d = drive.image.get();
  if (!d) return missing_status(drive.drive);
  return d->changed.load(std::memory_order_relaxed) ? bios_st_media_changed : bios_st_ok;
}

// Marks the image changed, tells so once, and gives the status of every request from now on.
uint8_t image_changed(drive_image& d) {
  if (!d.changed.exchange(true)) tell({disk_notice_kind::changed, d.var, d.path, "", 0});
  return bios_st_media_changed;
}

// False when a regular file's size or modification time is no longer the one it was opened
// with (it was cut short, grew, was emptied or written over).
bool size_unchanged(const drive_image& d) {
  if (!d.regular) return true;
  struct stat st {};
  return fstat(d.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == d.file_size &&
         st.st_mtim.tv_sec == d.file_mtime.tv_sec && st.st_mtim.tv_nsec == d.file_mtime.tv_nsec;
}

// Where a request stands among the runs.
struct run_step {
  bool goes_on;    // it continues a run
  bool new_chunk;  // and takes the run into a chunk it had not reached
};

// Follows the runs of requests and, in a mapping, releases the pages of the chunk two behind
// a run that has entered a new chunk.
run_step follow_runs(drive_image& d, uint64_t offset, uint64_t end) {
  request_run* run = nullptr;
  for (request_run& r : d.runs) {
    if (r.end == offset) run = &r;
  }
  const uint64_t chunk = (end - 1) >> chunk_shift;
  bool new_chunk = false;
  if (!run) {
    run = d.runs[0].used <= d.runs[1].used ? &d.runs[0] : &d.runs[1];
  } else if (chunk > run->chunk) {
    new_chunk = true;
    if (d.map && chunk >= 2) {
      const uint64_t from = (chunk - 2) << chunk_shift;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << chunk_shift, d.size - from));
      madvise(const_cast<unsigned char*>(d.map) + from, len, MADV_DONTNEED);
    }
  }
  const bool goes_on = run->end == offset;
  run->end = end;
  run->chunk = chunk;
  run->used = ++d.clock;
  return {goes_on, new_chunk};
}

// Whether the mapping serves a request of `bytes` bytes at `offset`, keeping its regions and
// releasing those they replace (MADV_DONTNEED: the pages stay in the page cache and are mapped
// again if read again); false when it is to be read by a positioned read.
bool map_serves(drive_image& d, uint64_t offset, size_t bytes, bool in_run) {
  touched_regions& t = d.touched;
  bool mapped = true;
  const uint64_t last = (offset + bytes - 1) >> touched_regions::shift;
  for (uint64_t r = offset >> touched_regions::shift; r <= last; ++r) {
    if (t.last >= 0 && t.region[t.last] == r) {
      ++t.reads[t.last];
      continue;
    }
    int way = 0;
    bool found = false;
    for (int i = 0; i < touched_regions::kept && !found; ++i) {
      found = t.in_use[i] && t.region[i] == r;
      if (found || !t.in_use[i] || (t.in_use[way] && t.reads[i] < t.reads[way])) way = i;
    }
    if (!found) {
      int g = -1;
      for (int i = 0; i < touched_regions::remembered && g < 0; ++i) {
        if (t.missed[i] == r + 1) g = i;
      }
      if (g < 0) {
        g = t.next_missed;
        t.next_missed = (t.next_missed + 1) % touched_regions::remembered;
        t.missed[g] = r + 1;
        t.misses[g] = 0;
      }
      ++t.misses[g];
      if (--t.until_halving == 0) {
        t.until_halving = touched_regions::halving;
        for (uint32_t& n : t.reads) n /= 2;
        for (uint32_t& n : t.misses) n /= 2;
      }
      if (t.in_use[way] && !in_run && t.misses[g] <= t.reads[way]) {
        mapped = false;
        continue;
      }
      if (t.in_use[way]) {
        const uint64_t from = t.region[way] << touched_regions::shift;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << touched_regions::shift, d.size - from));
        madvise(const_cast<unsigned char*>(d.map) + from, len, MADV_DONTNEED);
      }
      t.region[way] = r;
      t.reads[way] = t.misses[g];
      t.in_use[way] = true;
      t.missed[g] = 0;
    }
    ++t.reads[way];
    t.last = way;
  }
  return mapped;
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

// Positioned reads of `len` bytes at `offset` of the descriptor `*fd`.
ssize_t read_fd(void* fd, uint64_t offset, void* to, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(*static_cast<int*>(fd), static_cast<char*>(to) + done, len - done,
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads through the read-ahead, or past it while another thread holds its windows.
read_ahead_status read_unmapped(drive_image& d, uint64_t offset, void* buffer, size_t bytes) {
  if (d.source.read && d.source.fd < 0) {
    std::lock_guard<std::mutex> decoders(d.source_lock);
    return read_ahead_get(d.ahead, offset, buffer, bytes, d.size, d.source.read, d.source.state.get());
  }
  int fd = d.source.fd >= 0 ? d.source.fd : d.fd;
  std::unique_lock<std::mutex> windows(d.ahead_lock, std::try_to_lock);
  if (windows.owns_lock()) return read_ahead_get(d.ahead, offset, buffer, bytes, d.size, read_fd, &fd);
  const ssize_t n = read_fd(&fd, offset, buffer, bytes);
  if (n < 0) return read_ahead_status::failed;
  return static_cast<size_t>(n) == bytes ? read_ahead_status::ok : read_ahead_status::short_read;
}

// Copies `count` sectors from sector `first` of the image, which the caller has located.
uint8_t copy_out(drive_image& d, uint64_t first, uint16_t count, void* buffer) {
  const size_t bytes = static_cast<size_t>(count) * SECTOR_SIZE;
  const uint64_t offset = first * SECTOR_SIZE;
  run_step step{};
  bool mapped = false;
  struct serving_turn {
    std::atomic<bool>* flag;
    ~serving_turn() {
      if (flag) flag->store(false, std::memory_order_release);
    }
  } turn{d.serving.exchange(true, std::memory_order_acquire) ? nullptr : &d.serving};
  if (turn.flag) {
    step = follow_runs(d, offset, offset + bytes);
    mapped = d.map && map_serves(d, offset, bytes, step.goes_on);
  }
  // The size is checked at the first request and then each time a run of requests enters a
  // new chunk: as reading moves on, not on every request. A cut is also found by the copy
  // itself, which faults (or reads short) past the file's new end.
  if (!d.size_checked.load(std::memory_order_relaxed) || step.new_chunk) {
    if (!size_unchanged(d)) return image_changed(d);
    d.size_checked.store(true, std::memory_order_relaxed);
  }
  if (d.map && !mapped) {
    int fd = d.source.fd >= 0 ? d.source.fd : d.fd;
    if (read_fd(&fd, offset, buffer, bytes) != static_cast<ssize_t>(bytes)) return image_changed(d);
    return bios_st_ok;
  }
  if (d.map) {
    if (!guarded_copy(buffer, d.map + offset, bytes)) return image_changed(d);
    if (step.goes_on) prefetch_ahead(d, offset + bytes, bytes);
    return bios_st_ok;
  }
  switch (read_unmapped(d, offset, buffer, bytes)) {
    case read_ahead_status::ok:
      return bios_st_ok;
    case read_ahead_status::short_read:
      // The file has ended before the size it was opened with.
      if (d.regular && d.source.format.empty()) return image_changed(d);
      break;
    case read_ahead_status::failed:
      break;
  }
  if (!d.source.format.empty() && !d.unreadable.exchange(true)) {
    tell({disk_notice_kind::sector_unreadable, d.var, d.path, d.source.format, first});
  }
  return bios_st_sector_not_found;
}

}  // namespace

uint8_t image_locate(const image_geometry& g, uint64_t size, uint8_t head, uint16_t cx, uint16_t count,
                     uint64_t& first) {
  const uint16_t cyl = bios_cx_cylinder(cx);
  const uint16_t sec = bios_cx_sector(cx);
  const uint32_t cyl_limit = g.fixed ? g.cylinders + 1u : g.cylinders;
  if (count == 0 || sec < 1 || sec > g.sectors || head >= g.heads || cyl >= cyl_limit) return bios_st_sector_not_found;
  first = (static_cast<uint64_t>(cyl) * g.heads + head) * g.sectors + (sec - 1);
  const uint64_t end = first + count;
  if (!g.fixed && end > static_cast<uint64_t>(g.cylinders) * g.heads * g.sectors) return bios_st_sector_not_found;
  if (end * SECTOR_SIZE > size) return bios_st_sector_not_found;
  return bios_st_ok;
}

uint8_t image_locate_extended(const image_geometry& g, uint64_t size, uint64_t sector, uint16_t count) {
  if (!g.extensions) return bios_invalid_function;
  const uint64_t sectors = size / SECTOR_SIZE;
  if (count == 0 || sector >= sectors || count > sectors - sector) return bios_st_sector_not_found;
  return bios_st_ok;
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
  const uint64_t sectors = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE;
  for (uint16_t heads : {16, 32, 64, 128, 255}) {
    const uint64_t per_cylinder = 63ull * heads;
    const uint64_t cylinders = (sectors + per_cylinder - 1) / per_cylinder;
    if (cylinders <= 1023) return {true, static_cast<uint16_t>(cylinders), heads, 63, true};
  }
  return {true, 1023, 255, 63, true};
}

void attach_drive_image(drive_handle& drive, const char* value) { drive.image = open_image(drive.drive, value); }

bool drive_seems_changed(const drive_handle& drive) {
  const drive_image* d = drive.image.get();
  return d && (d->changed.load() || !size_unchanged(*d));
}

bool drive_changed(drive_handle& drive) {
  drive_image* d = drive.image.get();
  if (!d || (!d->changed.load() && size_unchanged(*d))) return false;
  image_changed(*d);
  return true;
}

void image_disk_map_images(bool map) { map_images = map; }

void listen_to_disk_notices(disk_notice_listener listener) {
  notice_queue& q = notices();
  std::lock_guard<std::mutex> lock(q.m);
  q.listener = listener;
}

std::vector<disk_notice> take_disk_notices() {
  notice_queue& q = notices();
  std::lock_guard<std::mutex> lock(q.m);
  std::vector<disk_notice> taken;
  taken.swap(q.pending);
  return taken;
}

uint8_t image_disk_reset(drive_handle& drive) {
  drive_image* d = nullptr;
  return reach_drive(drive, d);
}

uint8_t image_disk_verify(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  uint64_t first = 0;
  return image_locate(d->geo, d->size, head, cx, count, first);
}

uint8_t image_disk_read(drive_handle& drive, uint8_t head, uint16_t cx, uint16_t count, void* buffer) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  uint64_t first = 0;
  if (uint8_t st = image_locate(d->geo, d->size, head, cx, count, first)) return st;
  return copy_out(*d, first, count, buffer);
}

uint8_t image_disk_check_extensions(drive_handle& drive, uint16_t* support) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  if (!d->geo.extensions) return bios_invalid_function;
  *support = bios_ext_disk_access;
  return bios_st_ok;
}

uint8_t image_disk_extended_read(drive_handle& drive, uint64_t sector, uint16_t count, void* buffer) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  if (uint8_t st = image_locate_extended(d->geo, d->size, sector, count)) return st;
  return copy_out(*d, sector, count, buffer);
}

uint8_t image_disk_extended_params(drive_handle& drive, bios_ext_params* out) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  if (!d->geo.extensions) return bios_invalid_function;
  const image_geometry& g = d->geo;
  *out = bios_ext_params{g.fixed ? g.cylinders + 1u : g.cylinders, g.heads, g.sectors, d->size / SECTOR_SIZE};
  return bios_st_ok;
}

uint8_t image_disk_get_params(drive_handle& drive, bios_drive_params* out) {
  drive_image* d = nullptr;
  if (uint8_t st = reach_drive(drive, d)) return st;
  const image_geometry& g = d->geo;
  uint16_t highest_cyl = g.fixed ? g.cylinders : static_cast<uint16_t>(g.cylinders - 1);
  out->ch = static_cast<uint8_t>(highest_cyl & 0xff);
  out->cl = static_cast<uint8_t>((g.sectors & 0x3f) | ((highest_cyl >> 2) & 0xc0));
  out->dh = static_cast<uint8_t>(g.heads - 1);
  char second[8];
  drive_variable(SECOND_FIXED_DISK, second, sizeof second);
  out->dl = static_cast<uint8_t>(!is_fixed_disk(drive.drive) || !std::getenv(second) ? 1 : 2);
  return bios_st_ok;
}

namespace {

// The drive, when the image-file service serves it and its disk holds the sectors.
drive_image* served_sectors(drive_handle& drive, uint64_t sector, uint64_t count) {
  drive_image* d = nullptr;
  if (drive.service != bios_image_service() || reach_drive(drive, d) != bios_st_ok) return nullptr;
  const uint64_t sectors = d->size / SECTOR_SIZE;
  return count == 0 || sector >= sectors || count > sectors - sector ? nullptr : d;
}

}  // namespace

bool image_disk_extent(drive_handle& drive, uint64_t sector, uint64_t count, image_extent* out) {
  drive_image* d = served_sectors(drive, sector, count);
  if (!d) return false;
  const int fd = d->source.format.empty() ? d->fd : d->source.fd;
  if (fd < 0) return false;
  if (!out) return true;
  if (!size_unchanged(*d)) {
    image_changed(*d);
    return false;
  }
  *out = image_extent{fd, sector * SECTOR_SIZE, d->map ? d->map + sector * SECTOR_SIZE : nullptr};
  return true;
}

bool image_disk_read_quietly(drive_handle& drive, uint64_t sector, uint64_t count, void* buffer) {
  drive_image* d = served_sectors(drive, sector, count);
  if (!d || !d->source.read || d->source.fd >= 0) return false;
  const uint64_t bytes = count * SECTOR_SIZE;
  std::lock_guard<std::mutex> decoders(d->source_lock);
  return d->source.read(d->source.state.get(), sector * SECTOR_SIZE, buffer, bytes) == static_cast<ssize_t>(bytes);
}
