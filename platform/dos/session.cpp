#include "platform/dos/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/host_file.h"

namespace {

constexpr char session_magic[8] = {'K', 'X', 'S', 'E', 'S', 'S', '0', '1'};
constexpr uint8_t flag_4dos = 1;
// The header's fields, as session.h lays them out; zeros from `zeros` to its end.
struct session_layout {
  static constexpr field<uint8_t> dos_major{8}, dos_minor{9}, flags{10}, reserved{11};
  static constexpr field<uint16_t> segment{12}, paragraphs{14}, shell_psp{16}, shell_4dos_psp{18};
  static constexpr size_t zeros = shell_4dos_psp.end();
};
// The image lies in conventional memory; the program's own PSP goes above it, at its end,
// so that the shell's environment can grow into the memory between them.
constexpr size_t largest_file = session_header_size + static_cast<size_t>(conventional_top) * 16;

// Where a new session puts the shell's PSP; its MCB is the paragraph before.
constexpr uint16_t new_shell_psp = 0x1000;

// The MCB chain from the first paragraph: every block within the image, the last one 'Z'
// and ending exactly at the image's end; the shell's PSP is the start of one block.
bool chain_ok(const session_data& s) {
  const dos_region& r = s.memory;
  const uint32_t end = r.segment + static_cast<uint32_t>(r.bytes.size() / 16);
  bool psp_found = false;
  for (uint32_t mcb = r.segment;;) {
    if (mcb >= end) return false;
    const uint8_t* p = &r.bytes[(mcb - r.segment) * 16];
    const uint16_t size = get_le16(p + mcb_size);
    const uint32_t next = mcb + 1 + size;
    if (next > end) return false;
    if (mcb + 1 == s.shell_psp && size >= psp_paragraphs) psp_found = true;
    if (p[0] == 'Z') return next == end && psp_found;
    if (p[0] != 'M') return false;
    mcb = next;
  }
}

int write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Under the lock no other writer has a new file open, so any that is there was left by a
// writer killed before its rename.
void remove_leftovers(const std::string& path) {
  const std::string prefix = host_new_prefix(base_of(path));
  DIR* d = opendir(directory_of(path).c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() == prefix.size() + host_new_unique && name.compare(0, prefix.size(), prefix) == 0) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// The new session keeps the owner of the old one: a writer that cannot give it back (not
// root, and not the owner) leaves the old one alone. The group is kept where it can be.
int keep_owner(int fd, const struct stat& old) {
  struct stat made {};
  if (fstat(fd, &made) != 0) return errno;
  if (old.st_uid != made.st_uid && fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) return errno;
  if (old.st_gid != made.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // A group the writer is not in: the session stays readable by its owner all the same.
  }
  return 0;
}

int replace_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const std::string name = base_of(path);
  std::string temp;
  int fd = -1;
  int status = host_new_file_at(dir, name, 0600, temp, fd);
  if (!status) {
    status = fchmod(fd, 0600) == 0 ? 0 : errno;
    struct stat old {};
    if (!status && fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) status = keep_owner(fd, old);
    if (!status) status = write_all(fd, bytes);
    if (status) {
      close(fd);
      unlinkat(dir, temp.c_str(), 0);
    } else {
      status = host_replace_at(dir, temp, fd, name);
    }
  }
  close(dir);
  return status;
}

}  // namespace

std::string session_path() {
  const char* named = std::getenv("KXSESSION");
  if (named && *named) return named;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return "";
  std::string path = home;
  if (path.back() != '/') path += '/';
  return path + ".kxsession";
}

std::string session_resolve(const std::string& path) {
  std::string p = path;
  // As many links as the system itself follows; a longer chain is left to fail when read.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return p;
    const std::string next(target.data(), static_cast<size_t>(n));
    p = next[0] == '/' ? next : directory_of(p) + "/" + next;
  }
  return p;
}

std::string session_reason(int error) {
  return error == session_not_regular ? "Not a regular file" : std::strerror(error);
}

session_data session_new() {
  session_data s;
  const uint16_t env = new_shell_psp + psp_paragraphs + 1;
  s.shell_psp = new_shell_psp;
  s.memory.segment = new_shell_psp - 1;
  s.memory.bytes.assign((1 + psp_paragraphs + 1 + session_env_paragraphs) * 16, 0);
  dos_region& r = s.memory;
  dos_set_mcb(r, r.segment, 'M', new_shell_psp, psp_paragraphs);
  dos_set_byte(r, new_shell_psp, 0, 0xCD);
  dos_set_byte(r, new_shell_psp, 1, 0x20);
  // A primary shell is its own parent.
  dos_set_word(r, new_shell_psp, psp_parent, new_shell_psp);
  dos_set_word(r, new_shell_psp, psp_environment, env);
  dos_set_mcb(r, env - 1, 'Z', new_shell_psp, session_env_paragraphs);
  return s;
}

bool session_parse(const uint8_t* bytes, size_t size, session_data& out) {
  if (size < session_header_size || size > largest_file) return false;
  if (std::memcmp(bytes, session_magic, sizeof session_magic) != 0) return false;
  using l = session_layout;
  if ((read_field(bytes, l::flags) & ~flag_4dos) != 0 || read_field(bytes, l::reserved) != 0) return false;
  for (size_t i = l::zeros; i < session_header_size; ++i) {
    if (bytes[i] != 0) return false;
  }
  const uint16_t base = read_field(bytes, l::segment);
  const uint16_t paragraphs = read_field(bytes, l::paragraphs);
  if (base == 0 || paragraphs == 0 || static_cast<uint32_t>(base) + paragraphs > conventional_top) return false;
  if (size != session_header_size + static_cast<size_t>(paragraphs) * 16) return false;
  session_data s;
  s.version = {read_field(bytes, l::dos_major), read_field(bytes, l::dos_minor)};
  s.shell_4dos = (read_field(bytes, l::flags) & flag_4dos) != 0;
  s.shell_psp = read_field(bytes, l::shell_psp);
  s.shell_4dos_psp = read_field(bytes, l::shell_4dos_psp);
  s.memory.segment = base;
  s.memory.bytes.assign(bytes + session_header_size, bytes + size);
  if (!chain_ok(s)) return false;
  out = std::move(s);
  return true;
}

std::vector<uint8_t> session_bytes(const session_data& s) {
  std::vector<uint8_t> out(session_header_size, 0);
  std::memcpy(out.data(), session_magic, sizeof session_magic);
  using l = session_layout;
  write_le_field(out.data(), l::dos_major, s.version.major);
  write_le_field(out.data(), l::dos_minor, s.version.minor);
  write_le_field(out.data(), l::flags, s.shell_4dos ? flag_4dos : 0);
  write_le_field(out.data(), l::segment, s.memory.segment);
  write_le_field(out.data(), l::paragraphs, static_cast<uint16_t>(s.memory.bytes.size() / 16));
  write_le_field(out.data(), l::shell_psp, s.shell_psp);
  write_le_field(out.data(), l::shell_4dos_psp, s.shell_4dos_psp);
  out.resize(session_header_size + s.memory.bytes.size());
  if (!s.memory.bytes.empty()) std::memcpy(out.data() + session_header_size, s.memory.bytes.data(), s.memory.bytes.size());
  return out;
}

session_state session_read(const std::string& path, session_data& out, int* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = errno;
    return errno == ENOENT ? session_missing : session_unreadable;
  }
  struct stat st {};
  std::vector<uint8_t> bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= largest_file;
  int read_error = 0;
  if (ok) {
    // One byte more than the file should hold, so that a file that grew is noticed.
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  close(fd);
  if (read_error) {
    if (error) *error = read_error;
    return session_unreadable;
  }
  if (!ok || !session_parse(bytes.data(), bytes.size(), out)) return session_damaged;
  return session_ok;
}

int session_write(const std::string& path, const session_data& session) {
  const std::vector<uint8_t> bytes = session_bytes(session);
  remove_leftovers(path);
  // Ctrl-C and the like wait until the new file is in place; only a kill can leave one behind.
  sigset_t quiet, old_mask;
  sigemptyset(&quiet);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&quiet, sig);
  sigprocmask(SIG_BLOCK, &quiet, &old_mask);
  const int status = replace_file(path, bytes);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

int session_lock(const std::string& path) {
  const std::string lock_path = path + ".lock";
  // Not through a link, which could make the lock a file anywhere the link points.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -(errno == ELOOP ? session_not_regular : errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -session_not_regular;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return -err;
    }
  }
  return fd;
}

void session_unlock(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

void session_memory(const session_data* session, dos_memory& memory) {
  memory = dos_memory{};
  if (!session) {
    // No shell: the program's parent word is 0, which owns nothing.
    dos_make_own_psp(memory, new_shell_psp, 0);
    return;
  }
  memory.low = session->memory;
  memory.version = session->version;
  memory.shell_4dos = session->shell_4dos;
  memory.shell_4dos_psp = session->shell_4dos_psp;
  dos_make_own_psp(memory, conventional_top + 1, session->shell_psp);
}

session_data session_of_memory(const dos_memory& memory) {
  session_data s;
  s.version = memory.version;
  s.shell_4dos = memory.shell_4dos;
  s.shell_4dos_psp = memory.shell_4dos_psp;
  s.shell_psp = dos_word(memory, memory.own_psp, psp_parent);
  s.memory = memory.low;
  return s;
}
