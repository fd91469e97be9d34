// A raw image compressed with gzip, xz, bzip2 or zstd, or held in a zip, 7z or tar archive
// (a tar plain or compressed), through libarchive, loaded only when a drive's file is of one of its formats
// (platform/sources/source_library.h). The image is unpacked once, at opening, into an
// unlinked file of its own (platform/sources/image_source.h), which the disk service then reads as
// it reads a raw image. What it unpacks to is bounded, so that a decompression bomb is
// refused before it fills the disk, and what its decoder would take in memory is read from
// its headers first (platform/sources/decoder_memory.h), so that a declared gigabyte is refused too.
// What was unpacked is kept for the next run (platform/sources/unpack_cache.h).
#include <locale.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sources/decoder_memory.h"
#include "platform/sources/image_sources.h"
#include "platform/sources/source_files.h"
#include "platform/sources/source_library.h"
#include "platform/sources/unpack_cache.h"

namespace {

enum class layout { stream, tar, zip, sevenzip };

struct packing {
  std::string format;  // in messages
  layout inside;       // what the reader makes of the bytes once unpacked
};

bool starts(const source_file& f, const char* magic, size_t n) {
  return f.head_len >= n && std::memcmp(f.head, magic, n) == 0;
}

constexpr size_t tar_block = 512;
// The fields of a tar header that tell one: the ustar magic, and the checksum in octal.
struct tar_layout {
  static constexpr size_t chksum = 148, chksum_bytes = 8, magic = 257;
};

// A tar header by its own marks: the ustar magic, or the checksum of an older tar. A block of
// zeros is no header: a disk that begins with one is not an empty tar.
bool tar_header(const unsigned char* h, size_t len) {
  if (len < tar_block) return false;
  if (std::memcmp(h + tar_layout::magic, "ustar", 5) == 0) return true;
  if (h[0] == 0) return false;
  const unsigned char* field = h + tar_layout::chksum;
  size_t i = 0;
  constexpr size_t width = tar_layout::chksum_bytes;
  while (i < width && field[i] == ' ') ++i;
  unsigned long recorded = 0;
  size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) recorded = recorded * 8 + (field[i] - '0');
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != 0) return false;
  }
  if (digits == 0) return false;
  unsigned long sum = 0;
  long signed_sum = 0;
  for (size_t k = 0; k < tar_block; ++k) {
    const unsigned char c = k >= tar_layout::chksum && k < tar_layout::chksum + width ? ' ' : h[k];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return recorded == sum || static_cast<long>(recorded) == signed_sum;
}

bool recognise(const source_file& f, packing& p) {
  if (starts(f, "\x1f\x8b", 2)) {
    p = {"gzip", layout::stream};
  } else if (starts(f, "\xfd" "7zXZ\0", 6)) {
    p = {"xz", layout::stream};
  } else if (starts(f, "BZh", 3) && f.head_len >= 4 && f.head[3] >= '1' && f.head[3] <= '9') {
    p = {"bzip2", layout::stream};
  } else if (starts(f, "\x28\xb5\x2f\xfd", 4)) {
    p = {"zstd", layout::stream};
  } else if (starts(f, "PK\x03\x04", 4) || starts(f, "PK\x05\x06", 4)) {
    p = {"zip", layout::zip};
  } else if (starts(f, "7z\xbc\xaf\x27\x1c", 6)) {
    p = {"7z", layout::sevenzip};
  } else if (tar_header(f.head, f.head_len)) {
    p = {"tar", layout::tar};
  } else {
    return false;
  }
  return true;
}

// The name a compressed tar goes by: "tar.gz", "tar.xz"...
const char* extension(const std::string& format) {
  if (format == "gzip") return "gz";
  if (format == "bzip2") return "bz2";
  if (format == "zstd") return "zst";
  return format.c_str();
}

// "a" or "an" before a format's name, by its sound: "an xz file".
std::string article(const std::string& format) {
  return !format.empty() && std::strchr("aeiouxAEIOUX", format[0]) ? "an" : "a";
}

// libarchive's functions, looked up once.
#define KX_ARCHIVE_FUNCTIONS(X)                                                                        \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_xz) \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_zstd) \
  X(archive_read_support_format_zip) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_raw) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_filter_lzma) \
  X(archive_read_open_fd) \
  X(archive_read_open_memory) \
  X(archive_read_next_header) \
  X(archive_format) \
  X(archive_entry_filetype) \
  X(archive_entry_pathname) \
  X(archive_entry_is_encrypted) \
  X(archive_entry_size_is_set) \
  X(archive_entry_size) \
  X(archive_read_data_block) \
  X(archive_error_string)

KX_SOURCE_LIBRARY(library, KX_LIBARCHIVE_SONAME, KX_ARCHIVE_FUNCTIONS)

using reader = std::unique_ptr<archive, int (*)(archive*)>;

std::string member_name(archive_entry* entry) {
  const char* name = library().archive_entry_pathname(entry);
  return name ? name : "";
}

// The tools run in the C locale, in whose characters libarchive cannot give a name that a 7z
// keeps in UTF-16 beyond ASCII: while an archive is read, this thread's characters are UTF-8,
// as a name typed after the "#" is. Names kept as bytes (zip, tar) come through as they are.
struct utf8_names {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  locale_t before = utf8 ? uselocale(utf8) : locale_t{};
  utf8_names() = default;
  utf8_names(const utf8_names&) = delete;
  utf8_names& operator=(const utf8_names&) = delete;
  ~utf8_names() {
    if (!utf8) return;
    uselocale(before);
    freelocale(utf8);
  }
};

std::string error_of(archive* a) {
  const char* e = library().archive_error_string(a);
  std::string s = e && *e ? e : "unreadable";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A reader of the file from its start (the descriptor stays the caller's) that reads only
// what `p` says is inside: a tar bid for by libarchive's own guess would take a compressed
// disk that begins with a block of zeros for an empty tar. Null, and a reason, when it
// cannot be had.
reader open_reader(int fd, const packing& p, std::string& reason) {
  const std::string& format = p.format;
  reader a(library().archive_read_new(), library().archive_read_free);
  if (!a) {
    reason = format + ": no memory";
    return a;
  }
  library().archive_read_support_filter_gzip(a.get());
  library().archive_read_support_filter_xz(a.get());
  library().archive_read_support_filter_bzip2(a.get());
  library().archive_read_support_filter_zstd(a.get());
  switch (p.inside) {
    case layout::stream:
      library().archive_read_support_format_raw(a.get());
      break;
    case layout::tar:
      library().archive_read_support_format_tar(a.get());
      break;
    case layout::zip:
      library().archive_read_support_format_zip(a.get());
      break;
    case layout::sevenzip:
      library().archive_read_support_format_7zip(a.get());
      break;
  }
  if (lseek(fd, 0, SEEK_SET) != 0 || library().archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    reason = format + ": damaged: " + error_of(a.get());
    a.reset();
  }
  return a;
}

// Whether a compressed stream holds a tar: its first block unpacked is a tar header.
bool holds_tar(int fd, const packing& p, bool& tar, std::string& reason) {
  reader a = open_reader(fd, p, reason);
  if (!a) return false;
  archive_entry* entry = nullptr;
  const int r = library().archive_read_next_header(a.get(), &entry);
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    reason = p.format + ": damaged: " + error_of(a.get());
    return false;
  }
  unsigned char head[tar_block];
  size_t got = 0;
  while (got < sizeof head) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t at = 0;
    const int d = library().archive_read_data_block(a.get(), &block, &len, &at);
    if (d == ARCHIVE_EOF) break;
    if (d != ARCHIVE_OK) {
      reason = p.format + ": damaged: " + error_of(a.get());
      return false;
    }
    if (at < 0 || static_cast<uint64_t>(at) != got) break;
    const size_t n = std::min(len, sizeof head - got);
    std::memcpy(head + got, block, n);
    got += n;
  }
  tar = tar_header(head, got);
  return true;
}

// An LZMA stream of a 7z's header unpacked in memory, through libarchive's reader of .lzma
// files: the stream behind the 13-byte header such a file begins with.
bool unpack_lzma(const unsigned char* props, const std::vector<unsigned char>& packed, uint64_t size,
                 std::vector<unsigned char>& out) {
  // The .lzma reader believes only dictionaries of 4 KiB to 128 MiB in powers of two; the
  // stream reads the same in any dictionary at least as large as its own.
  uint32_t dictionary = uint32_t{1} << 12;
  while (dictionary < read_field(props, lzma_properties::dictionary) && dictionary < (uint32_t{1} << 27)) {
    dictionary <<= 1;
  }
  constexpr field<uint64_t> unpacked_size{lzma_properties::bytes};  // after the properties
  std::vector<unsigned char> file(unpacked_size.end());
  write_le_field(file.data(), lzma_properties::lc_lp_pb, read_field(props, lzma_properties::lc_lp_pb));
  write_le_field(file.data(), lzma_properties::dictionary, dictionary);
  write_le_field(file.data(), unpacked_size, size);
  file.insert(file.end(), packed.begin(), packed.end());
  reader a(library().archive_read_new(), library().archive_read_free);
  if (!a) return false;
  library().archive_read_support_filter_lzma(a.get());
  library().archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  if (library().archive_read_open_memory(a.get(), file.data(), file.size()) != ARCHIVE_OK ||
      library().archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return false;
  }
  out.clear();
  while (out.size() < size) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t at = 0;
    if (library().archive_read_data_block(a.get(), &block, &len, &at) != ARCHIVE_OK) break;
    const auto* b = static_cast<const unsigned char*>(block);
    out.insert(out.end(), b, b + std::min<uint64_t>(len, size - out.size()));
  }
  return out.size() == size;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB"; }

// Refused when a decoder of the file would take more memory than a disk's needs: a decoder
// takes what its header declares at once, whatever comes out, and a dictionary or window
// larger than all a disk may unpack to would be of no use.
bool decoder_memory_fits(const source_file& file, const packing& p, std::string& reason) {
  decoder_need need;
  if (p.format == "xz") xz_decoder_need(file.fd, file.size, need);
  if (p.format == "zstd") zstd_decoder_need(file.head, file.head_len, need);
  const uint64_t allowed = std::min(source_decoder_memory_limit, source_unpack_allowed(file.size));
  if (p.inside == layout::sevenzip) sevenzip_decoder_need(file.fd, file.size, allowed, unpack_lzma, need);
  if (!need.damage.empty()) {
    reason = p.format + ": damaged: " + need.damage;
    return false;
  }
  if (need.bytes <= allowed) return true;
  reason = p.format + ": its " + need.what + " needs " + mib(need.bytes) + " of memory, more than the " + mib(allowed) +
           " allowed: refused";
  return false;
}

// A name from the archive as text that cannot act on a terminal.
std::string shown(const std::string& name) {
  std::string s;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

struct member_list {
  std::vector<std::string> names;  // of the regular files, in the archive's order
  bool raw = false;                // a compressed stream of one file, with no names
};

bool list_members(int fd, const packing& p, member_list& list, std::string& reason) {
  const std::string& format = p.format;
  reader a = open_reader(fd, p, reason);
  if (!a) return false;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = library().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // Where a tar fails, it fails skipping the member before.
      const std::string after = list.names.empty() || list.raw ? "" : "'" + shown(list.names.back()) + "': ";
      reason = format + ": damaged: " + after + error_of(a.get());
      return false;
    }
    list.raw = library().archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
    if (library().archive_entry_filetype(entry) == AE_IFREG || list.raw) {
      list.names.push_back(member_name(entry));
    }
    if (list.raw) break;
  }
  return true;
}

// Which regular file is the disk: the one named, or the only one.
bool choose(const source_file& file, const std::string& format, const member_list& list, size_t& chosen,
            std::string& reason) {
  const std::string& member = file.member;
  if (list.raw) {
    if (!member.empty()) {
      reason = format + ": " + article(format) + " " + format + " file holds one image, no members: cannot pick '" +
               shown(member) + "'";
      return false;
    }
    chosen = 0;
    return true;
  }
  if (!member.empty()) {
    for (size_t i = 0; i < list.names.size(); ++i) {
      if (list.names[i] == member || list.names[i] == "./" + member) {
        chosen = i;
        return true;
      }
    }
    reason = format + ": the archive holds no file '" + shown(member) + "'";
    // A name given without the directories the archive keeps it under.
    size_t found = list.names.size(), matches = 0;
    for (size_t i = 0; i < list.names.size(); ++i) {
      const std::string& n = list.names[i];
      if (n.size() > member.size() && n.compare(n.size() - member.size(), member.size(), member) == 0 &&
          n[n.size() - member.size() - 1] == '/') {
        found = i;
        ++matches;
      }
    }
    if (matches == 1) reason += ": did you mean '" + shown(file.path) + "#" + shown(list.names[found]) + "'?";
    return false;
  }
  if (list.names.size() == 1) {
    chosen = 0;
    return true;
  }
  if (list.names.empty()) {
    reason = format + ": the archive holds no file";
    return false;
  }
  std::string names;
  for (const std::string& n : list.names) names += (names.empty() ? "" : ", ") + shown(n);
  reason = format + ": the archive holds " + std::to_string(list.names.size()) + " files (" + names +
           "): name the one to read after a '#', as '" + shown(file.path) + "#" + shown(list.names[0]) + "'";
  return false;
}

// Unpacks regular file number `chosen` into `to`; its size in `size`.
bool unpack(int fd, uint64_t packed, const packing& p, size_t chosen, int to, uint64_t& size,
            std::string& reason) {
  const std::string& format = p.format;
  reader a = open_reader(fd, p, reason);
  if (!a) return false;
  const uint64_t allowed = source_unpack_allowed(packed);
  archive_entry* entry = nullptr;
  size_t index = 0;
  for (;;) {
    const int r = library().archive_read_next_header(a.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      reason = format + ": damaged: " + error_of(a.get());
      return false;
    }
    const bool raw = library().archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
    if (raw || library().archive_entry_filetype(entry) == AE_IFREG) {
      if (index == chosen) break;
      ++index;
    }
  }
  const bool raw = library().archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
  const std::string name = shown(member_name(entry));
  if (library().archive_entry_is_encrypted(entry)) {
    reason = format + ": '" + name + "' is encrypted: not supported";
    return false;
  }
  if (library().archive_entry_size_is_set(entry) && static_cast<uint64_t>(library().archive_entry_size(entry)) > allowed) {
    reason = format + ": " + source_unpack_refusal(packed);
    return false;
  }
  const bool recorded = library().archive_entry_size_is_set(entry);
  const uint64_t recorded_size = recorded ? static_cast<uint64_t>(library().archive_entry_size(entry)) : 0;
  // A member that ends before the size its headers record is damaged, not a shorter disk.
  auto short_of_record = [&](uint64_t got) {
    reason = format + ": damaged: '" + name + "' ends after " + std::to_string(got) + " bytes, short of the " +
             std::to_string(recorded_size) + " its headers record";
    return false;
  };
  size = 0;
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t at = 0;
    const int r = library().archive_read_data_block(a.get(), &block, &len, &at);
    if (r == ARCHIVE_EOF) {
      // The end of a sparse member's last hole.
      if (at > 0 && static_cast<uint64_t>(at) <= allowed) size = std::max(size, static_cast<uint64_t>(at));
      break;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      reason = format + ": damaged: " + (raw ? "" : "'" + name + "': ") + error_of(a.get());
      return false;
    }
    if (at < 0 || static_cast<uint64_t>(at) > allowed || len > allowed - static_cast<uint64_t>(at)) {
      reason = format + ": " + source_unpack_refusal(packed);
      return false;
    }
    if (!source_write_all(to, static_cast<uint64_t>(at), block, len)) {
      reason = format + ": cannot unpack: " + std::strerror(errno ? errno : ENOSPC);
      return false;
    }
    size = std::max(size, static_cast<uint64_t>(at) + len);
    // A warning comes with the last block of data that fails its own checks (its CRC, its
    // sizes).
    if (r == ARCHIVE_WARN) {
      if (recorded && size < recorded_size) return short_of_record(size);
      reason = format + ": damaged: '" + name + "': " + error_of(a.get());
      return false;
    }
  }
  if (recorded && recorded_size > size) return short_of_record(size);
  if (ftruncate(to, static_cast<off_t>(size)) != 0) {
    reason = format + ": cannot unpack: " + std::strerror(errno);
    return false;
  }
  if (size == 0) {
    reason = format + ": '" + name + "' is empty";
    return false;
  }
  return true;
}

}  // namespace

source_status open_archive_source(const source_file& file, image_source& out, std::string& reason) {
  packing p{};
  if (!recognise(file, p)) return source_status::raw;
  const utf8_names names;
  std::string format = p.format;
  // A hit needs neither the library nor a pass over the file.
  unpack_key key;
  const bool keyed = unpack_cache_key(file.fd, format, file.member, key);
  if (keyed && (out.fd = unpack_cache_find(key, out.size)) >= 0) {
    out.format = format;
    return source_status::opened;
  }
  if (!library().error.empty()) {
    reason = format + ": " + library().error;
    return source_status::refused;
  }
  if (!decoder_memory_fits(file, p, reason)) return source_status::refused;
  bool tar = p.inside == layout::tar;
  if (p.inside == layout::stream && !holds_tar(file.fd, p, tar, reason)) return source_status::refused;
  if (tar) p = {p.inside == layout::tar ? "tar" : "tar." + std::string(extension(p.format)), layout::tar};
  format = p.format;
  member_list list;
  size_t chosen = 0;
  if (!list_members(file.fd, p, list, reason) || !choose(file, p.format, list, chosen, reason)) {
    return source_status::refused;
  }
  const int to = source_scratch_file(reason);
  if (to < 0) {
    reason = format + ": " + reason;
    return source_status::refused;
  }
  uint64_t size = 0;
  if (!unpack(file.fd, file.size, p, chosen, to, size, reason)) {
    close(to);
    return source_status::refused;
  }
  if (keyed) unpack_cache_keep(key, file.fd, to, size);
  out.format = format;
  out.size = size;
  out.fd = to;
  return source_status::opened;
}
