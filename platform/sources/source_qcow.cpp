// QEMU qcow2 (versions 2 and 3), read with libqcow; qcow (version 1), which libqcow mishandles
// when damaged, is refused. The header is checked here before the library sees it, so that a
// refusal says what is wrong: encryption, the features libqcow does not read, tables outside
// the file. A backing file is opened read-only beside the image, as QEMU names it, through a
// chain of limited depth; a raw one under the image itself is read by kx.
//
// Compressed clusters are inflated by kx with zlib: libqcow takes a deflate stream that ends
// before the cluster is full as the whole cluster, and hands on what it held past the stream.
#include <fcntl.h>
#include <libqcow.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

#define KX_QCOW_FUNCTIONS(X)            \
  X(libqcow_error_backtrace_sprint)     \
  X(libqcow_error_free)                 \
  X(libqcow_file_close)                 \
  X(libqcow_file_free)                  \
  X(libqcow_file_get_media_size)        \
  X(libqcow_file_initialize)            \
  X(libqcow_file_open)                  \
  X(libqcow_file_read_buffer_at_offset) \
  X(libqcow_file_set_parent_file)
KX_SOURCE_LIBRARY(qcow_library, KX_LIBQCOW_SONAME, KX_QCOW_FUNCTIONS)
#define KX_ZLIB_FUNCTIONS(X) \
  X(inflate)                 \
  X(inflateEnd)              \
  X(inflateInit2_)
KX_SOURCE_LIBRARY(zlib_library, KX_ZLIB_SONAME, KX_ZLIB_FUNCTIONS)

constexpr unsigned char qcow_magic[4] = {'Q', 'F', 'I', 0xfb};
constexpr size_t qcow_header_bytes = 112;
// The header, big-endian: version 3 adds the fields from the incompatible features on, and
// the compression type when the header's length reaches past it.
struct qcow_layout {
  static constexpr field<uint32_t> version{4};
  static constexpr field<uint64_t> backing_file_offset{8};
  static constexpr field<uint32_t> backing_file_size{16}, cluster_bits{20};
  static constexpr field<uint64_t> size{24};
  static constexpr field<uint32_t> crypt_method{32}, l1_size{36};
  static constexpr field<uint64_t> l1_table_offset{40};
  static constexpr field<uint64_t> incompatible_features{72};
  static constexpr field<uint32_t> header_length{100};
  static constexpr field<uint8_t> compression_type{104};
};
static_assert(qcow_layout::compression_type.end() <= qcow_header_bytes);
constexpr uint32_t min_cluster_bits = 9;
constexpr uint32_t max_cluster_bits = 21;
constexpr uint32_t max_backing_name = 1023;
constexpr int max_backing_depth = 16;
// Incompatible features of version 3: dirty and corrupt change nothing for a reader.
constexpr uint64_t feature_dirty = 1, feature_corrupt = 2, feature_data_file = 4, feature_compression = 8,
                   feature_extended_l2 = 16;

std::string qcow_error(libqcow_error_t*& e) {
  return yal_error_text(e, qcow_library().libqcow_error_backtrace_sprint, qcow_library().libqcow_error_free);
}

// Where one file of a chain keeps its clusters, so that every cluster a read reaches is
// checked to lie inside the file before libqcow reads it: libqcow copies a whole cluster
// out of one that the file's end cuts short.
constexpr uint64_t offset_mask = 0x00fffffffffffe00;  // of an L1 or uncompressed L2 entry
constexpr uint64_t compressed_flag = uint64_t{1} << 62;
// A raw deflate stream with QEMU's window of 4 KiB.
constexpr int deflate_window_bits = -12;

struct qcow_tables {
  int fd = -1;
  uint64_t file_size = 0;
  uint64_t disk_size = 0;
  uint32_t version = 0;
  uint32_t cluster_bits = 0;
  uint32_t l2_bits = 0;  // entries of an L2 table, as a power of two
  std::vector<uint64_t> l1;
};

// The file offset of the L2 entry of the cluster at `offset`, or 0 for none (unallocated);
// false when the L2 table lies outside the file.
bool l2_entry_at(const qcow_tables& t, uint64_t offset, uint64_t& at) {
  const uint64_t cluster = offset >> t.cluster_bits;
  const uint64_t index = cluster >> t.l2_bits;
  at = 0;
  if (index >= t.l1.size()) return true;
  const uint64_t table = t.l1[index] & offset_mask;
  if (table == 0) return true;
  const uint64_t bytes = uint64_t{8} << t.l2_bits;
  if (table > t.file_size || bytes > t.file_size - table) return false;
  at = table + 8 * (cluster & ((uint64_t{1} << t.l2_bits) - 1));
  return true;
}

// The L2 entry of the cluster at `offset`: 0 for an unallocated one; false when the entry
// or its table cannot be had.
bool l2_entry(const qcow_tables& t, uint64_t offset, uint64_t& entry) {
  uint64_t at = 0;
  entry = 0;
  if (!l2_entry_at(t, offset, at)) return false;
  if (at == 0) return true;
  unsigned char raw[8];
  if (source_pread(t.fd, at, raw, sizeof raw) != 8) return false;
  entry = get_be64(raw);
  return true;
}

// Every cluster of [offset, offset + len) inside the file.
bool clusters_inside(const qcow_tables& t, uint64_t offset, size_t len) {
  const uint64_t cluster_bytes = uint64_t{1} << t.cluster_bits;
  for (uint64_t at = offset & ~(cluster_bytes - 1); at < offset + len; at += cluster_bytes) {
    uint64_t entry = 0;
    if (!l2_entry(t, at, entry)) return false;
    if (entry & compressed_flag) {  // compressed: its offset in the bits below the sector count
      const uint32_t bits = 62 - (t.cluster_bits - 8);
      if ((entry & ((uint64_t{1} << bits) - 1)) >= t.file_size) return false;
      continue;
    }
    const uint64_t data = entry & offset_mask;
    if (data != 0 && (data > t.file_size || cluster_bytes > t.file_size - data)) return false;
  }
  return true;
}

// The opened files of a chain, the image first; each file's parent is the next.
struct qcow_chain {
  uint64_t size = 0;  // of the image's disk
  std::vector<libqcow_file_t*> files;
  int raw_backing = -1;  // a raw backing file of the image, read by kx
  uint64_t raw_backing_size = 0;
  std::vector<qcow_tables> tables;  // of each file
  // The compressed cluster inflated last: its file's place in the chain and its offset on the disk.
  size_t held_file = SIZE_MAX;
  uint64_t held_at = 0;
  std::vector<unsigned char> held, packed;
  ~qcow_chain() {
    for (libqcow_file_t*& f : files) {
      qcow_library().libqcow_file_close(f, nullptr);
      qcow_library().libqcow_file_free(&f, nullptr);
    }
    for (qcow_tables& t : tables) {
      if (t.fd >= 0) close(t.fd);
    }
    if (raw_backing >= 0) close(raw_backing);
  }
};

// Bytes of an unallocated cluster of the image: its raw backing file's, zeros past that
// file's end or without one.
bool backing_bytes(const qcow_chain& chain, uint64_t offset, unsigned char* to, size_t len) {
  size_t from_file = 0;
  if (chain.raw_backing >= 0 && offset < chain.raw_backing_size) {
    from_file = static_cast<size_t>(std::min<uint64_t>(len, chain.raw_backing_size - offset));
    if (source_pread(chain.raw_backing, offset, to, from_file) != static_cast<long long>(from_file)) return false;
  }
  std::memset(to + from_file, 0, len - from_file);
  return true;
}

// Inflates the compressed cluster of file `k` of the chain whose L2 entry is `entry` and
// which holds the disk's bytes from `cluster` on; false unless it fills the whole cluster.
bool inflate_cluster(qcow_chain& chain, size_t k, uint64_t cluster, uint64_t entry) {
  if (chain.held_file == k && chain.held_at == cluster) return true;
  const qcow_tables& t = chain.tables[k];
  const auto& z = zlib_library();
  if (!z.error.empty()) return false;
  const uint32_t bits = 62 - (t.cluster_bits - 8);
  const uint64_t at = entry & ((uint64_t{1} << bits) - 1);
  const uint64_t sectors = ((entry >> bits) & ((uint64_t{1} << (t.cluster_bits - 8)) - 1)) + 1;
  if (at >= t.file_size) return false;
  // Its last sector may be cut short by the end of the file.
  const uint64_t bytes = std::min(sectors * SECTOR_SIZE - at % SECTOR_SIZE, t.file_size - at);
  chain.packed.resize(static_cast<size_t>(bytes));
  chain.held.resize(size_t{1} << t.cluster_bits);
  chain.held_file = SIZE_MAX;
  if (source_pread(t.fd, at, chain.packed.data(), chain.packed.size()) != static_cast<long long>(bytes)) return false;
  z_stream s{};
  s.next_in = chain.packed.data();
  s.avail_in = static_cast<uInt>(bytes);
  s.next_out = chain.held.data();
  s.avail_out = static_cast<uInt>(chain.held.size());
  if (z.inflateInit2_(&s, deflate_window_bits, ZLIB_VERSION, static_cast<int>(sizeof s)) != Z_OK) return false;
  const int r = z.inflate(&s, Z_FINISH);
  z.inflateEnd(&s);
  if ((r != Z_STREAM_END && r != Z_BUF_ERROR) || s.avail_out != 0) return false;
  chain.held_file = k;
  chain.held_at = cluster;
  return true;
}

// Bytes of the compressed cluster of file `k` of the chain at `at` on the disk.
bool compressed_bytes(qcow_chain& chain, size_t k, uint64_t entry, uint64_t at, unsigned char* to, size_t len) {
  const uint64_t cluster_bytes = uint64_t{1} << chain.tables[k].cluster_bits;
  const uint64_t within = at & (cluster_bytes - 1);
  if (!inflate_cluster(chain, k, at - within, entry)) return false;
  std::memcpy(to, chain.held.data() + within, len);
  return true;
}

// Reads through libqcow: the clusters of the backing files.
ssize_t library_read(qcow_chain& chain, uint64_t offset, unsigned char* to, size_t len) {
  // A cluster of a backing file is reached at the same offset of its disk.
  for (const qcow_tables& t : chain.tables) {
    if (!clusters_inside(t, offset, len)) return -1;
  }
  libqcow_error_t* e = nullptr;
  const ssize_t n =
      qcow_library().libqcow_file_read_buffer_at_offset(chain.files.front(), to, len, static_cast<off64_t>(offset), &e);
  if (e) qcow_library().libqcow_error_free(&e);
  return n;
}

// Bytes of the disk at `at` that the image leaves to its backing files: a compressed cluster
// of the first that holds them is inflated by kx, the rest read through libqcow.
bool backing_read(qcow_chain& chain, uint64_t at, unsigned char* to, size_t len) {
  size_t done = 0;
  while (done < len) {
    const uint64_t pos = at + done;
    size_t n = len - done;
    size_t from = 0;  // the file that holds the bytes, 0 for none
    uint64_t entry = 0;
    for (size_t k = 1; k < chain.tables.size() && from == 0; ++k) {
      const qcow_tables& t = chain.tables[k];
      const uint64_t cluster_bytes = uint64_t{1} << t.cluster_bits;
      n = static_cast<size_t>(std::min<uint64_t>(n, cluster_bytes - (pos & (cluster_bytes - 1))));
      if (!l2_entry(t, pos, entry)) return false;
      if (entry & compressed_flag || (entry & offset_mask) != 0 || (t.version >= 3 && (entry & 1))) from = k;
    }
    if (from != 0 && entry & compressed_flag && pos < chain.tables[from].disk_size) {
      if (!compressed_bytes(chain, from, entry, pos, to + done, n)) return false;
    } else if (library_read(chain, pos, to + done, n) != static_cast<ssize_t>(n)) {
      return false;
    }
    done += n;
  }
  return true;
}

// libqcow reads 40 MiB in twice the time that kx takes for the raw image: a cluster stored
// whole is read here straight from the file, a zero cluster (version 3) or an unallocated one
// without a backing file is zeros, a compressed one is inflated here, and libqcow reads only
// the rest.
ssize_t qcow_read(void* state, uint64_t offset, void* to, size_t len) {
  auto* chain = static_cast<qcow_chain*>(state);
  const qcow_tables& t = chain->tables.front();
  if (offset >= chain->size) return 0;
  if (len > chain->size - offset) len = static_cast<size_t>(chain->size - offset);
  const uint64_t cluster_bytes = uint64_t{1} << t.cluster_bits;
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t within = at & (cluster_bytes - 1);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, cluster_bytes - within));
    unsigned char* into = static_cast<unsigned char*>(to) + done;
    uint64_t entry = 0;
    if (!l2_entry(t, at, entry)) return -1;
    const uint64_t data = entry & offset_mask;
    const bool compressed = entry & compressed_flag;
    if (compressed) {
      if (!compressed_bytes(*chain, 0, entry, at, into, n)) return -1;
    } else if (t.version >= 3 && (entry & 1)) {
      std::memset(into, 0, n);
    } else if (data != 0) {
      if (data > t.file_size || cluster_bytes > t.file_size - data) return -1;
      if (source_pread(t.fd, data + within, into, n) != static_cast<long long>(n)) return -1;
    } else if (chain->files.size() == 1) {
      if (!backing_bytes(*chain, at, into, n)) return -1;
    } else if (!backing_read(*chain, at, into, n)) {
      return -1;
    }
    done += n;
  }
  return static_cast<ssize_t>(done);
}

struct qcow_header {
  uint32_t version = 0;
  uint64_t size = 0;
  std::string backing;  // its name as the image holds it; empty for none
  uint32_t cluster_bits = 0, l2_bits = 0;
  uint64_t l1_offset = 0, l1_entries = 0;
};
// The largest L1 table taken in (of a disk of 2^47 bytes in 64 KiB clusters).
constexpr uint64_t max_l1_entries = uint64_t{1} << 18;

// Checks the header of a file of `file_size` bytes whose first bytes are `head`; false with
// a reason when the file cannot be read.
bool check_header(const unsigned char* head, size_t len, uint64_t file_size, int fd, qcow_header& h,
                  std::string& reason) {
  auto bad = [&](const std::string& why) {
    reason = "corrupt header: " + why;
    return false;
  };
  if (len < qcow_header_bytes) return bad("shorter than a header");
  using q = qcow_layout;
  h.version = read_be_field(head, q::version);
  uint64_t backing_offset = read_be_field(head, q::backing_file_offset);
  uint32_t backing_size = read_be_field(head, q::backing_file_size);
  uint64_t l1_offset = 0, l1_entries = 0, cluster_bits = 0;
  uint32_t crypt = 0;
  if (h.version == 2 || h.version == 3) {
    cluster_bits = read_be_field(head, q::cluster_bits);
    h.size = read_be_field(head, q::size);
    crypt = read_be_field(head, q::crypt_method);
    l1_entries = read_be_field(head, q::l1_size);
    l1_offset = read_be_field(head, q::l1_table_offset);
    if (cluster_bits < min_cluster_bits || cluster_bits > max_cluster_bits) return bad("cluster size out of range");
    h.l2_bits = static_cast<uint32_t>(cluster_bits - 3);
    const uint64_t per_l1 = uint64_t{1} << (2 * cluster_bits - 3);
    if (h.size / per_l1 + (h.size % per_l1 != 0) > l1_entries) return bad("the L1 table is too small for the disk");
    if (h.version == 3) {
      const uint64_t incompatible = read_be_field(head, q::incompatible_features);
      const uint32_t header_length = read_be_field(head, q::header_length);
      // A version 3 header reaches at least to the compression type, which it may leave out.
      const uint32_t least_length = q::compression_type.offset;
      if (header_length < least_length || header_length > file_size) return bad("header length out of range");
      if (incompatible & feature_data_file) {
        reason = "an external data file is not supported";
        return false;
      }
      const bool zlib = header_length <= least_length || read_field(head, q::compression_type) == 0;
      if (incompatible & feature_compression && !zlib) {
        reason = "clusters compressed other than by zlib are not supported";
        return false;
      }
      if (incompatible & feature_extended_l2) {
        reason = "extended L2 entries are not supported";
        return false;
      }
      if (incompatible & ~(feature_dirty | feature_corrupt | feature_compression)) {
        reason = "unknown incompatible features";
        return false;
      }
    }
  } else {
    reason = "version " + std::to_string(h.version) + " is not supported";
    return false;
  }
  if (crypt != 0) {
    reason = "encrypted images are not supported";
    return false;
  }
  if (l1_offset % (uint64_t{1} << cluster_bits) != 0) return bad("the L1 table is not aligned");
  if (l1_offset > file_size || l1_entries > (file_size - l1_offset) / 8) return bad("the L1 table lies past the end");
  if (h.size > (uint64_t{1} << 62)) return bad("disk size out of range");
  if (l1_entries > max_l1_entries) return bad("the L1 table is too large");
  h.cluster_bits = static_cast<uint32_t>(cluster_bits);
  h.l1_offset = l1_offset;
  h.l1_entries = l1_entries;
  if (backing_offset != 0) {
    if (backing_size == 0 || backing_size > max_backing_name || backing_offset > file_size ||
        backing_size > file_size - backing_offset) {
      return bad("the backing file's name lies past the end");
    }
    h.backing.resize(backing_size);
    if (source_pread(fd, backing_offset, h.backing.data(), backing_size) != backing_size) {
      return bad("the backing file's name cannot be read");
    }
  }
  return true;
}

// Opens the file `name` (looked at through `fd`) into the chain, and its backing files after it.
bool open_chain(qcow_chain& chain, int fd, const std::string& name, const std::string& path, std::string& reason) {
  unsigned char head[qcow_header_bytes] = {};
  const long long got = source_pread(fd, 0, head, sizeof head);
  struct stat st {};
  if (got < 0 || fstat(fd, &st) != 0) {
    reason = "cannot be read";
    return false;
  }
  qcow_header h;
  if (!check_header(head, static_cast<size_t>(got), static_cast<uint64_t>(st.st_size), fd, h, reason)) return false;
  libqcow_file_t* file = nullptr;
  libqcow_error_t* e = nullptr;
  if (qcow_library().libqcow_file_initialize(&file, &e) != 1) {
    reason = qcow_error(e);
    return false;
  }
  if (qcow_library().libqcow_file_open(file, name.c_str(), LIBQCOW_OPEN_READ, &e) != 1) {
    reason = "corrupt header or table: " + qcow_error(e);
    qcow_library().libqcow_file_free(&file, nullptr);
    return false;
  }
  chain.files.push_back(file);
  qcow_tables t;
  t.file_size = static_cast<uint64_t>(st.st_size);
  t.disk_size = h.size;
  t.version = h.version;
  t.cluster_bits = h.cluster_bits;
  t.l2_bits = h.l2_bits;
  std::vector<unsigned char> raw(static_cast<size_t>(h.l1_entries) * 8);
  if (source_pread(fd, h.l1_offset, raw.data(), raw.size()) != static_cast<long long>(raw.size())) {
    reason = "corrupt header: the L1 table cannot be read";
    return false;
  }
  for (size_t i = 0; i < raw.size(); i += 8) t.l1.push_back(get_be64(raw.data() + i));
  t.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  chain.tables.push_back(std::move(t));
  if (chain.tables.back().fd < 0) {
    reason = "cannot be read";
    return false;
  }
  if (h.backing.empty()) return true;
  const std::string backing = source_beside(path, h.backing);
  if (chain.files.size() > max_backing_depth) {
    reason = "backing files nest deeper than " + std::to_string(max_backing_depth) + " (a loop?)";
    return false;
  }
  // Non-blocking, so that a FIFO of that name cannot hang the opening.
  const int bfd = open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat bst {};
  if (bfd < 0) {
    reason = "backing file '" + backing + "' is missing";
    return false;
  }
  if (fstat(bfd, &bst) != 0 || !S_ISREG(bst.st_mode)) {
    close(bfd);
    reason = "backing file '" + backing + "' is not a regular file";
    return false;
  }
  unsigned char magic[4] = {};
  bool ok = false;
  if (source_pread(bfd, 0, magic, sizeof magic) == 4 && std::memcmp(magic, qcow_magic, 4) == 0) {
    ok = open_chain(chain, bfd, source_open_name(bfd, backing), backing, reason);
    if (!ok && reason.compare(0, 14, "backing file '") != 0) reason = "backing file '" + backing + "': " + reason;
  } else if (chain.files.size() == 1) {
    // A raw backing file, which libqcow cannot stand under an image: kx reads it itself.
    chain.raw_backing = fcntl(bfd, F_DUPFD_CLOEXEC, 0);
    chain.raw_backing_size = static_cast<uint64_t>(bst.st_size);
    ok = chain.raw_backing >= 0;
    if (!ok) reason = "backing file '" + backing + "' cannot be read";
  } else {
    reason = "backing file '" + backing + "' is not a qcow2 image: a raw image stands only under the image itself";
  }
  close(bfd);
  return ok;
}

}  // namespace

source_status open_qcow_source(const source_file& file, image_source& out, std::string& reason) {
  if (file.head_len < 4 || std::memcmp(file.head, qcow_magic, 4) != 0) return source_status::raw;
  if (source_refuse_member(file, "qcow2", reason)) return source_status::refused;
  if (!qcow_library().error.empty()) {
    reason = "qcow2: " + qcow_library().error;
    return source_status::refused;
  }
  auto chain = std::make_shared<qcow_chain>();
  std::string why;
  if (!open_chain(*chain, file.fd, source_open_name(file.fd, file.path), file.path, why)) {
    reason = "qcow2: " + why;
    return source_status::refused;
  }
  libqcow_error_t* e = nullptr;
  for (size_t i = 0; i + 1 < chain->files.size(); ++i) {
    if (qcow_library().libqcow_file_set_parent_file(chain->files[i], chain->files[i + 1], &e) != 1) {
      reason = "qcow2: backing file: " + qcow_error(e);
      return source_status::refused;
    }
  }
  size64_t size = 0;
  if (qcow_library().libqcow_file_get_media_size(chain->files.front(), &size, &e) != 1) {
    reason = "qcow2: " + qcow_error(e);
    return source_status::refused;
  }
  chain->size = size;
  out.format = "qcow2";
  out.size = size;
  out.state = chain;
  out.read = qcow_read;
  return source_status::opened;
}
