// VHD (Virtual PC, Hyper-V) and VHDX, fixed and dynamic, read with libvhdi. A dynamic VHD and
// a VHDX say what they are at their start; a fixed VHD only in the footer at its end, whose
// checksum must hold too. The disk is as large as the container says (qemu-img rounds a VHD
// up to its cylinder/head/sector geometry; the bytes past the original end read as zeros).
#include <libvhdi.h>

#include <cstring>
#include <memory>

#include "platform/image_sources.h"
#include "platform/source_files.h"
#include "platform/source_yal.h"

namespace {

constexpr char vhd_cookie[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr char vhdx_signature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
constexpr size_t vhd_footer_bytes = 512;
constexpr size_t vhd_checksum_at = 64;
constexpr size_t vhd_type_at = 60;
constexpr uint32_t vhd_type_differencing = 4;

std::string vhdi_error(libvhdi_error_t*& e) { return yal_error_text(e, libvhdi_error_backtrace_sprint, libvhdi_error_free); }

struct vhdi_state {
  libvhdi_file_t* file = nullptr;
  ~vhdi_state() {
    if (file) {
      libvhdi_file_close(file, nullptr);
      libvhdi_file_free(&file, nullptr);
    }
  }
};

ssize_t vhdi_read(void* state, uint64_t offset, void* to, size_t len) {
  libvhdi_error_t* e = nullptr;
  const ssize_t n =
      libvhdi_file_read_buffer_at_offset(static_cast<vhdi_state*>(state)->file, to, len, static_cast<off64_t>(offset), &e);
  if (e) libvhdi_error_free(&e);
  return n;
}

// A VHD footer: the cookie and a checksum (the complement of the sum of its other bytes).
bool vhd_footer(const unsigned char* f) {
  if (std::memcmp(f, vhd_cookie, sizeof vhd_cookie) != 0) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < vhd_footer_bytes; ++i) {
    if (i < vhd_checksum_at || i >= vhd_checksum_at + 4) sum += f[i];
  }
  return ~sum == source_be32(f + vhd_checksum_at);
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
  auto v = std::make_shared<vhdi_state>();
  libvhdi_error_t* e = nullptr;
  if (libvhdi_file_initialize(&v->file, &e) != 1) return refuse(vhdi_error(e));
  if (libvhdi_file_open(v->file, source_open_name(file.fd, file.path).c_str(), LIBVHDI_OPEN_READ, &e) != 1) {
    libvhdi_file_free(&v->file, nullptr);
    return refuse("corrupt header or table: " + vhdi_error(e));
  }
  uint32_t type = 0;
  if (libvhdi_file_get_disk_type(v->file, &type, &e) != 1) return refuse(vhdi_error(e));
  if (type == vhd_type_differencing || (vhd && source_be32(footer + vhd_type_at) == vhd_type_differencing)) {
    size_t name_size = 0;
    std::string parent;
    if (libvhdi_file_get_utf8_parent_filename_size(v->file, &name_size, nullptr) == 1 && name_size > 1 &&
        name_size < 65536) {
      parent.resize(name_size);
      if (libvhdi_file_get_utf8_parent_filename(v->file, reinterpret_cast<uint8_t*>(parent.data()), name_size,
                                                nullptr) == 1) {
        parent.resize(std::strlen(parent.c_str()));
      } else {
        parent.clear();
      }
    }
    return refuse("differencing images are not supported" + (parent.empty() ? "" : " (parent '" + parent + "')"));
  }
  size64_t size = 0;
  if (libvhdi_file_get_media_size(v->file, &size, &e) != 1) return refuse(vhdi_error(e));
  out.format = format;
  out.size = size;
  out.state = v;
  out.read = vhdi_read;
  return source_status::opened;
}
