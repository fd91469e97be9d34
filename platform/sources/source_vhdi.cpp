// VHD (Virtual PC, Hyper-V) and VHDX, fixed and dynamic, opened with libvhdi. A dynamic VHD and
// a VHDX say what they are at their start; a fixed VHD only in the footer at its end, whose
// checksum must hold too. The disk is as large as the container says (qemu-img rounds a VHD
// up to its cylinder/head/sector geometry; the bytes past the original end read as zeros).
//
// libvhdi reads a dynamic VHD at about 50 MB/s, sector by sector through each block's
// bitmap: once libvhdi has accepted the file, kx reads a dynamic VHD's blocks itself through
// its block table, a run of sectors per read, with the sectors that the bitmap marks as never
// written read as zeros.
#include <fcntl.h>
#include <libvhdi.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/disk/bios_disk.h"
#include "platform/sources/image_sources.h"
#include "platform/sources/source_files.h"
#include "platform/sources/source_library.h"
#include "platform/sources/source_yal.h"

namespace {

#define KX_VHDI_FUNCTIONS(X)                    \
  X(libvhdi_error_backtrace_sprint)             \
  X(libvhdi_error_free)                         \
  X(libvhdi_file_close)                         \
  X(libvhdi_file_free)                          \
  X(libvhdi_file_get_disk_type)                 \
  X(libvhdi_file_get_media_size)                \
  X(libvhdi_file_get_utf8_parent_filename)      \
  X(libvhdi_file_get_utf8_parent_filename_size) \
  X(libvhdi_file_initialize)                    \
  X(libvhdi_file_open)                          \
  X(libvhdi_file_read_buffer_at_offset)
KX_SOURCE_LIBRARY(vhdi_library, KX_LIBVHDI_SONAME, KX_VHDI_FUNCTIONS)

constexpr char vhd_cookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr char vhdx_signature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
constexpr size_t vhd_footer_bytes = 512;
// The footer's fields that kx reads, big-endian.
struct vhd_footer_layout {
  static constexpr field<uint64_t> data_offset{16};  // of the dynamic header
  static constexpr field<uint32_t> disk_type{60}, checksum{64};
};
constexpr size_t vhd_checksum_at = vhd_footer_layout::checksum.offset;
constexpr uint32_t vhd_type_differencing = 4;

std::string vhdi_error(libvhdi_error_t*& e) {
  return yal_error_text(e, vhdi_library().libvhdi_error_backtrace_sprint, vhdi_library().libvhdi_error_free);
}

constexpr char dynamic_cookie[8] = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
constexpr size_t dynamic_header_bytes = 1024;
struct vhd_dynamic_layout {
  static constexpr field<uint64_t> table_offset{16};
  static constexpr field<uint32_t> max_table_entries{28}, block_size{32};
};
constexpr uint32_t vhd_type_dynamic = 3;
constexpr uint32_t unallocated = 0xffffffff;
constexpr uint32_t max_block_bytes = uint32_t{1} << 28;
// A block's bitmap (a bit a sector, padded to whole sectors) comes before its data. libvhdi
// and QEMU count it in whole bytes, none for a block of fewer than 8 sectors, where the
// format still keeps a sector for it: such a VHD would read otherwise in each, and is refused.
constexpr uint32_t min_block_bytes = SECTOR_SIZE * 8;
constexpr unsigned char bitmap_first_bit = 0x80;  // a bitmap byte's high bit is its first sector

struct vhdi_state {
  libvhdi_file_t* file = nullptr;
  // A dynamic VHD read by kx: its descriptor, block table and the bitmap of the last block read.
  int fd = -1;
  uint64_t size = 0;
  uint64_t block = 0;        // bytes of a block
  uint64_t bitmap_bytes = 0;  // before each block's data
  std::vector<uint32_t> table;
  uint64_t bitmap_of = UINT64_MAX;  // the block whose bitmap is held
  std::vector<unsigned char> bitmap;
  ~vhdi_state() {
    if (file) {
      vhdi_library().libvhdi_file_close(file, nullptr);
      vhdi_library().libvhdi_file_free(&file, nullptr);
    }
    if (fd >= 0) close(fd);
  }
};

ssize_t dynamic_read(vhdi_state& v, uint64_t offset, void* to, size_t len) {
  if (offset >= v.size) return 0;
  if (len > v.size - offset) len = static_cast<size_t>(v.size - offset);
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t index = at / v.block, within = at % v.block;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, v.block - within));
    unsigned char* into = static_cast<unsigned char*>(to) + done;
    const uint32_t entry = index < v.table.size() ? v.table[static_cast<size_t>(index)] : unallocated;
    if (entry == unallocated) {
      std::memset(into, 0, n);
    } else {
      const uint64_t start = uint64_t{entry} * SECTOR_SIZE;
      if (v.bitmap_of != index) {
        if (source_pread(v.fd, start, v.bitmap.data(), v.bitmap.size()) != static_cast<long long>(v.bitmap.size())) {
          return -1;
        }
        v.bitmap_of = index;
      }
      if (source_pread(v.fd, start + v.bitmap_bytes + within, into, n) != static_cast<long long>(n)) return -1;
      // Requests are whole sectors; a part of one is zeroed with the rest of its sector.
      for (uint64_t sector = within / SECTOR_SIZE; sector * SECTOR_SIZE < within + n; ++sector) {
        if (v.bitmap[static_cast<size_t>(sector / 8)] & (bitmap_first_bit >> (sector % 8))) continue;
        const uint64_t from = std::max(sector * SECTOR_SIZE, within);
        const uint64_t end = std::min((sector + 1) * SECTOR_SIZE, within + n);
        std::memset(into + (from - within), 0, static_cast<size_t>(end - from));
      }
    }
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// Takes a dynamic VHD's block table, after libvhdi has accepted the file; false when it
// holds what kx does not read itself (it is then read through libvhdi), with `refusal` set
// when neither may read it.
bool read_dynamic_table(vhdi_state& v, const source_file& file, const unsigned char* footer, uint64_t size,
                        std::string& refusal) {
  const uint64_t header_at = read_be_field(footer, vhd_footer_layout::data_offset);
  unsigned char h[dynamic_header_bytes];
  if (header_at > file.size || source_pread(file.fd, header_at, h, sizeof h) != static_cast<long long>(sizeof h) ||
      std::memcmp(h, dynamic_cookie, sizeof dynamic_cookie) != 0) {
    return false;
  }
  const uint64_t table_at = read_be_field(h, vhd_dynamic_layout::table_offset);
  const uint64_t entries = read_be_field(h, vhd_dynamic_layout::max_table_entries);
  const uint64_t block = read_be_field(h, vhd_dynamic_layout::block_size);
  if (block < min_block_bytes) {
    refusal = "a block size of " + std::to_string(block) + " bytes is not supported";
    return false;
  }
  if (block > max_block_bytes || (block & (block - 1)) != 0) return false;
  if (table_at > file.size || entries > (file.size - table_at) / 4 || entries * block < size) return false;
  std::vector<unsigned char> raw(static_cast<size_t>(entries) * 4);
  if (source_pread(file.fd, table_at, raw.data(), raw.size()) != static_cast<long long>(raw.size())) return false;
  v.table.resize(static_cast<size_t>(entries));
  for (size_t i = 0; i < v.table.size(); ++i) v.table[i] = get_be32(raw.data() + 4 * i);
  v.block = block;
  const uint64_t bitmap = block / SECTOR_SIZE / 8;
  v.bitmap_bytes = (bitmap + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
  v.bitmap.resize(static_cast<size_t>(bitmap));
  v.size = size;
  v.fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  return v.fd >= 0;
}

ssize_t vhdi_read(void* state, uint64_t offset, void* to, size_t len) {
  auto* v = static_cast<vhdi_state*>(state);
  if (v->fd >= 0) return dynamic_read(*v, offset, to, len);
  libvhdi_error_t* e = nullptr;
  const ssize_t n = vhdi_library().libvhdi_file_read_buffer_at_offset(static_cast<vhdi_state*>(state)->file, to, len,
                                                                      static_cast<off64_t>(offset), &e);
  if (e) vhdi_library().libvhdi_error_free(&e);
  return n;
}

// A VHD footer: the cookie and a checksum (the complement of the sum of its other bytes).
bool vhd_footer(const unsigned char* f) {
  if (std::memcmp(f, vhd_cookie, sizeof vhd_cookie) != 0) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < vhd_footer_bytes; ++i) {
    if (i < vhd_checksum_at || i >= vhd_footer_layout::checksum.end()) sum += f[i];
  }
  return ~sum == read_be_field(f, vhd_footer_layout::checksum);
}

}  // namespace

source_status open_vhdi_source(const source_file& file, image_source& out, std::string& reason) {
  const bool vhdx = file.head_len >= 8 && std::memcmp(file.head, vhdx_signature, 8) == 0;
  bool vhd = file.head_len >= vhd_footer_bytes && vhd_footer(file.head);
  unsigned char footer[vhd_footer_bytes];
  if (!vhdx && file.size >= vhd_footer_bytes &&
      source_pread(file.fd, file.size - vhd_footer_bytes, footer, sizeof footer) == vhd_footer_bytes &&
      vhd_footer(footer)) {
    vhd = true;
  } else if (vhd) {
    std::memcpy(footer, file.head, sizeof footer);
  }
  if (!vhd && !vhdx) return source_status::raw;
  const char* format = vhdx ? "VHDX" : "VHD";
  if (source_refuse_member(file, format, reason)) return source_status::refused;
  auto refuse = [&](const std::string& why) {
    reason = std::string(format) + ": " + why;
    return source_status::refused;
  };
  if (!vhdi_library().error.empty()) return refuse(vhdi_library().error);
  auto v = std::make_shared<vhdi_state>();
  libvhdi_error_t* e = nullptr;
  if (vhdi_library().libvhdi_file_initialize(&v->file, &e) != 1) return refuse(vhdi_error(e));
  if (vhdi_library().libvhdi_file_open(v->file, source_open_name(file.fd, file.path).c_str(), LIBVHDI_OPEN_READ, &e) !=
      1) {
    vhdi_library().libvhdi_file_free(&v->file, nullptr);
    return refuse("corrupt header or table: " + vhdi_error(e));
  }
  uint32_t type = 0;
  if (vhdi_library().libvhdi_file_get_disk_type(v->file, &type, &e) != 1) return refuse(vhdi_error(e));
  const uint32_t footer_type = vhd ? read_be_field(footer, vhd_footer_layout::disk_type) : 0;
  if (type == vhd_type_differencing || footer_type == vhd_type_differencing) {
    size_t name_size = 0;
    std::string parent;
    if (vhdi_library().libvhdi_file_get_utf8_parent_filename_size(v->file, &name_size, nullptr) == 1 && name_size > 1 &&
        name_size < 65536) {
      parent.resize(name_size);
      if (vhdi_library().libvhdi_file_get_utf8_parent_filename(v->file, reinterpret_cast<uint8_t*>(parent.data()),
                                                               name_size, nullptr) == 1) {
        parent.resize(std::strlen(parent.c_str()));
      } else {
        parent.clear();
      }
    }
    return refuse("differencing images are not supported" + (parent.empty() ? "" : " (parent '" + parent + "')"));
  }
  size64_t size = 0;
  if (vhdi_library().libvhdi_file_get_media_size(v->file, &size, &e) != 1) return refuse(vhdi_error(e));
  std::string refusal;
  if (vhd && footer_type == vhd_type_dynamic &&
      !read_dynamic_table(*v, file, footer, size, refusal) && !refusal.empty()) {
    return refuse(refusal);
  }
  out.format = format;
  out.size = size;
  out.state = v;
  out.read = vhdi_read;
  return source_status::opened;
}
