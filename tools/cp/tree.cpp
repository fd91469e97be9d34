// The walk of a tree copy and everything it does on the host. Every name is created in a
// directory the copy holds open, and a new file, link or hard link is made under a temporary
// name beside its place and renamed over it only when it is whole, so what stood there
// before (a file, or a link pointing anywhere) is replaced and never written through.
#include "tools/cp/tree.h"

#include <fcntl.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <set>
#include <thread>

#include "lib/disk/shown_text.h"
#include "lib/fs/fs.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "platform/host_file.h"
#include "platform/disk/image_drives.h"
#include "tools/cp/ordered_work.h"

namespace {

// A progress line is redrawn at most this often, and only once a copy has run this long.
constexpr double progress_interval = 0.25;
constexpr double progress_delay = 1.0;

std::string size_text(double bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
  } else if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return buf;
}

void clear_progress(progress_state& p) {
  if (!p.shown) return;
  std::fputs("\r\033[K", stderr);
  p.shown = false;
}

// The cursor is left at the start of the line, so that a message of the library written
// meanwhile begins there.
void draw_progress(progress_state& p) {
  if (!p.enabled) return;
  const double now = monotonic_seconds();
  if (now - p.start < progress_delay || now - p.last_draw < progress_interval) return;
  const double rate = p.bytes / (now - p.start);
  std::fprintf(stderr, "\r\033[K%" PRIu64 " files, %s, %s/s\r", p.files, size_text(static_cast<double>(p.bytes)).c_str(),
               size_text(rate).c_str());
  p.shown = true;
  p.last_draw = now;
}

// The host file of a copy: its writes go straight to the descriptor and count for progress.
// A new regular file is written sparse: whole blocks of zeros are skipped, not written.
struct host_sink {
  int fd;
  tree_copy* t;  // counts the bytes for progress, when set
  bool sparse = false;
  uint64_t offset = 0;       // of the file, after what was written or skipped
  bool hole_at_end = false;  // the last block was skipped: the size is set at the end
};

constexpr size_t sparse_block = 4096;
const char zero_block[sparse_block] = {};

// The length of the next piece of `left` bytes at `offset`: up to the next block boundary.
size_t piece(uint64_t offset, size_t left) {
  const size_t to_boundary = sparse_block - static_cast<size_t>(offset % sparse_block);
  return left < to_boundary ? left : to_boundary;
}

bool is_hole(uint64_t offset, const char* p, size_t len) {
  return offset % sparse_block == 0 && len == sparse_block && std::memcmp(p, zero_block, sparse_block) == 0;
}

// Writes at `offset` without moving the file's position: the holes before need no seek.
bool pwrite_all(int fd, const char* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

ssize_t sink_write(void* cookie, const char* buf, size_t n) {
  host_sink* s = static_cast<host_sink*>(cookie);
  if (!s->sparse) {
    if (!host_write_all(s->fd, buf, n)) return -1;
  } else {
    size_t i = 0;
    while (i < n) {
      size_t len = piece(s->offset, n - i);
      if (is_hole(s->offset, buf + i, len)) {
        s->hole_at_end = true;
      } else {
        // A run of data up to the next whole block of zeros, in one write.
        size_t end = i + len;
        for (uint64_t off = s->offset + len; end < n; end += len, off += len) {
          len = piece(off, n - end);
          if (is_hole(off, buf + end, len)) break;
        }
        len = end - i;
        if (!pwrite_all(s->fd, buf + i, len, s->offset)) return -1;
        s->hole_at_end = false;
      }
      s->offset += len;
      i += len;
    }
  }
  if (s->t) {
    s->t->progress.bytes += n;
    draw_progress(s->t->progress);
  }
  return static_cast<ssize_t>(n);
}

bool is_directory_at(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The drive whose image has the name `name` in `dir` (empty for none): that name is never
// replaced, so that the image stays where the user keeps it.
std::string drive_at(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return "";
  return drive_using_file(st);
}

void refuse_drive(tree_copy& t, const std::string& drive, const std::string& host_path, const std::string& minix_path) {
  tree_message(t, true, "kxcp: %s: not copied: '%s' is the image of drive %s, which kx only reads\n",
               err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(), drive.c_str());
}

const char existing_kept[] = "; the existing file is kept";

// What a failure leaves of the host's `name` in `dir`, for messages.
const char* kept_note(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? existing_kept : "";
}

timespec seconds(int64_t s) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  return ts;
}

// Puts the finished temporary `tmp` in place of `name`; a directory there is not replaced.
// `second_name`: `tmp` is a hard link to a file already written.
bool put_in_place(tree_copy& t, int dir, const std::string& tmp, const std::string& name, const std::string& host_path,
                  const std::string& minix_path, bool image_changed, bool second_name) {
  if (is_directory_at(dir, name)) {
    host_drop_new_at(dir, tmp);
    tree_message(t, true, "kxcp: %s: not copied: '%s' is a directory\n", err_minix(t, minix_path).c_str(),
                 shown_err(host_path).c_str());
    return false;
  }
  if (const std::string drive = drive_at(dir, name); !drive.empty()) {
    host_drop_new_at(dir, tmp);
    refuse_drive(t, drive, host_path, minix_path);
    return false;
  }
  // An image cut inside the last page read gives zeros and no failed read.
  if (image_changed) {
    host_drop_new_at(dir, tmp);
    tree_message(t, true, "kxcp: %s: not copied%s\n", err_minix(t, minix_path).c_str(), kept_note(dir, name));
    return false;
  }
  if (const int e = host_settle_new_at(dir, tmp, name, second_name)) {
    tree_message(t, true, "kxcp: %s: cannot create '%s': %s\n", err_minix(t, minix_path).c_str(),
                 shown_err(host_path).c_str(),
                 std::strerror(e));
    return false;
  }
  return true;
}

// put_in_place for a new regular file, closed: where nothing has its name it takes it at
// once; an existing regular file is given up only for one that has reached the disk.
bool put_new_in_place(tree_copy& t, int dir, const std::string& tmp, const std::string& name, const std::string& host_path,
                      const std::string& minix_path, bool image_changed) {
  if (!image_changed) {
    if (host_settle_new_if_free_at(dir, tmp, name) == 0) return true;
    struct stat existing {};
    if (fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
      const int fd = openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const int err = fd < 0 ? errno : (fsync(fd) != 0 ? errno : 0);
      if (fd >= 0) close(fd);
      if (err) {
        host_drop_new_at(dir, tmp);
        tree_message(t, true, "kxcp: %s: cannot write '%s': %s%s\n", err_minix(t, minix_path).c_str(),
                     shown_err(host_path).c_str(), std::strerror(err), existing_kept);
        return false;
      }
    }
  }
  return put_in_place(t, dir, tmp, name, host_path, minix_path, image_changed, false);
}

// A second name of a file already written: a hard link to it, when it is still the file that
// copy wrote. False when the data has to be written again.
// Whether the image has changed, for what the walk itself is about to keep: once every read
// handed out before has been made.
bool walk_sees_change(tree_copy& t, const tree_source& src) {
  if (t.workers && !reads_all_done(t.reads)) work_release(*t.workers);
  // The file that found a change first tells of it, before anything after it is said.
  const bool found = change_found_below(t.reads, t.reads.handed);
  if (found) settle_workers(t);
  return source_changed(src) || found;
}

bool link_again(tree_copy& t, const tree_source& src, link_origin& origin, const dir_ref& parent,
                const std::string& name, const std::string& host_path, const std::string& minix_path, bool& done) {
  link_dir& in = t.link_dirs[origin.dir];
  const dir_ref from = in.dir.lock();
  const char* origin_name = t.link_names.c_str() + origin.name_at;
  std::string tmp;
  const int err = host_new_marked_at(parent->fd, name, [&](const char* n) {
    const int made = from && from->fd >= 0 ? linkat(from->fd, origin_name, parent->fd, n, 0)
                          : linkat(AT_FDCWD, (in.whole_path ? in.host_path : in.host_path + origin_name).c_str(),
                                   parent->fd, n, 0);
    return made == 0 ? 0 : errno;
  }, tmp);
  if (err) return false;
  struct stat st {};
  if (fstatat(parent->fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != in.dev ||
      st.st_ino != origin.ino) {
    host_drop_new_at(parent->fd, tmp);
    return false;
  }
  done = true;
  if (!put_in_place(t, parent->fd, tmp, name, host_path, minix_path, walk_sees_change(t, src), true)) return true;
  if (origin.left > 0 && --origin.left == 0 && --in.waiting == 0) in.held.reset();
  note_written(t, minix_path, host_path);
  return true;
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Each first name of a file with more names to come holds its directory open. When
// descriptors run out they are let go: later names of those files are then linked by path.
bool let_links_go(tree_copy& t) {
  bool let_go = false;
  for (link_dir& d : t.link_dirs) {
    let_go = let_go || d.held;
    d.held.reset();
  }
  return let_go;
}

// A FILE that writes to `fd` through the sink; null (errno set) when none can be made.
FILE* open_sink(tree_copy& t, host_sink& sink) {
  const cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
  FILE* out = fopencookie(&sink, "w", io);
  if (!out) return nullptr;
  // Small writes while a progress line may be shown, so that it moves on slow drives.
  static char buffer[1 << 18];
  std::setvbuf(out, buffer, _IOFBF, t.opt.progress ? 8192 : sizeof buffer);
  return out;
}

// Streams the file into `out` and closes it: the outcome, with the failure of the last write.
data_result stream_file(const std::function<data_result(const node_meta&, FILE*)>& read_data, const node_meta& m,
                        FILE* out) {
  data_result r = read_data(m, out);
  errno = 0;
  if (std::fflush(out) != 0 && !r.write_errno) r.write_errno = errno ? errno : EIO;
  std::fclose(out);
  return r;
}

// What became of a new regular file.
struct file_outcome {
  bool placed = false;
  bool out_of_descriptors = false;  // nothing was made or said: to be tried again
  dev_t dev = 0;
  ino_t ino = 0;
};

// Writes a new regular file for `m` beside `name` in `dir`, its data from `write_data`, and
// puts it in place. With `may_defer`, running out of descriptors is handed back unsaid.
file_outcome write_new_file(tree_copy& t, int dir, const std::string& name, const std::string& host_path,
                            const std::string& minix_path, const node_meta& m,
                            const std::function<data_result(int fd)>& write_data, const std::function<bool()>& image_changed,
                            bool may_defer) {
  file_outcome out;
  std::string tmp;
  int fd = -1;
  int err = host_new_marked_file_at(dir, name, 0600, tmp, fd);
  if (out_of_descriptors(err)) {
    if (may_defer) {
      out.out_of_descriptors = true;
      return out;
    }
    if (let_links_go(t)) err = host_new_marked_file_at(dir, name, 0600, tmp, fd);
  }
  if (err) {
    tree_message(t, true, "kxcp: %s: cannot create '%s': %s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 std::strerror(err));
    return out;
  }
  data_result r = write_data(fd);
  int meta_err = 0;
  if (!r.read_failed && !r.write_errno) meta_err = apply_meta(t, fd, m, true);
  struct stat mine {};
  fstat(fd, &mine);
  if (close(fd) != 0 && !r.write_errno && !r.read_failed) r.write_errno = errno;
  if (r.read_failed || r.write_errno) {
    const char* kept = kept_note(dir, name);
    host_drop_new_at(dir, tmp);
    if (r.write_errno) {
      tree_message(t, true, "kxcp: %s: cannot write '%s': %s%s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                   std::strerror(r.write_errno), kept);
    } else if (!r.message.empty()) {
      tree_message(t, true, "kxcp: %s: %s; not copied%s\n", err_minix(t, minix_path).c_str(), r.message.c_str(), kept);
    } else {
      tree_message(t, true, "kxcp: %s: not copied%s\n", err_minix(t, minix_path).c_str(), kept);
    }
    return out;
  }
  if (!put_new_in_place(t, dir, tmp, name, host_path, minix_path, image_changed())) return out;
  if (meta_err) {
    tree_message(t, true, "kxcp: %s: cannot keep the owner, mode or times of '%s': %s\n", err_minix(t, minix_path).c_str(),
                 shown_err(host_path).c_str(), std::strerror(meta_err));
  }
  out.placed = true;
  out.dev = mine.st_dev;
  out.ino = mine.st_ino;
  return out;
}

inode_key key_of(tree_copy& t, const tree_source& src, uint32_t ino) {
  size_t i = 0;
  while (i < t.sources.size() && t.sources[i] != src.name) ++i;
  if (i == t.sources.size()) t.sources.push_back(src.name);
  return static_cast<inode_key>(i) << 32 | ino;
}

// The entry of link_dirs for files of `parent` reached as `host_path` and named `name` there:
// its files share it while their paths and device agree.
uint32_t link_dir_of(tree_copy& t, const dir_ref& parent, const std::string& name, const std::string& host_path,
                     dev_t dev) {
  const size_t prefix = host_path.size() >= name.size() ? host_path.size() - name.size() : 0;
  if (parent->link_dir != UINT32_MAX) {
    const link_dir& d = t.link_dirs[parent->link_dir];
    if (!d.whole_path && d.dev == dev && d.host_path.size() == prefix && host_path.compare(0, prefix, d.host_path) == 0 &&
        host_path.compare(prefix, std::string::npos, name) == 0) {
      return parent->link_dir;
    }
  }
  link_dir d;
  d.dir = parent;
  d.whole_path = host_path.compare(prefix, std::string::npos, name) != 0;
  d.host_path = d.whole_path ? host_path : host_path.substr(0, prefix);
  d.dev = dev;
  t.link_dirs.push_back(std::move(d));
  parent->link_dir = static_cast<uint32_t>(t.link_dirs.size() - 1);
  return parent->link_dir;
}

// A file put in place: its later names link to it.
void record_file(tree_copy& t, inode_key key, const dir_ref& parent, const std::string& name,
                 const std::string& host_path, const std::string& minix_path, const node_meta& m, const file_outcome& out) {
  if (!out.placed) return;
  const uint16_t more = m.nlinks > 1 ? static_cast<uint16_t>(m.nlinks - 1) : 0;
  link_origin origin{out.ino, link_dir_of(t, parent, name, host_path, out.dev),
                     static_cast<uint32_t>(t.link_names.size()), more};
  t.link_names.append(name.c_str(), name.size() + 1);
  if (more) {
    link_dir& d = t.link_dirs[origin.dir];
    d.held = parent;
    ++d.waiting;
  }
  const auto [it, fresh] = t.links.try_emplace(key, origin);
  if (!fresh) {
    // Its first copy is gone: the new one takes its place.
    if (it->second.left > 0 && --t.link_dirs[it->second.dir].waiting == 0) t.link_dirs[it->second.dir].held.reset();
    it->second = origin;
  }
  note_written(t, minix_path, host_path);
}

// The data of a file read whole before it is written, and how the read went.
struct read_data {
  std::string bytes;
  data_result result;
};

ssize_t append_bytes(void* cookie, const char* buf, size_t n) {
  static_cast<std::string*>(cookie)->append(buf, n);
  return static_cast<ssize_t>(n);
}

// Writes what was read, as stream_into writes it.
data_result write_read_data(int fd, const read_data& d) {
  data_result r = d.result;
  host_sink sink{fd, nullptr, true};
  if (sink_write(&sink, d.bytes.data(), d.bytes.size()) < 0) {
    if (!r.write_errno) r.write_errno = errno ? errno : EIO;
  } else if (sink.hole_at_end && !r.write_errno && ftruncate(fd, static_cast<off_t>(sink.offset)) != 0) {
    r.write_errno = errno;
  }
  return r;
}

// A file written by a worker of the copy.
struct file_job {
  dir_ref parent;
  std::string name, host_path, minix_path;
  node_meta m;
  inode_key key;
  read_data data;
  bool image_changed = false;  // found right after the file was read
  bool failed = false;
  file_outcome out;
};

// Files up to this size are read whole and written by the copy's workers, at most this
// much of them at a time.
constexpr int64_t worker_file_bytes = 1 << 20;
// Of those, the files up to this size are read by the walk itself.
constexpr int64_t walk_read_bytes = 64 << 10;
constexpr size_t worker_bytes = 8u << 20;
constexpr size_t worker_jobs = 256;
constexpr unsigned max_workers = 8;

// The failure flag of the job a worker runs: its messages fail the copy when retired.
thread_local bool* worker_failed = nullptr;

// The processors this process may run on (taskset, cgroups' cpusets), not all the machine has.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Descriptors kept free beside the walk's open levels and the workers' new files: the
// image, standard streams, the capture of standard error, a file the walk writes itself.
constexpr long spare_descriptors = 16;

long descriptors_in_use() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return spare_descriptors;
  long n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own
}

// Each job out holds its directory open until it is retired, and each worker its new file, so
// that the jobs out at once are no more than the descriptors left can hold: otherwise, on a
// slow machine, finished jobs waiting for their turn would take the walk's descriptors.
size_t jobs_within_descriptors(unsigned threads) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return worker_jobs;
  const long spare = static_cast<long>(lim.rlim_cur) - descriptors_in_use() - static_cast<long>(max_open_levels) -
                     static_cast<long>(threads) - spare_descriptors;
  return spare <= 0 ? 0 : std::min(worker_jobs, static_cast<size_t>(spare));
}

ordered_work* workers_of(tree_copy& t) {
  if (!t.workers_tried) {
    t.workers_tried = true;
    const unsigned threads = std::min(usable_cpus(), max_workers);
    const size_t jobs = jobs_within_descriptors(threads);
    if (threads >= 2 && jobs >= threads) t.workers.reset(work_start(threads, worker_bytes, jobs));
  }
  return t.workers.get();
}

void retire_file(tree_copy& t, file_job& job, const std::string& text) {
  if (!text.empty()) {
    clear_progress(t.progress);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (job.failed) t.status = 1;
  t.in_flight.erase(job.key);
  if (job.out.out_of_descriptors) {
    let_links_go(t);
    job.out = write_new_file(
        t, dir_fd(t, job.parent), job.name, job.host_path, job.minix_path, job.m,
        [&](int fd) { return write_read_data(fd, job.data); }, [&] { return job.image_changed; }, false);
  }
  record_file(t, job.key, job.parent, job.name, job.host_path, job.minix_path, job.m, job.out);
}

// Hands the file to a worker, which reads it and writes it; false when it is to be copied here.
bool hand_out_file(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
                   const std::string& host_path, const std::string& minix_path, const node_meta& m, inode_key key) {
  if (m.size < 0 || m.size > worker_file_bytes) return false;
  ordered_work* w = workers_of(t);
  if (!w) return false;
  auto job = std::make_shared<file_job>();
  job->data.bytes.reserve(static_cast<size_t>(m.size));
  const cookie_io_functions_t io = {nullptr, append_bytes, nullptr, nullptr};
  FILE* out = fopencookie(&job->data.bytes, "w", io);
  if (!out) return false;
  std::setvbuf(out, nullptr, _IONBF, 0);
  job->parent = parent;
  job->name = name;
  job->host_path = host_path;
  job->minix_path = minix_path;
  job->m = m;
  job->key = key;
  t.in_flight.insert(key);
  work_item item;
  item.bytes = static_cast<size_t>(m.size) + sizeof(file_job);
  const uint64_t read_number = hand_out_read(t.reads);
  // A small file is read here, as the walk goes: a worker's read of it would cost more in the
  // walk's waits for it (at each directory and link) than it saves.
  const bool read_here = m.size <= walk_read_bytes;
  bool seen_here = false;
  if (read_here) {
    job->data.result = stream_file(src.read_data, m, out);
    seen_here = src.changed && src.changed(false);
    read_done(t.reads, read_number, seen_here);
  }
  // The source's own functions, which outlive the walk's.
  item.run = [&t, job, out, read_number, read_here, seen_here, read = src.read_data, changed = src.changed] {
    worker_failed = &job->failed;
    bool seen = seen_here;
    if (!read_here) {
      job->data.result = stream_file(read, job->m, out);
      seen = changed && changed(false);
      read_done(t.reads, read_number, seen);
    }
    job->out = write_new_file(
        t, job->parent->fd, job->name, job->host_path, job->minix_path, job->m,
        [&](int fd) { return write_read_data(fd, job->data); },
        [&] {
          const bool earlier = change_found_below(t.reads, read_number);
          // The first file in the walk's order to find the change tells of it.
          if (seen && !earlier) changed(true);
          job->image_changed = seen || earlier;
          return job->image_changed;
        },
        true);
    worker_failed = nullptr;
    if (!job->out.out_of_descriptors) job->data.bytes = std::string();
  };
  item.retire = [&t, job](std::string& text) {
    t.progress.bytes += static_cast<uint64_t>(job->m.size);
    draw_progress(t.progress);
    t.retiring = true;
    retire_file(t, *job, text);
    t.retiring = false;
  };
  work_submit(*w, std::move(item));
  return true;
}

void copy_file(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
               const std::string& host_path, const std::string& minix_path, const node_meta& m) {
  const inode_key key = key_of(t, src, m.ino);
  if (t.in_flight.count(key)) settle_workers(t);
  // An inode met again is linked to its first copy, whatever its link count says: a damaged
  // count must not have one file's data written for each of its names.
  if (auto it = t.links.find(key); it != t.links.end()) {
    bool done = false;
    if (link_again(t, src, it->second, parent, name, host_path, minix_path, done) || done) return;
  }
  if (hand_out_file(t, src, parent, name, host_path, minix_path, m, key)) return;
  const file_outcome out = write_new_file(
      t, parent->fd, name, host_path, minix_path, m, [&](int fd) { return stream_into(t, src, m, fd, true); },
      [&] { return walk_sees_change(t, src); }, false);
  record_file(t, key, parent, name, host_path, minix_path, m, out);
}

void copy_link(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
               const std::string& host_path, const std::string& minix_path, const node_meta& m) {
  std::string target, reason;
  if (!src.read_link(m, target, reason)) {
    tree_message(t, true, "kxcp: %s: %s%snot copied\n", err_minix(t, minix_path).c_str(), reason.c_str(), reason.empty() ? "" : "; ");
    return;
  }
  if (target.empty() || target.find('\0') != std::string::npos) {
    tree_message(t, true, "kxcp: %s: not copied: the link's target is not a usable path\n", err_minix(t, minix_path).c_str());
    return;
  }
  std::string tmp;
  const int err = host_new_marked_at(parent->fd, name, [&](const char* n) {
    return symlinkat(target.c_str(), parent->fd, n) == 0 ? 0 : errno;
  }, tmp);
  // The new name is short: what is too long is the target.
  if (err == ENAMETOOLONG) {
    tree_message(t, true, "kxcp: %s: not copied: the link's target is too long for the host (%zu bytes)\n",
                 err_minix(t, minix_path).c_str(), target.size());
    return;
  }
  if (err) {
    tree_message(t, true, "kxcp: %s: cannot create '%s': %s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 std::strerror(err));
    return;
  }
  int meta_err = 0;
  if (t.opt.preserve) {
    if (t.opt.as_root && fchownat(parent->fd, tmp.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0) meta_err = errno;
    const timespec times[2] = {seconds(m.atime), seconds(m.mtime)};
    if (utimensat(parent->fd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && !meta_err) meta_err = errno;
  }
  if (!put_in_place(t, parent->fd, tmp, name, host_path, minix_path, walk_sees_change(t, src), false)) return;
  if (meta_err) {
    tree_message(t, true, "kxcp: %s: cannot keep the owner or times of '%s': %s\n", err_minix(t, minix_path).c_str(),
                 shown_err(host_path).c_str(), std::strerror(meta_err));
  }
  note_written(t, minix_path, host_path);
}

// Closes the directories of the path being copied that lie max_open_levels or more above
// `depth`, once no worker can be writing in them.
void close_far_levels(tree_copy& t, size_t depth) {
  bool settled = false;
  for (const dir_ref& d : t.walk_dirs) {
    if (d->fd < 0 || d->depth + max_open_levels > depth) continue;
    if (!settled) {
      settle_workers(t);
      settled = true;
    }
    struct stat st {};
    if (fstat(d->fd, &st) != 0) continue;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    close(d->fd);
    d->fd = -1;
  }
}

void copy_directory(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
                    const std::string& host_path, const std::string& minix_path, const node_meta& m) {
  for (uint32_t a : t.ancestors) {
    if (a == m.ino) {
      tree_message(t, true, "kxcp: %s: skipped: directory already on the path being copied\n", err_minix(t, minix_path).c_str());
      return;
    }
  }
  if (t.copied_dirs.count(key_of(t, src, m.ino))) {
    tree_message(t, true, "kxcp: %s: skipped: directory already copied\n", err_minix(t, minix_path).c_str());
    return;
  }
  // The walk goes down as far as the host's paths go: no further, so that its depth and what
  // it holds on the way stay bounded.
  if (host_path.size() >= PATH_MAX) {
    tree_message(t, true, "kxcp: %s: skipped: its path on the host would be longer than %d bytes\n",
                 err_minix(t, minix_path).c_str(), PATH_MAX - 1);
    return;
  }
  // Once the image has changed, what its directories hold can no longer be told: nothing more
  // is made, as no more files are put in place.
  if (walk_sees_change(t, src)) {
    tree_message(t, true, "kxcp: %s: not copied\n", err_minix(t, minix_path).c_str());
    return;
  }
  bool fresh = mkdirat(parent->fd, name.c_str(), 0700) == 0;
  int err = fresh ? 0 : errno;
  if (err == EEXIST && !is_directory_at(parent->fd, name)) {
    if (const std::string drive = drive_at(parent->fd, name); !drive.empty()) {
      refuse_drive(t, drive, host_path, minix_path);
      return;
    }
    // A file or a link in the place of the directory is replaced by it.
    fresh = unlinkat(parent->fd, name.c_str(), 0) == 0 && mkdirat(parent->fd, name.c_str(), 0700) == 0;
    err = fresh ? 0 : errno;
  }
  if (err && err != EEXIST) {
    tree_message(t, true, "kxcp: %s: cannot create '%s': %s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 std::strerror(err));
    return;
  }
  const auto open_dir = [&] { return openat(parent->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  int fd = open_dir();
  if (fd < 0 && out_of_descriptors(errno) && let_links_go(t)) fd = open_dir();
  if (fd < 0) {
    tree_message(t, true, "kxcp: %s: cannot open '%s': %s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 std::strerror(errno));
    return;
  }
  const dir_ref dir = std::make_shared<host_dir>(fd);
  dir->parent = parent;
  dir->name = name;
  dir->depth = parent->depth + 1;
  if (fresh) note_written(t, minix_path, host_path);
  t.walk_dirs.push_back(dir);
  close_far_levels(t, dir->depth);
  // A directory the copy made stays writable for it until its contents are in.
  copy_contents(t, src, dir, host_path, minix_path, m);
  t.walk_dirs.pop_back();
  if (!t.opt.preserve && fresh) {
    after_files(t, [&t, dir, host_path, minix_path, m] {
      const int dfd = dir_fd(t, dir);
      const int e = dfd < 0 ? errno : apply_meta(t, dfd, m, true);
      if (e) {
        tree_message(t, true, "kxcp: %s: cannot set the mode of '%s': %s\n", err_minix(t, minix_path).c_str(),
                     shown_err(host_path).c_str(), std::strerror(e));
      }
    });
  }
}

const char* special_type(uint16_t type) {
  switch (type) {
    case I_CHAR_SPECIAL:
      return "character device";
    case I_BLOCK_SPECIAL:
      return "block device";
    case I_NAMED_PIPE:
      return "FIFO";
    case I_SOCKET:
      return "socket";
    default:
      return nullptr;
  }
}

}  // namespace

host_dir::~host_dir() {
  if (fd >= 0) close(fd);
}

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string shown_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
std::string minix_shown(const tree_copy& t, int fd, const std::string& path) {
  if (is_terminal(fd)) return terminal_text(path);
  const size_t typed = std::min(t.typed_length, path.size());
  return path.substr(0, typed) + shown_name(path.substr(typed));
}
// An entry's name in a message.
std::string err_name(const std::string& name) { return is_terminal(STDERR_FILENO) ? terminal_text(name) : shown_name(name); }
}  // namespace

std::string err_minix(const tree_copy& t, const std::string& path) { return minix_shown(t, STDERR_FILENO, path); }
std::string out_minix(const tree_copy& t, const std::string& path) { return minix_shown(t, STDOUT_FILENO, path); }

void tree_message(tree_copy& t, bool failure, const char* format, ...) {
  if (!worker_failed) clear_progress(t.progress);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  if (!failure) return;
  if (worker_failed) {
    *worker_failed = true;
  } else {
    t.status = 1;
  }
}

uint64_t hand_out_read(read_order& r) {
  std::lock_guard<std::mutex> lock(r.m);
  return r.handed++;
}

void read_done(read_order& r, uint64_t n, bool changed) {
  std::lock_guard<std::mutex> lock(r.m);
  if (changed) r.first_change = std::min(r.first_change, n);
  if (n != r.done_below) {
    r.done_above.insert(n);
    return;
  }
  ++r.done_below;
  while (!r.done_above.empty() && *r.done_above.begin() == r.done_below) {
    r.done_above.erase(r.done_above.begin());
    ++r.done_below;
  }
  r.done.notify_all();
}

bool reads_all_done(read_order& r) {
  std::lock_guard<std::mutex> lock(r.m);
  return r.done_below >= r.handed;
}

bool change_found_below(read_order& r, uint64_t n) {
  std::unique_lock<std::mutex> lock(r.m);
  r.done.wait(lock, [&] { return r.done_below >= n; });
  return r.first_change < n;
}

void settle_workers(tree_copy& t) {
  if (t.workers && !t.retiring) work_settle(*t.workers);
}

void after_files(tree_copy& t, const std::function<void()>& step) {
  if (!t.workers || t.retiring) {
    step();
    return;
  }
  work_after(*t.workers, [&t, step] {
    t.retiring = true;
    step();
    t.retiring = false;
  });
}

void stop_workers::operator()(ordered_work* w) const { work_stop(w); }

void end_progress(tree_copy& t) {
  t.workers.reset();
  clear_progress(t.progress);
}

int dir_fd(const tree_copy& t, const dir_ref& dir) {
  if (dir->fd >= 0) return dir->fd;
  std::vector<dir_ref> closed;  // up to the nearest one open, innermost first
  dir_ref d = dir;
  for (; d && d->fd < 0; d = d->parent.lock()) closed.push_back(d);
  if (!d) {
    errno = EBADF;
    return -1;
  }
  // Each is opened from its parent, which is closed again unless it is one of the innermost
  // levels of the walk.
  const size_t walk_depth = t.walk_dirs.size();
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    host_dir& c = **it;
    host_dir& above = it == closed.rbegin() ? *d : **(it - 1);
    const int fd = openat(above.fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino) {
      // Another directory has taken its name meanwhile.
      close(fd);
      errno = ESTALE;
      return -1;
    }
    c.fd = fd;
    const bool on_walk = above.depth >= 1 && above.depth <= walk_depth && t.walk_dirs[above.depth - 1].get() == &above;
    if (it != closed.rbegin() && !(on_walk && above.depth + max_open_levels > walk_depth)) {
      close(above.fd);
      above.fd = -1;
    }
  }
  return dir->fd;
}

dir_ref open_target_dir(const std::string& path, int& err) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  err = fd < 0 ? errno : 0;
  return fd < 0 ? nullptr : std::make_shared<host_dir>(fd);
}

data_result stream_into(tree_copy& t, const tree_source& src, const node_meta& m, int fd, bool sparse) {
  host_sink sink{fd, &t, sparse};
  FILE* out = open_sink(t, sink);
  if (!out) {
    data_result r;
    r.write_errno = errno ? errno : ENOMEM;
    return r;
  }
  data_result r = stream_file(src.read_data, m, out);
  if (sink.hole_at_end && !r.write_errno && ftruncate(fd, static_cast<off_t>(sink.offset)) != 0) r.write_errno = errno;
  return r;
}

// Owner, mode and times of a file or directory the copy made, through its descriptor. The
// set-id bits are given only to a file whose owner is the disk's.
int apply_meta(const tree_copy& t, int fd, const node_meta& m, bool fresh) {
  if (t.opt.preserve) {
    mode_t mode = m.mode & 01777;
    if (t.opt.as_root) {
      if (fchown(fd, m.uid, m.gid) != 0) return errno;
      mode = m.mode & 07777;
    }
    if (fchmod(fd, mode) != 0) return errno;
    const timespec times[2] = {seconds(m.atime), seconds(m.mtime)};
    if (futimens(fd, times) != 0) return errno;
  } else if (fresh) {
    if (fchmod(fd, m.mode & 0777 & ~t.opt.umask) != 0) return errno;
  }
  return 0;
}

void note_written(tree_copy& t, const std::string& minix_path, const std::string& host_path) {
  if (t.opt.verbose && !t.retiring && t.workers && work_pending(*t.workers)) {
    // After the names of the files handed out before.
    after_files(t, [&t, minix_path, host_path] { note_written(t, minix_path, host_path); });
    return;
  }
  ++t.progress.files;
  if (t.opt.verbose) {
    // Standard output may be the same terminal.
    clear_progress(t.progress);
    std::printf("%s -> %s\n", out_minix(t, minix_path).c_str(), shown_out(host_path).c_str());
    if (t.progress.enabled) std::fflush(stdout);
  }
  draw_progress(t.progress);
}

void copy_contents(tree_copy& t, const tree_source& src, const dir_ref& into, const std::string& host_path,
                   const std::string& minix_path, const node_meta& m) {
  t.ancestors.push_back(m.ino);
  t.copied_dirs.insert(key_of(t, src, m.ino));
  std::vector<source_entry> entries;
  if (!src.list(m, entries)) {
    tree_message(t, true, "kxcp: %s: directory not read; its contents are not copied\n", err_minix(t, minix_path).c_str());
  }
  const std::string prefix = minix_path.empty() || minix_path.back() != '/' ? minix_path + "/" : minix_path;
  std::set<std::string> seen;
  bool dot = false, dotdot = false;
  for (const source_entry& e : entries) {
    if (e.ino == 0) continue;
    // The directory's own two links.
    if (e.name == "." && !dot) {
      dot = true;
      continue;
    }
    if (e.name == ".." && !dotdot) {
      dotdot = true;
      continue;
    }
    if (!usable_name(e.name)) {
      tree_message(t, true, "kxcp: %s: entry '%s' skipped: not a usable file name\n", err_minix(t, minix_path).c_str(),
                   err_name(e.name).c_str());
      continue;
    }
    if (!seen.insert(e.name).second) {
      tree_message(t, true, "kxcp: %s: entry '%s' skipped: a second entry of that name\n", err_minix(t, minix_path).c_str(),
                   err_name(e.name).c_str());
      continue;
    }
    const std::string child = prefix + e.name;
    node_meta cm;
    if (!src.stat(e.ino, cm)) {
      tree_message(t, true, "kxcp: %s: not copied\n", err_minix(t, child).c_str());
      continue;
    }
    if (dir_fd(t, into) < 0) {
      tree_message(t, true, "kxcp: %s: cannot open '%s': %s\n", err_minix(t, minix_path).c_str(),
                   shown_err(host_path).c_str(), std::strerror(errno));
      break;
    }
    copy_node(t, src, into, e.name, host_path + "/" + e.name, child, cm);
  }
  t.ancestors.pop_back();
  if (t.opt.preserve) {
    after_files(t, [&t, into, host_path, minix_path, m] {
      const int fd = dir_fd(t, into);
      const int err = fd < 0 ? errno : apply_meta(t, fd, m, false);
      if (err) {
        tree_message(t, true, "kxcp: %s: cannot keep the owner, mode or times of '%s': %s\n",
                     err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(), std::strerror(err));
      }
    });
  }
}

void copy_node(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
               const std::string& host_path, const std::string& minix_path, const node_meta& m) {
  const uint16_t type = file_type(m.mode);
  switch (type) {
    case I_REGULAR:
      copy_file(t, src, parent, name, host_path, minix_path, m);
      return;
    case I_DIRECTORY:
      copy_directory(t, src, parent, name, host_path, minix_path, m);
      return;
    case I_SYMBOLIC_LINK:
      copy_link(t, src, parent, name, host_path, minix_path, m);
      return;
    default:
      break;
  }
  if (const char* what = special_type(type)) {
    tree_message(t, false, "not copied: %s %s\n", what, err_minix(t, minix_path).c_str());
  } else {
    tree_message(t, true, "kxcp: %s: not copied: unknown file type 0%o\n", err_minix(t, minix_path).c_str(), m.mode);
  }
}
