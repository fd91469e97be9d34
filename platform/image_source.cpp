#include "platform/image_source.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/image_sources.h"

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
  };
  return table;
}

}  // namespace

source_status open_image_source(int fd, const std::string& path, uint64_t size, const std::string& member,
                                image_source& out, std::string& reason) {
  unsigned char head[source_head_bytes];
  size_t got = 0;
  while (got < sizeof head) {
    // Reading by position leaves the descriptor's own offset alone. A short read continues at
    // `got`; end of file or an error ends the loop, so a small file gives a head shorter than the
    // buffer.
    const ssize_t n = pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const source_file file{fd, path, size, head, got, member};
  for (const source_entry& e : sources()) {
    const source_status st = e.open(file, out, reason);
    // A refusal ends the search as a success does, so a later opener cannot replace its reason.
    if (st != source_status::raw) return st;
  }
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
