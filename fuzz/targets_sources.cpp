// Targets of the image sources: the input written to a file of its own, opened as a
// container by one source, and every byte of the disk it holds read.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "platform/image_source.h"
#include "platform/image_sources.h"

namespace {

[[maybe_unused]] void read_all(const image_source& s) {
  std::vector<unsigned char> buf(64 << 10);
  for (uint64_t at = 0; at < s.size; at += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.size - at));
    if (s.fd >= 0) {
      if (pread(s.fd, buf.data(), n, static_cast<off_t>(at)) < 0) break;
    } else if (s.read && s.read(s.state.get(), at, buf.data(), n) < 0) {
      continue;
    }
  }
}

[[maybe_unused]] int open_and_read(const uint8_t* data, size_t size, source_opener opener) {
  const int fd = memfd_create("kx-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd), member;
  const size_t head_len = std::min(size, source_head_bytes);
  const source_file file{fd, path, size, data, head_len, member};
  image_source out;
  std::string reason;
  if (opener(file, out, reason) == source_status::opened) {
    read_all(out);
    if (out.fd >= 0) close(out.fd);
  }
  close(fd);
  return 0;
}

}  // namespace

int fuzz_source_libdsk([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size) {
#ifdef KX_HAVE_LIBDSK
  return open_and_read(data, size, open_libdsk_source);
#else
  return 0;
#endif
}

int fuzz_source_archive([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size) {
#ifdef KX_HAVE_LIBARCHIVE
  return open_and_read(data, size, open_archive_source);
#else
  return 0;
#endif
}
