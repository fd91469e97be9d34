#include "tools/common/file_sink.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

output_kind output_kind_of(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return output_kind::none;
  if (S_ISREG(st.st_mode)) return output_kind::file;
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? output_kind::device : output_kind::stream;
}

size_t write_fd(int fd, const unsigned char* from, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = write(fd, from + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

uint64_t send_extent(int out_fd, output_kind kind, const image_extent& extent, uint64_t bytes,
                     unsigned char* buffer) {
  // The most that one sendfile moves on Linux.
  constexpr uint64_t most = 0x7ffff000;
  uint64_t done = 0;
  // Pieces written into a file end at multiples of their size in it, as the page cache of a
  // file is best filled.
  uint64_t first_piece = direct_piece_bytes;
  if (kind == output_kind::file) {
    const off_t at = lseek(out_fd, 0, SEEK_CUR);
    if (at > 0) first_piece -= static_cast<uint64_t>(at) % direct_piece_bytes;
  }
  while (done < bytes) {
    const off_t at = static_cast<off_t>(extent.offset + done);
    ssize_t n = 0;
    if (kind == output_kind::device && extent.mapped) {
      // The pages of the mapping that a piece touched are released behind it.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(bytes - done, direct_piece_bytes));
      const unsigned char* from = extent.mapped + done;
      const size_t w = write_fd(out_fd, from, len);
      const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + w + page - 1) & ~(page - 1);
      madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
      done += w;
      if (w < len) return done;
      continue;
    }
    if (kind != output_kind::file) {
      off_t offset = at;
      n = sendfile(out_fd, extent.fd, &offset, static_cast<size_t>(std::min(bytes - done, most)));
    } else {
      const uint64_t piece = done == 0 ? first_piece : direct_piece_bytes;
      n = pread(extent.fd, buffer, static_cast<size_t>(std::min<uint64_t>(bytes - done, piece)), at);
      if (n > 0) {
        const size_t w = write_fd(out_fd, buffer, static_cast<size_t>(n));
        if (w < static_cast<size_t>(n)) return done + w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

namespace {
// Smaller outputs gain nothing from a reservation.
constexpr uint64_t reserve_min_bytes = uint64_t{1} << 20;

// File systems whose reserved space is unwritten extents; others (tmpfs) would fill it with
// zeros first.
bool reserves_unwritten(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The file's size when its offset is there.
bool at_end(int fd, uint64_t& end) {
  struct stat st {};
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != at) return false;
  end = static_cast<uint64_t>(at);
  return true;
}
}  // namespace

output_reserve reserve_output(int fd, uint64_t bytes) {
  output_reserve r;
  uint64_t at = 0;
  if (bytes < reserve_min_bytes || !at_end(fd, at) || !reserves_unwritten(fd)) return r;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(bytes)) != 0) return r;
  r.fd = fd;
  r.end = at + bytes;
  return r;
}

void release_output(const output_reserve& r) {
  uint64_t at = 0;
  if (r.fd < 0 || !at_end(r.fd, at) || at >= r.end) return;
  // Cutting a file to its own size frees the blocks past it; a hole punched there would not.
  if (ftruncate(r.fd, static_cast<off_t>(at)) != 0) return;
}
