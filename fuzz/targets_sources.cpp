// Targets of the image sources: the input is a container file, opened by one format's opener
// from a file in memory and, when it opens, read whole (up to a bound, and its last bytes),
// each read checked to stay within what was asked and what the disk holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "platform/sources/image_source.h"
#include "platform/sources/image_sources.h"

namespace {

constexpr uint64_t read_bound = uint64_t{8} << 20;
constexpr size_t read_chunk = 64 << 10;

int fuzz_source(source_opener open, const uint8_t* data, size_t size) {
  // Inputs are files in memory, and no run may leave anything in the user's cache.
  setenv("KXCACHE", "off", 1);
  const int fd = memfd_create("container", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // In a directory of nothing, so that the names of extents and backing files find none.
  const std::string path = "/nonexistent-kx-fuzz/container";
  const std::string member;
  const source_file file{fd, path, size, data, size < source_head_bytes ? size : source_head_bytes, member};
  image_source out;
  std::string reason;
  const source_status st = open(file, out, reason);
  if (st == source_status::refused && reason.empty()) std::abort();
  if (st == source_status::opened) {
    // A source reads at offsets, or hands over the file it unpacked the disk into.
    if ((!out.read && out.fd < 0) || out.format.empty()) std::abort();
    std::vector<unsigned char> buffer(read_chunk + 1);
    auto read_at = [&](uint64_t at) {
      buffer[read_chunk] = 0xa5;
      const ssize_t n = out.fd >= 0 ? pread(out.fd, buffer.data(), read_chunk, static_cast<off_t>(at))
                                    : out.read(out.state.get(), at, buffer.data(), read_chunk);
      if (n > static_cast<ssize_t>(read_chunk) || buffer[read_chunk] != 0xa5) std::abort();
      if (n > 0 && static_cast<uint64_t>(n) > out.size - at) std::abort();
      return n;
    };
    for (uint64_t at = 0; at < out.size && at < read_bound; at += read_chunk) {
      if (read_at(at) < 0) break;
    }
    if (out.size > read_chunk) read_at(out.size - read_chunk);
    if (out.fd >= 0) close(out.fd);
  }
  close(fd);
  return 0;
}

}  // namespace

int fuzz_source_libdsk([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size) {
#ifdef KX_HAVE_LIBDSK
  return fuzz_source(open_libdsk_source, data, size);
#else
  return 0;
#endif
}

int fuzz_source_archive([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size) {
#ifdef KX_HAVE_LIBARCHIVE
  return fuzz_source(open_archive_source, data, size);
#else
  return 0;
#endif
}

int fuzz_source_vdi(const uint8_t* data, size_t size) { return fuzz_source(open_vdi_source, data, size); }

#ifdef KX_HAVE_LIBQCOW
int fuzz_source_qcow(const uint8_t* data, size_t size) { return fuzz_source(open_qcow_source, data, size); }
#else
int fuzz_source_qcow(const uint8_t*, size_t) { return 0; }
#endif
#ifdef KX_HAVE_LIBVMDK
int fuzz_source_vmdk(const uint8_t* data, size_t size) { return fuzz_source(open_vmdk_source, data, size); }
#else
int fuzz_source_vmdk(const uint8_t*, size_t) { return 0; }
#endif
#ifdef KX_HAVE_LIBVHDI
int fuzz_source_vhdi(const uint8_t* data, size_t size) { return fuzz_source(open_vhdi_source, data, size); }
#else
int fuzz_source_vhdi(const uint8_t*, size_t) { return 0; }
#endif
