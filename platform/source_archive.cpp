// A raw image compressed with gzip, xz, bzip2 or zstd, or held in a zip or 7z archive,
// through libarchive, loaded only when a drive's file is of one of its formats
// (platform/source_library.h). The image is unpacked once, at opening, into an
// unlinked file of its own (platform/image_source.h), which the disk service then reads as
// it reads a raw image. What it unpacks to is bounded, so that a decompression bomb is
// refused before it fills the disk or memory.
// What was unpacked is kept for the next run (platform/unpack_cache.h).
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image_sources.h"
#include "platform/source_library.h"
#include "platform/unpack_cache.h"

namespace {

struct packing {
  const char* format;
  bool archive;  // holds members, by name
};

// The length is tested first because a short file gives fewer head bytes than the magic has.
bool starts(const source_file& f, const char* magic, size_t n) {
  return f.head_len >= n && std::memcmp(f.head, magic, n) == 0;
}

// Goes by the leading bytes alone. The xz literal is split after \xfd because the 7 that follows
// would otherwise be read as another hex digit. For bzip2 the fourth byte must be a digit from 1
// to 9. PK\x05\x06 is how a zip without members starts; it is accepted here so that choose can
// refuse it with a clear reason.
bool recognise(const source_file& f, packing& p) {
  if (starts(f, "\x1f\x8b", 2)) {
    p = {"gzip", false};
  } else if (starts(f, "\xfd" "7zXZ\0", 6)) {
    p = {"xz", false};
  } else if (starts(f, "BZh", 3) && f.head_len >= 4 && f.head[3] >= '1' && f.head[3] <= '9') {
    p = {"bzip2", false};
  } else if (starts(f, "\x28\xb5\x2f\xfd", 4)) {
    p = {"zstd", false};
  } else if (starts(f, "PK\x03\x04", 4) || starts(f, "PK\x05\x06", 4)) {
    p = {"zip", true};
  } else if (starts(f, "7z\xbc\xaf\x27\x1c", 6)) {
    p = {"7z", true};
  } else {
    return false;
  }
  return true;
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
  X(archive_read_open_fd) \
  X(archive_read_next_header) \
  X(archive_format) \
  X(archive_entry_filetype) \
  X(archive_entry_pathname) \
  X(archive_entry_is_encrypted) \
  X(archive_entry_size_is_set) \
  X(archive_entry_size) \
  X(archive_read_data_block) \
  X(archive_error_string)

// Makes each function listed above callable as library().name. The error member has to be found
// empty before the first such call, which open_archive_source sees to.
KX_SOURCE_LIBRARY(library, KX_LIBARCHIVE_SONAME, KX_ARCHIVE_FUNCTIONS)

using reader = std::unique_ptr<archive, int (*)(archive*)>;

std::string error_of(archive* a) {
  const char* e = library().archive_error_string(a);
  return e && *e ? e : "unreadable";
}

// A reader of the file from its start (the descriptor stays the caller's); null, and a
// reason, when it cannot be had.
reader open_reader(int fd, const std::string& format, std::string& reason) {
  // The deleter frees the reader on every return path, so callers never release it themselves.
  reader a(library().archive_read_new(), library().archive_read_free);
  if (!a) {
    reason = format + ": no memory";
    return a;
  }
  // All filters and formats are enabled whatever recognise found, the raw format taking a stream
  // that is no archive. Whether there are members is therefore asked of archive_format once a
  // header is read, not taken from the magic.
  library().archive_read_support_filter_gzip(a.get());
  library().archive_read_support_filter_xz(a.get());
  library().archive_read_support_filter_bzip2(a.get());
  library().archive_read_support_filter_zstd(a.get());
  library().archive_read_support_format_zip(a.get());
  library().archive_read_support_format_7zip(a.get());
  library().archive_read_support_format_raw(a.get());
  // The file is read twice through the same descriptor, by list_members and then by unpack.
  // Without the seek the second pass would start wherever the first one stopped.
  if (lseek(fd, 0, SEEK_SET) != 0 || library().archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    reason = format + ": damaged: " + error_of(a.get());
    a.reset();
  }
  return a;
}

// A name from the archive as text that cannot act on a terminal.
std::string shown(const std::string& name) {
  std::string s;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would compare below 0x20 and
  // UTF-8 names would come out escaped. An escape byte, 0x1b, becomes the four characters \x1b.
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

// Fills the list from the headers alone, unpacking nothing to the scratch file. An archive without
// regular files still succeeds, with an empty list, and is left for choose to refuse.
bool list_members(int fd, const std::string& format, member_list& list, std::string& reason) {
  reader a = open_reader(fd, format, reason);
  if (!a) return false;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = library().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      reason = format + ": damaged: " + error_of(a.get());
      return false;
    }
    list.raw = library().archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
    // Positions in this list are what unpack counts by, so both loops must accept the same
    // entries. A missing name is kept as an empty string for that reason: dropping it would shift
    // the entries after it.
    if (library().archive_entry_filetype(entry) == AE_IFREG || list.raw) {
      const char* name = library().archive_entry_pathname(entry);
      list.names.emplace_back(name ? name : "");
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
      reason = format + ": a " + format + " file holds one image, no members: cannot pick '" + shown(member) + "'";
      return false;
    }
    chosen = 0;
    return true;
  }
  if (!member.empty()) {
    // An archive may store its names with a leading "./", so asking for "disk.img" also finds
    // "./disk.img". Where several entries match, the first in the archive's order is taken.
    for (size_t i = 0; i < list.names.size(); ++i) {
      if (list.names[i] == member || list.names[i] == "./" + member) {
        chosen = i;
        return true;
      }
    }
    reason = format + ": the archive holds no file '" + shown(member) + "'";
    return false;
  }
  // Directories and other special entries were not listed, so a folder holding a single image
  // still needs no member name.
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
bool unpack(int fd, uint64_t packed, const std::string& format, size_t chosen, int to, uint64_t& size,
            std::string& reason) {
  reader a = open_reader(fd, format, reason);
  if (!a) return false;
  // The bound comes from the size of the whole packed file, not from the packed size of the chosen
  // member.
  const uint64_t allowed = source_unpack_allowed(packed);
  archive_entry* entry = nullptr;
  size_t index = 0;
  for (;;) {
    // The end of the archive counts as damage here, since list_members has already found an entry
    // at this position.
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
  const std::string name = shown(library().archive_entry_pathname(entry) ? library().archive_entry_pathname(entry) : "");
  if (library().archive_entry_is_encrypted(entry)) {
    reason = format + ": '" + name + "' is encrypted: not supported";
    return false;
  }
  // Refuses on the declared size before anything is written. A negative size turns into a huge
  // unsigned one and is refused too. Streams that declare no size are caught block by block below.
  if (library().archive_entry_size_is_set(entry) && static_cast<uint64_t>(library().archive_entry_size(entry)) > allowed) {
    reason = format + ": " + source_unpack_refusal(packed);
    return false;
  }
  size = 0;
  for (;;) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t at = 0;
    const int r = library().archive_read_data_block(a.get(), &block, &len, &at);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      reason = format + ": damaged: " + error_of(a.get());
      return false;
    }
    // The order of the tests keeps the subtraction from wrapping below zero. With 100 bytes
    // allowed, a block of 20 at offset 90 is refused, as 20 is more than the 10 left.
    if (at < 0 || static_cast<uint64_t>(at) > allowed || len > allowed - static_cast<uint64_t>(at)) {
      reason = format + ": " + source_unpack_refusal(packed);
      return false;
    }
    // Blocks go to their own offsets, so gaps between them stay holes that read as zeros. A
    // failure that leaves errno at 0 is reported as a full disk.
    if (!source_write_all(to, static_cast<uint64_t>(at), block, len)) {
      reason = format + ": cannot unpack: " + std::strerror(errno ? errno : ENOSPC);
      return false;
    }
    // The size is the furthest end of a block, holes included: 4096 bytes at 0 and 4096 at 8192
    // give 12288.
    size = std::max(size, static_cast<uint64_t>(at) + len);
  }
  // A sparse file can end in a hole, for which no block comes. The declared size then counts,
  // already checked against the bound, and ftruncate extends the file to it with zeros.
  if (library().archive_entry_size_is_set(entry) && static_cast<uint64_t>(library().archive_entry_size(entry)) > size) {
    size = static_cast<uint64_t>(library().archive_entry_size(entry));
  }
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
  const std::string format = p.format;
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
  member_list list;
  size_t chosen = 0;
  if (!list_members(file.fd, format, list, reason) || !choose(file, format, list, chosen, reason)) {
    return source_status::refused;
  }
  const int to = source_scratch_file(reason);
  if (to < 0) {
    reason = format + ": " + reason;
    return source_status::refused;
  }
  uint64_t size = 0;
  if (!unpack(file.fd, file.size, format, chosen, to, size, reason)) {
    close(to);
    return source_status::refused;
  }
  if (keyed) unpack_cache_keep(key, file.fd, to, size);
  out.format = format;
  out.size = size;
  out.fd = to;
  return source_status::opened;
}
