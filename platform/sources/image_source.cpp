/*
 * Finds out which format an image file has by offering its first bytes to a fixed list of openers,
 * and holds the helpers for unpacking compressed ones. Each opener answers raw for a file that is
 * not its own, which passes the file to the next; any other answer ends the search. The same table
 * yields the list of readable formats, so the two cannot drift apart. The helpers supply an
 * unlinked scratch file, write to it in full, and set how far a packed file may expand.
 */
#include "platform/sources/image_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sources/image_sources.h"

namespace {

struct source_entry {
  const char* formats;  // what the opener reads, for source_formats()
  source_opener open;
};

// Tried in order. Formats with a signature of their own come before those recognised by
// structure alone.
const std::vector<source_entry>& sources() {
  static const std::vector<source_entry> table = {
// Each entry is built when its library was found (KX_HAVE_<LIBRARY>, set by the build).
// VM disks.
#ifdef KX_HAVE_LIBQCOW
      {"qcow2", open_qcow_source},
#endif
#ifdef KX_HAVE_LIBVMDK
      {"VMDK", open_vmdk_source},
#endif
#ifdef KX_HAVE_LIBVHDI
      {"VHD, VHDX", open_vhdi_source},
#endif
      {"VDI", open_vdi_source},
// Floppy archives and compressed images.
#ifdef KX_HAVE_LIBDSK
      {"ImageDisk, TeleDisk, CopyQM", open_libdsk_source},
#endif
#ifdef KX_HAVE_LIBARCHIVE
      {"gzip, xz, bzip2, zstd, zip, 7z, tar", open_archive_source},
#endif
  };
  return table;
}

}  // namespace

source_status open_image_source(int fd, const std::string& path, uint64_t size, const std::string& member,
                                image_source& out, std::string& reason) {
  unsigned char head[source_head_bytes];
  size_t got = 0;
  // pread may return less than was asked, so it is repeated until the buffer is full. The end of
  // the file and a read error both stop it, and openers must go by `got`, not the buffer's size.
  while (got < sizeof head) {
    const ssize_t n = pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const source_file file{fd, path, size, head, got, member};
  for (const source_entry& e : sources()) {
    const source_status st = e.open(file, out, reason);
    if (st != source_status::raw) return st;
  }
  // A member was asked for but no opener claimed the file; answering raw would drop that request
  // unnoticed.
  if (!member.empty()) {
    reason = "no archive holds '" + member + "': the file is not an archive";
    return source_status::refused;
  }
  return source_status::raw;
}

std::string source_formats() {
  std::string list;
  for (const source_entry& e : sources()) {
    if (!list.empty()) list += ", ";
    list += e.formats;
  }
  return list;
}

// Returns a descriptor that the caller must close, or -1 with `reason` set. O_TMPFILE gives a file
// without a name, which vanishes with its last descriptor; where no directory can make one,
// memfd_create keeps the data in memory instead.
int source_scratch_file(std::string& reason) {
  std::vector<std::string> dirs;
  if (const char* t = std::getenv("TMPDIR"); t && *t) dirs.emplace_back(t);
  dirs.emplace_back("/tmp");
  int err = 0;
  for (const std::string& dir : dirs) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
  }
  const int fd = memfd_create("kx-unpacked", MFD_CLOEXEC);
  if (fd >= 0) return fd;
  // The last directory's error is preferred over that of memfd_create, the fallback.
  reason = std::string("no unlinked temporary file to unpack into: ") + std::strerror(err ? err : errno);
  return -1;
}

bool source_write_all(int fd, uint64_t offset, const void* from, size_t len) {
  const char* p = static_cast<const char*>(from);
  while (len > 0) {
    const ssize_t n = pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, or the loop might never end. Earlier parts may already
    // be in the file by then.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t source_unpack_allowed(uint64_t packed) {
  // Dividing the limit, rather than multiplying first, keeps a huge `packed` from overflowing. A
  // tiny file gets the floor, and the limit caps both.
  const uint64_t by_ratio = packed > source_unpack_limit / source_unpack_ratio ? source_unpack_limit
                                                                              : packed * source_unpack_ratio;
  return std::min(source_unpack_limit, std::max(source_unpack_floor, by_ratio));
}

std::string source_unpack_refusal(uint64_t packed) {
  // Names the bound that applied; the shifts turn bytes into whole GiB or MiB.
  if (source_unpack_allowed(packed) == source_unpack_limit) {
    return "unpacks to more than " + std::to_string(source_unpack_limit >> 30) + " GiB: refused";
  }
  return "unpacks to more than " + std::to_string(source_unpack_floor >> 20) + " MiB and more than " +
         std::to_string(source_unpack_ratio) + " times its packed size: refused as a likely decompression bomb";
}
