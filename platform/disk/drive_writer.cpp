/*
 * Changes raw images so that an interrupted change can be undone. open_drive_writer locks the
 * image, rolls back a journal it finds and only then checks that the image is raw;
 * commit_image_writes saves the old bytes in a journal, overwrites the image and removes the
 * journal. The journal's presence is the sole sign of an unfinished commit, so it must be durable
 * before the first image write and must stay until the image is synced. Error texts are built from
 * errno, so they are made before any cleanup call can change it.
 */
#include "platform/disk/drive_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/disk/image_drives.h"
#include "platform/sources/image_source.h"

namespace {

constexpr char journal_suffix[] = ".kx-undo";
constexpr unsigned char journal_magic[8] = {'K', 'X', 'U', 'N', 'D', 'O', 0, 1};
// The header: the magic, the image's size, the checksum of both.
constexpr size_t header_bytes = 8 + 8 + 4;
// A record: its offset in the image, its length, the checksum of both and the data, then the
// old data.
constexpr size_t record_head_bytes = 8 + 4 + 4;

// Table-driven CRC-32 that can be continued: the inversion at the start undoes the one at the end
// of the previous call, so passing a result back in gives the checksum of both pieces joined.
// Start with 0.
uint32_t crc32_update(uint32_t crc, const unsigned char* p, size_t n) {
  static uint32_t table[256];
  static const bool made = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // For example, 128 is shifted seven times down to 1, and the eighth step turns it into
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The test hook: the write of a commit that the process stops in (0: none), and the writes
// made so far, both set as a commit begins.
long stop_at = 0;
long writes_done = 0;

bool write_all(int fd, uint64_t offset, const unsigned char* p, size_t n) {
  // The count advances only while the hook is on. A commit of two regions makes five writes: the
  // header, two records, two regions. A stop at 4 therefore leaves the first region half written
  // with a complete journal beside it.
  if (stop_at > 0 && ++writes_done == stop_at) {
    // A crash in the middle of this write: half of it reaches the file, then the process is
    // killed, with nothing of its own run after.
    size_t half = n / 2;
    while (half > 0) {
      const ssize_t w = pwrite(fd, p, half, static_cast<off_t>(offset));
      if (w <= 0) break;
      p += w;
      offset += static_cast<uint64_t>(w);
      half -= static_cast<size_t>(w);
    }
    raise(SIGKILL);
  }
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of nothing sets no errno, yet callers build their message from it.
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    offset += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; the file ending earlier is a failure, reported as EIO.
bool read_all(int fd, uint64_t offset, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    offset += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Syncs the directory that holds `file`, so that a journal's creation or removal is kept.
bool sync_directory_of(const std::string& file) {
  const size_t slash = file.rfind('/');
  // "a/b.img" gives "a", "b.img" gives "." and "/b.img" gives "/".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

writer_result failure(writer_status status, std::string detail) { return {status, std::move(detail)}; }
// Reads errno, so it must be called before anything else that may set it.
writer_result system_failure(writer_status status, const std::string& what) {
  return failure(status, what + ": " + std::strerror(errno));
}

// A checked record, kept as a position in the journal's bytes rather than a copy, so those bytes
// must outlive it.
struct journal_record {
  uint64_t offset;
  size_t at;  // of the old data in the journal's bytes
  uint32_t length;
};

}  // namespace

std::string undo_journal_path(const std::string& file) { return file + journal_suffix; }

bool undo_journal_present(const std::string& file) {
  struct stat st {};
  // lstat counts even a dangling symbolic link as a journal. The rollback refuses to follow one,
  // so opening then fails instead of passing over it.
  return lstat(undo_journal_path(file).c_str(), &st) == 0;
}

drive_writer::~drive_writer() {
  // The lock belongs to the open file, so it lasts until this close.
  if (fd >= 0) close(fd);
}

// Needs a descriptor open for writing whose lock the caller holds. The journal is removed only
// after every restored byte is synced, so a rollback that is itself interrupted can be run again
// from the start.
writer_result roll_back_journal(int fd, const std::string& file) {
  const std::string journal = undo_journal_path(file);
  const int jfd = open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (jfd < 0) return system_failure(writer_status::rollback_failed, "cannot open '" + journal + "'");
  struct stat st {};
  std::vector<unsigned char> bytes;
  bool read_ok = fstat(jfd, &st) == 0 && S_ISREG(st.st_mode);
  if (read_ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    read_ok = read_all(jfd, 0, bytes.data(), bytes.size());
  }
  close(jfd);
  if (!read_ok) return system_failure(writer_status::rollback_failed, "cannot read '" + journal + "'");
  // Records up to the first that is cut short or whose checksum fails: a journal is synced
  // whole before the image is written, so what follows such a record never reached the image.
  std::vector<journal_record> records;
  // The size is tested first, so the later reads stay inside the bytes. With a bad or short header
  // no records are collected, and the journal is simply removed.
  const bool header_ok = bytes.size() >= header_bytes && std::memcmp(bytes.data(), journal_magic, 8) == 0 &&
                         get_le32(bytes.data() + 16) == crc32_update(0, bytes.data(), 16);
  if (header_ok) {
    for (size_t at = header_bytes; at + record_head_bytes <= bytes.size();) {
      const uint64_t offset = get_le64(bytes.data() + at);
      const uint32_t length = get_le32(bytes.data() + at + 8);
      const uint32_t sum = get_le32(bytes.data() + at + 12);
      // Tested before the checksum, which would otherwise read past the end: a record claiming 512
      // bytes with 300 left ends the scan.
      if (bytes.size() - at - record_head_bytes < length) break;
      uint32_t crc = crc32_update(0, bytes.data() + at, 12);
      crc = crc32_update(crc, bytes.data() + at + record_head_bytes, length);
      if (crc != sum) break;
      records.push_back({offset, at + record_head_bytes, length});
      at += record_head_bytes + length;
    }
  }
  // The earliest record of a region holds its bytes from before the operation.
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    size_t n = r->length;
    const unsigned char* p = bytes.data() + r->at;
    uint64_t offset = r->offset;
    // This loop does not go through write_all, so restoring bytes does not advance the test hook's
    // count.
    while (n > 0) {
      const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return system_failure(writer_status::rollback_failed, "cannot write '" + file + "'");
      p += w;
      offset += static_cast<uint64_t>(w);
      n -= static_cast<size_t>(w);
    }
  }
  if (!records.empty() && fsync(fd) != 0) return system_failure(writer_status::rollback_failed, "cannot sync '" + file + "'");
  if (unlink(journal.c_str()) != 0) return system_failure(writer_status::rollback_failed, "cannot remove '" + journal + "'");
  sync_directory_of(journal);
  return {};
}

writer_result open_drive_writer(const std::string& value, drive_writer& out) {
  std::string file, member;
  split_member(value, file, member);
  if (!member.empty()) return failure(writer_status::member, member);
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(writer_status::cannot_open, std::strerror(errno));
  // From here the writer owns the descriptor, so its destructor closes it on each failure below.
  out.fd = fd;
  out.path = file;
  struct stat st {};
  if (fstat(fd, &st) != 0) return failure(writer_status::cannot_open, std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
    return failure(writer_status::cannot_open, std::strerror(ENODEV));
  // Non-blocking mode was wanted for the open alone; reads and writes are to wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The lock must come before the look for a journal: one found without it could belong to a
  // commit still running in another process, and rolling it back would undo that work midway. A
  // held lock is reported at once instead of waited for.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failure(writer_status::busy, "");
    return failure(writer_status::cannot_open, std::strerror(errno));
  }
  if (S_ISREG(st.st_mode)) {
    out.size = static_cast<uint64_t>(st.st_size);
  } else {
    // fstat gives no usable size for a device, so the end is found by seeking; a failed seek
    // counts as size 0.
    const off_t end = lseek(fd, 0, SEEK_END);
    out.size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  if (undo_journal_present(file)) {
    if (writer_result r = roll_back_journal(fd, file); r.failed()) return r;
    out.rolled_back = true;
  }
  // Checked after the rollback, so that the format is judged from restored bytes and not from a
  // half-finished write. Devices are not examined.
  if (S_ISREG(st.st_mode)) {
    image_source source;
    std::string reason;
    switch (open_image_source(fd, file, out.size, "", source, reason)) {
      case source_status::raw:
        break;
      case source_status::opened:
        return failure(writer_status::container, source.format);
      case source_status::refused:
        return failure(writer_status::container, reason);
    }
  }
  return {};
}

writer_result commit_image_writes(drive_writer& writer, const std::vector<image_write>& writes) {
  if (writes.empty()) return {};
  const char* stop = std::getenv("KX_TEST_STOP_AFTER_WRITES");
  // Unset or not a number gives 0, which leaves the hook off.
  stop_at = stop ? std::strtol(stop, nullptr, 10) : 0L;
  writes_done = 0;
  for (const image_write& w : writes) {
    // All regions are checked before the journal exists, so a refusal leaves nothing behind.
    // Subtracting avoids overflow in the sum: with size 1024 and offset 1000, 100 bytes exceed the
    // 24 left and are refused.
    if (w.offset > writer.size || w.data.size() > writer.size - w.offset)
      return failure(writer_status::outside, "offset " + std::to_string(w.offset));
  }
  const std::string journal = undo_journal_path(writer.path);
  // O_EXCL refuses a journal that already exists, since overwriting it could destroy the only copy
  // of old bytes. Mode 0600 keeps those image bytes from other users.
  const int jfd = open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (jfd < 0) return system_failure(writer_status::journal_failed, "cannot create '" + journal + "'");
  // For failures while the journal is still being written: the image is untouched, so deleting the
  // journal is all the undoing needed.
  const auto give_up_journal = [&](const std::string& what) {
    writer_result r = system_failure(writer_status::journal_failed, what);
    close(jfd);
    unlink(journal.c_str());
    return r;
  };
  unsigned char header[header_bytes];
  std::memcpy(header, journal_magic, 8);
  put_le64(header + 8, writer.size);
  put_le32(header + 16, crc32_update(0, header, 16));
  uint64_t at = 0;
  if (!write_all(jfd, at, header, sizeof header)) return give_up_journal("cannot write '" + journal + "'");
  at += sizeof header;
  std::vector<unsigned char> record;
  for (const image_write& w : writes) {
    const uint32_t length = static_cast<uint32_t>(w.data.size());
    record.assign(record_head_bytes + length, 0);
    put_le64(record.data(), w.offset);
    put_le32(record.data() + 8, length);
    // No region is written until every record is made, so regions that overlap all save the bytes
    // from before the commit.
    if (!read_all(writer.fd, w.offset, record.data() + record_head_bytes, length))
      return give_up_journal("cannot read '" + writer.path + "'");
    // The checksum skips its own field: it covers the 12 bytes before it, then the data, in the
    // order the rollback checks them.
    uint32_t crc = crc32_update(0, record.data(), 12);
    crc = crc32_update(crc, record.data() + record_head_bytes, length);
    put_le32(record.data() + 12, crc);
    if (!write_all(jfd, at, record.data(), record.size())) return give_up_journal("cannot write '" + journal + "'");
    // With 512-byte regions the first record starts at 20 and the second at 548, which is 20 + 16
    // + 512.
    at += record.size();
  }
  if (fsync(jfd) != 0) return give_up_journal("cannot sync '" + journal + "'");
  close(jfd);
  // The journal's descriptor is already closed here, so give_up_journal, which closes it, cannot
  // be used.
  if (!sync_directory_of(journal)) {
    writer_result r = system_failure(writer_status::journal_failed, "cannot sync the directory of '" + journal + "'");
    unlink(journal.c_str());
    return r;
  }
  // Regions are written in the order given, so where two overlap the later one wins.
  for (const image_write& w : writes) {
    if (!write_all(writer.fd, w.offset, w.data.data(), w.data.size()) ) {
      writer_result r = system_failure(writer_status::write_failed, "cannot write '" + writer.path + "'");
      roll_back_journal(writer.fd, writer.path);
      return r;
    }
  }
  // The sync must precede the removal below: a crash could otherwise keep the removal but lose
  // part of the image's new bytes, with nothing left to restore them from.
  if (fsync(writer.fd) != 0) {
    writer_result r = system_failure(writer_status::write_failed, "cannot sync '" + writer.path + "'");
    roll_back_journal(writer.fd, writer.path);
    return r;
  }
  if (unlink(journal.c_str()) != 0) return system_failure(writer_status::write_failed, "cannot remove '" + journal + "'");
  sync_directory_of(journal);
  return {};
}
