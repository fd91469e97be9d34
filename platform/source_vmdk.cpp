// VMware VMDK, read with libvmdk: a monolithic sparse or stream-optimized file (a sparse
// extent holding its own descriptor), or a descriptor file naming flat or sparse extents
// beside it. kx opens the extents itself and hands them to libvmdk: the file that holds its
// own descriptor is read as itself whatever its name now (its descriptor keeps the name it
// was made with), and a missing extent is named. A differencing disk (one with a parent) is
// refused.
#include <libvmdk.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/image_sources.h"
#include "platform/source_files.h"
#include "platform/source_library.h"
#include "platform/source_yal.h"

namespace {

// The calls below reach libvmdk as members of vmdk_library(), so a call to another of its
// functions needs that name added here.
#define KX_VMDK_FUNCTIONS(X)                            \
  X(libvmdk_error_backtrace_sprint)                     \
  X(libvmdk_error_free)                                 \
  X(libvmdk_extent_descriptor_free)                     \
  X(libvmdk_extent_descriptor_get_utf8_filename)        \
  X(libvmdk_extent_descriptor_get_utf8_filename_size)   \
  X(libvmdk_handle_close)                               \
  X(libvmdk_handle_free)                                \
  X(libvmdk_handle_get_extent_descriptor)               \
  X(libvmdk_handle_get_media_size)                      \
  X(libvmdk_handle_get_number_of_extents)               \
  X(libvmdk_handle_get_utf8_parent_filename_size)       \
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
// The array also holds a terminating null that no file has at that place, so comparisons take
// sizeof less one: 21 bytes of the 22.
constexpr char descriptor_start[] = "# Disk DescriptorFile";
constexpr size_t max_extent_name = 4096;
// Bounds both the size of the file pool and the loop that checks and opens extents, since the
// count comes from the image itself.
constexpr int max_extents = 4096;

std::string vmdk_error(libvmdk_error_t*& e) {
  return yal_error_text(e, vmdk_library().libvmdk_error_backtrace_sprint, vmdk_library().libvmdk_error_free);
}

// Owns what one open image needs. It is held by a shared_ptr from before the first libvmdk call,
// so every early return in open_vmdk_source releases whatever had been made by then; both pointers
// may still be null.
struct vmdk_state {
  libvmdk_handle_t* handle = nullptr;
  libbfio_pool_t* extents = nullptr;  // the handle's extents' files, which it does not own
  ~vmdk_state() {
    if (handle) {
      vmdk_library().libvmdk_handle_close(handle, nullptr);
      vmdk_library().libvmdk_handle_free(&handle, nullptr);
    }
    // Freed after the handle, which reads through these files until it is closed.
    if (extents) bfio_library().libbfio_pool_free(&extents, nullptr);
  }
};

// The read callback of an opened image: `state` is the vmdk_state stored in out.state. The result
// is libvmdk's own, a byte count or -1 on failure; the error's text is dropped, but the object
// still has to be freed or each failed read would leak one.
ssize_t vmdk_read(void* state, uint64_t offset, void* to, size_t len) {
  libvmdk_error_t* e = nullptr;
  const ssize_t n = vmdk_library().libvmdk_handle_read_buffer_at_offset(static_cast<vmdk_state*>(state)->handle, to,
                                                                        len, static_cast<off64_t>(offset), &e);
  if (e) vmdk_library().libvmdk_error_free(&e);
  return n;
}

// The length is checked first, so a file shorter than the magic is no match and bytes that were
// never read are not compared.
bool starts_with(const source_file& f, const char* magic, size_t n) {
  return f.head_len >= n && std::memcmp(f.head, magic, n) == 0;
}

// The name of extent `i` as the descriptor gives it; empty when it has none.
std::string extent_name(libvmdk_handle_t* handle, int i) {
  libvmdk_extent_descriptor_t* d = nullptr;
  std::string name;
  if (vmdk_library().libvmdk_handle_get_extent_descriptor(handle, i, &d, nullptr) != 1) return name;
  size_t size = 0;
  // libvmdk's size counts the terminating null, so 1 means an empty name. For "disk-s001.vmdk" it
  // is 15: the string is grown to 15 for libvmdk to fill, then cut back to its 14 characters, or
  // the null would stay inside the std::string and upset later joins and messages.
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
  // Reached whether or not a name was read, as the descriptor belongs to the caller once libvmdk
  // has handed it out.
  vmdk_library().libvmdk_extent_descriptor_free(&d, nullptr);
  return name;
}

}  // namespace

// The signature test comes before all else, so a file of another format is passed on as raw even
// when the libraries failed to load. Past it the file is claimed: each failure is a refusal with a
// reason, and no other opener is tried.
source_status open_vmdk_source(const source_file& file, image_source& out, std::string& reason) {
  if (!starts_with(file, sparse_magic, 4) && !starts_with(file, cowd_magic, 4) &&
      !starts_with(file, descriptor_start, sizeof descriptor_start - 1)) {
    return source_status::raw;
  }
  if (source_refuse_member(file, "VMDK", reason)) return source_status::refused;
  // Both libraries are checked before any call is made through either.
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
  libvmdk_error_t* e = nullptr;
  if (vmdk_library().libvmdk_handle_initialize(&v->handle, &e) != 1) return refuse(vmdk_error(e));
  if (vmdk_library().libvmdk_handle_open(v->handle, source_open_name(file.fd, file.path).c_str(), LIBVMDK_OPEN_READ,
                                         &e) != 1) {
    // No error pointer is passed here, so `e` still holds why the open failed. The free also sets
    // the handle to null, which keeps the destructor from closing and freeing it again.
    vmdk_library().libvmdk_handle_free(&v->handle, nullptr);
    return refuse("corrupt descriptor or header: " + vmdk_error(e));
  }
  size_t parent_size = 0;
  // This size counts the null too, so only a value above 1 is a parent's name.
  if (vmdk_library().libvmdk_handle_get_utf8_parent_filename_size(v->handle, &parent_size, nullptr) == 1 &&
      parent_size > 1) {
    return refuse("differencing images are not supported");
  }
  int extents = 0;
  if (vmdk_library().libvmdk_handle_get_number_of_extents(v->handle, &extents, &e) != 1) return refuse(vmdk_error(e));
  if (extents <= 0 || extents > max_extents) return refuse("corrupt descriptor: no extents, or too many");
  // One of the three signatures matched above, so a file that does not start with the descriptor's
  // text starts with a sparse magic and is its own extent.
  const bool self_described = !starts_with(file, descriptor_start, sizeof descriptor_start - 1);
  // The loop below opens the file itself for each named extent, so a second one would be given the
  // same data as the first.
  if (self_described && extents != 1) return refuse("corrupt descriptor: a sparse file of more than one extent");
  // One slot for each extent, with slot `i` matching extent `i` of the descriptor. No limit on
  // open handles means that the pool need not close one file to open another.
  if (bfio_library().libbfio_pool_initialize(&v->extents, extents, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                                             nullptr) != 1) {
    return refuse("out of memory");
  }
  for (int i = 0; i < extents; ++i) {
    const std::string name = extent_name(v->handle, i);
    if (name.empty()) continue;  // a zero extent, which no file holds
    // Extents lie beside the descriptor as the user named it.
    const std::string path = self_described ? source_open_name(file.fd, file.path) : source_beside(file.path, name);
    // Checked before libbfio sees the path, so that the reason can name the extent. stat follows
    // symbolic links: a link to a regular file passes, while a directory, device or pipe does not.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return refuse("extent '" + path + "' is missing");
    if (!S_ISREG(st.st_mode)) return refuse("extent '" + path + "' is not a regular file");
    libbfio_handle_t* h = nullptr;
    if (bfio_library().libbfio_file_initialize(&h, nullptr) != 1) return refuse("out of memory");
    // Until the pool has accepted `h` it is this function's to free; from then on the pool frees
    // it along with its other handles.
    if (bfio_library().libbfio_file_set_name(h, path.c_str(), path.size(), nullptr) != 1 ||
        bfio_library().libbfio_pool_set_handle(v->extents, i, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
      bfio_library().libbfio_handle_free(&h, nullptr);
      return refuse("extent '" + path + "' cannot be opened");
    }
  }
  // Needs the pool filled first. The handle keeps using it for reads, which is why vmdk_state
  // holds the two together.
  if (vmdk_library().libvmdk_handle_open_extent_data_files_file_io_pool(v->handle, v->extents, &e) != 1) {
    return refuse("corrupt extent: " + vmdk_error(e));
  }
  size64_t size = 0;
  if (vmdk_library().libvmdk_handle_get_media_size(v->handle, &size, &e) != 1) return refuse(vmdk_error(e));
  // `out` is written only here, after the last step that can fail, so a refusal leaves it as it
  // was. Sharing `v` through out.state keeps the handle and the pool alive for later reads.
  out.format = "VMDK";
  out.size = size;
  out.state = v;
  out.read = vmdk_read;
  return source_status::opened;
}
