/*
 * Helpers without state of their own: paths are worked out as text alone, and reads take explicit
 * offsets, leaving the descriptor's file position unmoved.
 */
#include "platform/sources/source_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string source_open_name(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  struct stat a {}, b {};
  // The /proc name counts only if following it reaches the descriptor's own device and inode.
  if (stat(self.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return self;
  return path;
}

std::string source_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string source_beside(const std::string& container, const std::string& name) {
  // "/a/b.vmdk" naming "c" gives "/a/c"; a container without a slash leaves "c" as it is, relative
  // to the working directory.
  if (name.empty() || name[0] == '/' || container.find('/') == std::string::npos) return name;
  return source_directory(container) + "/" + name;
}

bool source_refuse_member(const source_file& file, const char* format, std::string& reason) {
  if (file.member.empty()) return false;
  reason = std::string(format) + ": a disk image holds no member '" + file.member + "'";
  return true;
}

long long source_pread(int fd, uint64_t offset, void* to, size_t len) {
  size_t done = 0;
  // pread may return less than asked, so only end of file gives a short count; an error discards
  // earlier progress.
  while (done < len) {
    const ssize_t n = pread(fd, static_cast<char*>(to) + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

