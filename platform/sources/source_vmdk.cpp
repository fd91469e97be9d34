// VMware VMDK, read with libvmdk: a monolithic sparse or stream-optimized file (a sparse
// extent holding its own descriptor), or a descriptor file naming flat or sparse extents
// beside it. kx opens the extents itself and hands them to libvmdk: the file that holds its
// own descriptor is read as itself whatever its name now (its descriptor keeps the name it
// was made with), and a missing extent is named. A differencing disk (one with a parent) is
// refused.
//
// The offset of a flat extent in its file is a count of sectors, which libvmdk takes as bytes:
// the flat extents of the disk itself are read by kx where the descriptor puts them, and a
// parent holding one at an offset is refused.
#include <fcntl.h>
#include <libvmdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/disk/bios_disk.h"
#include "platform/sources/image_sources.h"
#include "platform/sources/source_files.h"
#include "platform/sources/source_library.h"
#include "platform/sources/source_yal.h"

namespace {

#define KX_VMDK_FUNCTIONS(X)                            \
  X(libvmdk_error_backtrace_sprint)                     \
  X(libvmdk_error_free)                                 \
  X(libvmdk_extent_descriptor_free)                     \
  X(libvmdk_extent_descriptor_get_range)                \
  X(libvmdk_extent_descriptor_get_type)                 \
  X(libvmdk_extent_descriptor_get_utf8_filename)        \
  X(libvmdk_extent_descriptor_get_utf8_filename_size)   \
  X(libvmdk_handle_close)                               \
  X(libvmdk_handle_free)                                \
  X(libvmdk_handle_get_extent_descriptor)               \
  X(libvmdk_handle_get_media_size)                      \
  X(libvmdk_handle_get_number_of_extents)               \
  X(libvmdk_handle_get_content_identifier)              \
  X(libvmdk_handle_get_parent_content_identifier)       \
  X(libvmdk_handle_get_utf8_parent_filename)            \
  X(libvmdk_handle_get_utf8_parent_filename_size)       \
  X(libvmdk_handle_set_parent_handle)                   \
  X(libvmdk_handle_initialize)                          \
  X(libvmdk_handle_open)                                \
  X(libvmdk_handle_open_extent_data_files_file_io_pool) \
  X(libvmdk_handle_read_buffer_at_offset)
KX_SOURCE_LIBRARY(vmdk_library, KX_LIBVMDK_SONAME, KX_VMDK_FUNCTIONS)
#define KX_BFIO_FUNCTIONS(X) \
  X(libbfio_file_initialize) \
  X(libbfio_file_set_name)   \
  X(libbfio_handle_free)     \
  X(libbfio_pool_free)       \
  X(libbfio_pool_initialize) \
  X(libbfio_pool_set_handle)
KX_SOURCE_LIBRARY(bfio_library, KX_LIBBFIO_SONAME, KX_BFIO_FUNCTIONS)

constexpr char sparse_magic[4] = {'K', 'D', 'M', 'V'};
constexpr char cowd_magic[4] = {'C', 'O', 'W', 'D'};
constexpr char descriptor_start[] = "# Disk DescriptorFile";
constexpr size_t max_extent_name = 4096;
constexpr int max_extents = 4096;
constexpr size_t max_parent_depth = 16;

std::string vmdk_error(libvmdk_error_t*& e) {
  return yal_error_text(e, vmdk_library().libvmdk_error_backtrace_sprint, vmdk_library().libvmdk_error_free);
}

// One file of a chain: the disk itself, then its parents.
struct vmdk_layer {
  libvmdk_handle_t* handle = nullptr;
  libbfio_pool_t* extents = nullptr;  // the handle's extents' files, which it does not own
};
// An extent of the disk itself, in the order of its descriptor; one stored as it is (a flat
// extent) is read by kx, the others through libvmdk.
struct vmdk_extent {
  uint64_t start = 0;  // on the disk
  uint64_t size = 0;
  int fd = -1;      // of a flat extent's file
  uint64_t at = 0;  // where its data start in that file
};
// A child reads through its parent, so the chain is closed from the disk itself down.
struct vmdk_state {
  std::deque<vmdk_layer> layers;
  std::vector<vmdk_extent> extents;  // of the disk itself
  ~vmdk_state() {
    for (vmdk_extent& x : extents) {
      if (x.fd >= 0) close(x.fd);
    }
    for (vmdk_layer& l : layers) {
      if (l.handle) {
        vmdk_library().libvmdk_handle_close(l.handle, nullptr);
        vmdk_library().libvmdk_handle_free(&l.handle, nullptr);
      }
      if (l.extents) bfio_library().libbfio_pool_free(&l.extents, nullptr);
    }
  }
};

ssize_t library_read(const vmdk_state& v, uint64_t offset, void* to, size_t len) {
  libvmdk_error_t* e = nullptr;
  const ssize_t n = vmdk_library().libvmdk_handle_read_buffer_at_offset(v.layers.front().handle, to, len,
                                                                        static_cast<off64_t>(offset), &e);
  if (e) vmdk_library().libvmdk_error_free(&e);
  return n;
}

ssize_t vmdk_read(void* state, uint64_t offset, void* to, size_t len) {
  const vmdk_state& v = *static_cast<vmdk_state*>(state);
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    auto x = std::upper_bound(v.extents.begin(), v.extents.end(), at,
                              [](uint64_t a, const vmdk_extent& e) { return a < e.start; });
    if (x == v.extents.begin() || at - (x - 1)->start >= (x - 1)->size) break;  // past the disk
    --x;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, x->start + x->size - at));
    unsigned char* into = static_cast<unsigned char*>(to) + done;
    const long long got = x->fd >= 0 ? source_pread(x->fd, x->at + (at - x->start), into, n)
                                     : static_cast<long long>(library_read(v, at, into, n));
    if (got != static_cast<long long>(n)) return -1;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

bool starts_with(const unsigned char* head, size_t len, const char* magic, size_t n) {
  return len >= n && std::memcmp(head, magic, n) == 0;
}
bool vmdk_head(const unsigned char* head, size_t len) {
  return starts_with(head, len, sparse_magic, 4) || starts_with(head, len, cowd_magic, 4) ||
         starts_with(head, len, descriptor_start, sizeof descriptor_start - 1);
}

// Extent `i` as the descriptor gives it: its name (empty when it has none), its kind, its
// size in bytes and the offset given after its name.
struct extent_entry {
  std::string name;
  int type = 0;
  uint64_t size = 0, offset = 0;
};
extent_entry extent_of(libvmdk_handle_t* handle, int i) {
  libvmdk_extent_descriptor_t* d = nullptr;
  extent_entry x;
  if (vmdk_library().libvmdk_handle_get_extent_descriptor(handle, i, &d, nullptr) != 1) return x;
  off64_t offset = 0;
  size64_t bytes = 0;
  if (vmdk_library().libvmdk_extent_descriptor_get_type(d, &x.type, nullptr) != 1 ||
      vmdk_library().libvmdk_extent_descriptor_get_range(d, &offset, &bytes, nullptr) != 1 || offset < 0) {
    vmdk_library().libvmdk_extent_descriptor_free(&d, nullptr);
    return x;
  }
  x.offset = static_cast<uint64_t>(offset);
  x.size = bytes;
  std::string& name = x.name;
  size_t size = 0;
  if (vmdk_library().libvmdk_extent_descriptor_get_utf8_filename_size(d, &size, nullptr) == 1 && size > 1 &&
      size <= max_extent_name) {
    name.resize(size);
    if (vmdk_library().libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t*>(name.data()), size,
                                                                   nullptr) == 1) {
      name.resize(std::strlen(name.c_str()));
    } else {
      name.clear();
    }
  }
  vmdk_library().libvmdk_extent_descriptor_free(&d, nullptr);
  return x;
}

// The kinds of extent that hold the disk's sectors as they are, from the offset on.
bool flat_kind(int type) {
  return type == LIBVMDK_EXTENT_TYPE_FLAT || type == LIBVMDK_EXTENT_TYPE_VMFS_FLAT ||
         type == LIBVMDK_EXTENT_TYPE_VMFS_RAW || type == LIBVMDK_EXTENT_TYPE_VMFS_RDM;
}

// The parent's name as the disk names it; empty for none.
std::string parent_name(libvmdk_handle_t* handle) {
  size_t size = 0;
  std::string name;
  if (vmdk_library().libvmdk_handle_get_utf8_parent_filename_size(handle, &size, nullptr) != 1 || size <= 1 ||
      size > max_extent_name) {
    return name;
  }
  name.resize(size);
  if (vmdk_library().libvmdk_handle_get_utf8_parent_filename(handle, reinterpret_cast<uint8_t*>(name.data()), size,
                                                             nullptr) != 1) {
    return "?";
  }
  name.resize(std::strlen(name.c_str()));
  return name.empty() ? "?" : name;
}

// Opens the file `path` (looked at through `fd`, whose first bytes are `head`) into the
// chain, and its parents after it; false with a reason when it cannot be read.
bool open_layer(vmdk_state& v, int fd, const std::string& path, const unsigned char* head, size_t head_len,
                std::string& reason) {
  const size_t me = v.layers.size();
  v.layers.emplace_back();
  vmdk_layer& layer = v.layers.back();  // a deque's elements stay where they are as it grows
  libvmdk_error_t* e = nullptr;
  auto refuse = [&](const std::string& why) {
    reason = why;
    return false;
  };
  if (vmdk_library().libvmdk_handle_initialize(&layer.handle, &e) != 1) return refuse(vmdk_error(e));
  if (vmdk_library().libvmdk_handle_open(layer.handle, source_open_name(fd, path).c_str(), LIBVMDK_OPEN_READ, &e) !=
      1) {
    vmdk_library().libvmdk_handle_free(&layer.handle, nullptr);
    return refuse("corrupt descriptor or header: " + vmdk_error(e));
  }
  int extents = 0;
  if (vmdk_library().libvmdk_handle_get_number_of_extents(layer.handle, &extents, &e) != 1) {
    return refuse(vmdk_error(e));
  }
  if (extents <= 0 || extents > max_extents) return refuse("corrupt descriptor: no extents, or too many");
  const bool self_described = !starts_with(head, head_len, descriptor_start, sizeof descriptor_start - 1);
  if (self_described && extents != 1) return refuse("corrupt descriptor: a sparse file of more than one extent");
  if (bfio_library().libbfio_pool_initialize(&layer.extents, extents, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                                             nullptr) != 1) {
    return refuse("out of memory");
  }
  std::vector<extent_entry> entries;
  std::vector<std::string> files;
  for (int i = 0; i < extents; ++i) {
    entries.push_back(extent_of(layer.handle, i));
    const std::string& name = entries.back().name;
    files.emplace_back();
    if (name.empty()) continue;  // a zero extent, which no file holds
    // Extents lie beside the descriptor as the user named it.
    const std::string extent = self_described ? source_open_name(fd, path) : source_beside(path, name);
    files.back() = extent;
    struct stat st {};
    if (stat(extent.c_str(), &st) != 0) return refuse("extent '" + extent + "' is missing");
    if (!S_ISREG(st.st_mode)) return refuse("extent '" + extent + "' is not a regular file");
    libbfio_handle_t* h = nullptr;
    if (bfio_library().libbfio_file_initialize(&h, nullptr) != 1) return refuse("out of memory");
    if (bfio_library().libbfio_file_set_name(h, extent.c_str(), extent.size(), nullptr) != 1 ||
        bfio_library().libbfio_pool_set_handle(layer.extents, i, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
      bfio_library().libbfio_handle_free(&h, nullptr);
      return refuse("extent '" + extent + "' cannot be opened");
    }
  }
  if (vmdk_library().libvmdk_handle_open_extent_data_files_file_io_pool(layer.handle, layer.extents, &e) != 1) {
    return refuse("corrupt extent: " + vmdk_error(e));
  }
  uint64_t start = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const extent_entry& x = entries[i];
    vmdk_extent read;
    read.start = start;
    read.size = x.size;
    start += x.size;
    if (flat_kind(x.type) && !files[i].empty()) {
      if (me > 0) {
        if (x.offset != 0) return refuse("extent '" + files[i] + "': a flat extent at an offset is not supported in a parent");
        continue;
      }
      read.fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      struct stat st {};
      if (read.fd < 0 || fstat(read.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (read.fd >= 0) close(read.fd);
        return refuse("extent '" + files[i] + "' cannot be opened");
      }
      v.extents.push_back(read);
      const uint64_t file_size = static_cast<uint64_t>(st.st_size);
      if (x.offset > file_size / SECTOR_SIZE || x.size > file_size - x.offset * SECTOR_SIZE) {
        return refuse("corrupt extent: extent '" + files[i] + "' ends past the end of its file");
      }
      v.extents.back().at = x.offset * SECTOR_SIZE;
    } else if (me == 0) {
      v.extents.push_back(read);
    }
  }
  const std::string parent = parent_name(layer.handle);
  if (parent.empty()) return true;
  if (parent == "?") return refuse("corrupt descriptor: the parent's name cannot be read");
  if (v.layers.size() > max_parent_depth) {
    return refuse("parents nest deeper than " + std::to_string(max_parent_depth) + " (a loop?)");
  }
  const std::string parent_path = source_beside(path, parent);
  // Non-blocking, so that a FIFO of that name cannot hang the opening.
  const int pfd = open(parent_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (pfd < 0) return refuse("parent '" + parent_path + "' is missing");
  struct stat pst {};
  unsigned char phead[SECTOR_SIZE] = {};
  long long got = 0;
  bool ok = false;
  if (fstat(pfd, &pst) != 0 || !S_ISREG(pst.st_mode)) {
    reason = "parent '" + parent_path + "' is not a regular file";
  } else if ((got = source_pread(pfd, 0, phead, sizeof phead)) < 0 || !vmdk_head(phead, static_cast<size_t>(got))) {
    reason = "parent '" + parent_path + "' is not a VMDK image";
  } else if (!open_layer(v, pfd, parent_path, phead, static_cast<size_t>(got), reason)) {
    if (reason.compare(0, 8, "parent '") != 0) reason = "parent '" + parent_path + "': " + reason;
  } else {
    // The disk was written over this parent's content: one changed since reads other data.
    libvmdk_handle_t* const above = v.layers[me + 1].handle;
    uint32_t expected = 0, found = 0;
    if (vmdk_library().libvmdk_handle_get_parent_content_identifier(layer.handle, &expected, nullptr) == 1 &&
        vmdk_library().libvmdk_handle_get_content_identifier(above, &found, nullptr) == 1 && expected != found) {
      reason = "parent '" + parent_path + "' has changed since the disk was made on it";
    } else if (vmdk_library().libvmdk_handle_set_parent_handle(layer.handle, above, &e) != 1) {
      reason = "parent '" + parent_path + "': " + vmdk_error(e);
    } else {
      ok = true;
    }
  }
  close(pfd);
  return ok;
}

}  // namespace

source_status open_vmdk_source(const source_file& file, image_source& out, std::string& reason) {
  if (!vmdk_head(file.head, file.head_len)) return source_status::raw;
  if (source_refuse_member(file, "VMDK", reason)) return source_status::refused;
  for (const std::string* error : {&vmdk_library().error, &bfio_library().error}) {
    if (!error->empty()) {
      reason = "VMDK: " + *error;
      return source_status::refused;
    }
  }
  auto refuse = [&](const std::string& why) {
    reason = "VMDK: " + why;
    return source_status::refused;
  };
  auto v = std::make_shared<vmdk_state>();
  std::string why;
  if (!open_layer(*v, file.fd, file.path, file.head, file.head_len, why)) return refuse(why);
  libvmdk_error_t* e = nullptr;
  size64_t size = 0;
  if (vmdk_library().libvmdk_handle_get_media_size(v->layers.front().handle, &size, &e) != 1)
    return refuse(vmdk_error(e));
  out.format = "VMDK";
  out.size = size;
  out.state = v;
  out.read = vmdk_read;
  return source_status::opened;
}
