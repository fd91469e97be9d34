#include "platform/host_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "platform/disk/image_drives.h"

namespace {

constexpr char unique_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int create_attempts = 100;

// Six letters or digits from a generator of this thread, seeded once from the system, written
// at `out`.
void unique_part(char* out) {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      seed = static_cast<uint64_t>(ts.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(getpid()) << 20 ^
             reinterpret_cast<uintptr_t>(&ts);
    }
    return seed | 1;
  }();
  for (size_t i = 0; i < host_new_unique; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = unique_letters[(state >> 32) % (sizeof unique_letters - 1)];
  }
}

using new_name = char[NAME_MAX + 1];

// The new files of this process that a signal that ends it must not leave behind: one per
// thread that makes them. The handler reads these and lock-free atomics, nothing else.
//
// A mark is set, changed and cleared only inside a marking section (below), which the handler
// waits for; so it never finds a file half made, half renamed or half forgotten. A slot's
// directory is the claim: whoever exchanges it from a descriptor to none, a handler or the
// thread, is the one that acts on the name.
struct pending_mark {
  std::atomic<int> dir{-1};  // of the marked file; -1: none
  new_name name = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);
pending_mark pending[host_marking_threads];
static_assert(host_marking_threads <= 32);
std::atomic<uint32_t> marks_in_use{0};
// The mark of this thread, given back when the thread ends.
struct mark_slot {
  int index = -1;
  ~mark_slot() {
    if (index < 0) return;
    pending[index].dir.exchange(-1);
    marks_in_use.fetch_and(~(1u << index));
  }
  bool take() {
    uint32_t used = marks_in_use.load();
    for (;;) {
      int free = 0;
      while (free < host_marking_threads && (used & (1u << free))) ++free;
      if (free == host_marking_threads) return false;
      if (marks_in_use.compare_exchange_weak(used, used | (1u << free))) {
        index = free;
        return true;
      }
    }
  }
};
thread_local mark_slot own_mark;
// A thread in a marking section counts itself here, with the ending signals held; the
// handler, once it has said that the process ends, waits until none is, and no section does
// its work after that. Sequentially consistent, both: a thread that counts itself and then
// finds the process not ending is seen by the handler.
std::atomic<int> making{0};
std::atomic<bool> ending{false};
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int marking_wait_ms = 1;

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : ending_signals) sigaddset(&set, sig);
  return set;
}

void remove_pending(int sig) {
  const int saved_errno = errno;
  ending.store(true);
  while (making.load() != 0) poll(nullptr, 0, marking_wait_ms);
  for (pending_mark& p : pending) {
    const int dir = p.dir.exchange(-1, std::memory_order_acq_rel);
    if (dir >= 0) unlinkat(dir, p.name, 0);
  }
  // Ended as the signal would have ended it unhandled, once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

void install_handlers() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    for (int sig : ending_signals) {
      struct sigaction old {};
      // A signal the caller ignores (nohup) stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction sa {};
        sa.sa_handler = remove_pending;
        sa.sa_mask = ending_set();
        sigaction(sig, &sa, nullptr);
      }
    }
  });
}

// Runs `work` as a marking section: with the ending signals held and counted in `making`.
// Nothing in it takes a lock or allocates, for the handler that waits for it may have stopped
// the lock's holder. Once the process is ending, `work` is not run (EINTR) and the thread
// waits for its end.
template <class F>
int marking_section(F work) {
  const sigset_t held = ending_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &held, &old);
  making.fetch_add(1);
  const int err = ending.load() ? EINTR : work();
  making.fetch_sub(1);
  // The handler, on another thread, removes what is marked and ends the process.
  while (ending.load()) pause();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Inside a marking section.
void set_pending(int dir_fd, const new_name& temp) {
  pending_mark& p = pending[own_mark.index];
  p.dir.exchange(-1);
  std::memcpy(p.name, temp, sizeof p.name);
  p.dir.store(dir_fd, std::memory_order_release);
}

// Inside a marking section, once the new file is renamed or removed; another one's mark stays.
void clear_pending(int dir_fd, const std::string& temp) {
  if (own_mark.index < 0) return;
  pending_mark& p = pending[own_mark.index];
  if (p.dir.load(std::memory_order_relaxed) == dir_fd && temp == p.name) p.dir.exchange(-1);
}

// Tries new names after `prefix` until `make` makes one (anything but EEXIST ends the tries),
// the name in `made`. Allocates nothing: it runs in marking sections.
int make_new_at(const std::string& prefix, const std::function<int(const char*)>& make, new_name& made) {
  std::memcpy(made, prefix.data(), prefix.size());
  made[prefix.size() + host_new_unique] = '\0';
  int err = EEXIST;
  for (int attempt = 0; attempt < create_attempts && err == EEXIST; ++attempt) {
    unique_part(made + prefix.size());
    err = make(made);
  }
  return err;
}

// Makes the new file `n` in `dir_fd`, open for writing as `fd`.
std::function<int(const char*)> new_file_in(int dir_fd, mode_t mode, int& fd) {
  return [dir_fd, mode, &fd](const char* n) {
    fd = openat(dir_fd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    return fd >= 0 ? 0 : errno;
  };
}

bool is_device_or_fifo(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// /proc/self/fd/N, /dev/fd/N (which leads there) and /dev/stdout and its kin name the open
// descriptors of the process: writing them means writing what the descriptor reaches.
bool names_descriptor(int dir_fd, const std::string& name) {
  struct statfs fs {};
  if (fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
  char target[PATH_MAX];
  const ssize_t n = readlinkat(dir_fd, name.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strncmp(target, "/proc/", 6) == 0;
}

int close_keeping(int fd, int status) {
  if (close(fd) != 0 && !status) status = errno;
  return status;
}

void reset(host_target& t) {
  if (t.dir_fd >= 0) close(t.dir_fd);
  t.stream = nullptr;
  t.dir_fd = -1;
  t.temp.clear();
}

}  // namespace

bool host_write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string host_new_prefix(const std::string& name) {
  const size_t room = NAME_MAX - (sizeof host_new_infix - 1) - host_new_unique;
  return name.substr(0, room) + host_new_infix;
}

int host_new_file_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp, int& fd) {
  new_name made = {};
  const int err = make_new_at(host_new_prefix(name), new_file_in(dir_fd, mode, fd), made);
  temp = made;
  return err;
}

int host_new_marked_at(int dir_fd, const std::string& name, const std::function<int(const char*)>& make,
                       std::string& temp) {
  if (own_mark.index < 0 && !own_mark.take()) return EAGAIN;
  install_handlers();
  const std::string prefix = host_new_prefix(name);
  new_name made = {};
  const int err = marking_section([&] {
    const int e = make_new_at(prefix, make, made);
    if (!e) set_pending(dir_fd, made);
    return e;
  });
  temp = made;
  return err;
}

int host_new_marked_file_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp, int& fd) {
  return host_new_marked_at(dir_fd, name, new_file_in(dir_fd, mode, fd), temp);
}

int host_settle_new_at(int dir_fd, const std::string& temp, const std::string& name, bool second_name) {
  return marking_section([&] {
    const int status = renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0 ? 0 : errno;
    // Also after a rename onto another name of the same file, which leaves both names.
    if (status || second_name) unlinkat(dir_fd, temp.c_str(), 0);
    clear_pending(dir_fd, temp);
    return status;
  });
}

int host_settle_new_if_free_at(int dir_fd, const std::string& temp, const std::string& name) {
  return marking_section([&] {
    if (renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) return errno;
    clear_pending(dir_fd, temp);
    return 0;
  });
}

void host_drop_new_at(int dir_fd, const std::string& temp) {
  marking_section([&] {
    unlinkat(dir_fd, temp.c_str(), 0);
    clear_pending(dir_fd, temp);
    return 0;
  });
}

int host_replace_at(int dir_fd, const std::string& temp, int fd, const std::string& name) {
  int status = fsync(fd) == 0 ? 0 : errno;
  status = close_keeping(fd, status);
  if (status) {
    host_drop_new_at(dir_fd, temp);
    return status;
  }
  status = host_settle_new_at(dir_fd, temp, name);
  if (status) return status;
  // The rename itself is made durable with the directory; a directory that cannot be synced
  // (some file systems refuse) still holds the new file.
  fsync(dir_fd);
  return 0;
}

std::string host_target_reason(int error, const host_target& t) {
  if (error == host_target_is_drive) return "It is the image of drive " + t.drive + ", which kx only reads";
  return std::strerror(error);
}

int host_target_open_at(int dir_fd, const std::string& name, host_target& t) {
  t = host_target{};
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
    t.drive = drive_using_file(st);
    if (!t.drive.empty()) return host_target_is_drive;
  }
  t.dir_fd = dir_fd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (t.dir_fd < 0) return errno;
  t.name = name;

  struct stat own {};
  bool direct = false;
  bool keep_attributes = false;
  if (fstatat(t.dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      const int err = errno;
      reset(t);
      return err;
    }
  } else if (S_ISDIR(own.st_mode)) {
    reset(t);
    return EISDIR;
  } else if (is_device_or_fifo(own.st_mode)) {
    direct = true;
  } else if (S_ISLNK(own.st_mode)) {
    struct stat to {};
    const bool reached = fstatat(t.dir_fd, name.c_str(), &to, 0) == 0;
    if (reached && S_ISDIR(to.st_mode)) {
      reset(t);
      return EISDIR;
    }
    direct = names_descriptor(t.dir_fd, name) || (reached && is_device_or_fifo(to.st_mode));
  } else {
    keep_attributes = S_ISREG(own.st_mode);
  }

  int fd = -1;
  if (direct) {
    fd = openat(t.dir_fd, name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int err = errno;
      reset(t);
      return err;
    }
  } else {
    std::string temp;
    const int err = host_new_marked_file_at(t.dir_fd, name, 0666, temp, fd);
    if (err) {
      reset(t);
      return err;
    }
    t.temp = temp;
    if (keep_attributes) {
      // As far as the system allows: a file of another owner or group that cannot be given
      // to them still takes the place of the old one, as the old one's writer wished.
      fchmod(fd, own.st_mode & 0777);
      struct stat made {};
      if (fstat(fd, &made) == 0 && (made.st_uid != own.st_uid || made.st_gid != own.st_gid)) {
        if (fchown(fd, own.st_uid, own.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), own.st_gid);
      }
    }
  }
  t.direct = direct;
  t.stream = fdopen(fd, "wb");
  if (!t.stream) {
    const int err = errno;
    close(fd);
    host_target_abandon(t);
    return err;
  }
  return 0;
}

int host_target_open(const std::string& path, host_target& t) {
  t = host_target{};
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return host_target_open_at(AT_FDCWD, path, t);
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  // "dir/" names the directory itself.
  if (name.empty()) name = ".";
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  const int status = name == "." || name == ".." ? EISDIR : host_target_open_at(dir_fd, name, t);
  close(dir_fd);
  return status;
}

int host_target_commit(host_target& t) {
  if (!t.stream) return EBADF;
  errno = 0;
  int status = std::fflush(t.stream) == 0 && !std::ferror(t.stream) ? 0 : (errno ? errno : EIO);
  if (t.direct) {
    errno = 0;
    if (std::fclose(t.stream) != 0 && !status) status = errno ? errno : EIO;
    reset(t);
    return status;
  }
  // The descriptor stays open past the stream, for the sync before the rename.
  const int fd = status ? -1 : dup(fileno(t.stream));
  if (!status && fd < 0) status = errno;
  errno = 0;
  if (std::fclose(t.stream) != 0 && !status) status = errno ? errno : EIO;
  t.stream = nullptr;
  if (status) {
    if (fd >= 0) close(fd);
    host_target_abandon(t);
    return status;
  }
  status = host_replace_at(t.dir_fd, t.temp, fd, t.name);
  reset(t);
  return status;
}

void host_target_abandon(host_target& t) {
  if (t.stream) std::fclose(t.stream);
  t.stream = nullptr;
  if (!t.temp.empty()) host_drop_new_at(t.dir_fd, t.temp);
  reset(t);
}
