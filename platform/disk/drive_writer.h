// The one way anything is written into a drive: a raw image or device, opened read-write by
// the writing tools alone, beside the drive's handle (which reads it read-only, as every
// reading tool does). The writer holds an exclusive lock on the image for the whole
// operation, and every change reaches the image through an undo journal beside it,
// IMAGE.kx-undo: the old bytes of every region about to be overwritten are appended to the
// journal and synced (with its directory) first, then the image is written and synced, then
// the journal removed. A writer that opens an image with a journal beside it rolls the
// journal back before anything else; a torn journal (its last record cut short by a crash)
// is recognised by its checksums and was never followed by a write to the image.
//
// For tests, KX_TEST_STOP_AFTER_WRITES=N kills the process (SIGKILL) in the middle of its Nth
// write, journal and image writes counted alike, as a crash there would.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The journal's name for the image `file`.
std::string undo_journal_path(const std::string& file);
// Whether an interrupted write left a journal beside `file` (a look, nothing opened).
bool undo_journal_present(const std::string& file);

enum class writer_status {
  ok,
  cannot_open,      // the image cannot be opened for writing: `detail` is the system's reason
  busy,             // another writer holds it
  container,        // not a raw image: `detail` names its format
  member,           // a member of an archive, named after "#" in the drive variable
  rollback_failed,  // a journal found could not be rolled back: `detail` says why
  outside,          // a write would reach past the image's end
  journal_failed,   // the journal could not be written: the image is untouched
  write_failed,     // the image could not be written: it was rolled back (`detail` says why)
};

struct writer_result {
  writer_status status = writer_status::ok;
  std::string detail;
  bool failed() const { return status != writer_status::ok; }
};

struct drive_writer {
  int fd = -1;           // read-write, locked
  std::string path;      // the image
  uint64_t size = 0;     // bytes; nothing is written past them
  bool rolled_back = false;  // opening found a journal and rolled it back
  drive_writer() = default;
  drive_writer(const drive_writer&) = delete;
  drive_writer& operator=(const drive_writer&) = delete;
  ~drive_writer();
};

// One region of the image to be written with `data`.
struct image_write {
  uint64_t offset = 0;
  std::vector<unsigned char> data;
};

// Opens the drive variable's `value` for writing: locks it, rolls back a journal left
// beside it, and refuses a container (a member of an archive among them).
writer_result open_drive_writer(const std::string& value, drive_writer& out);

// Writes every region through the journal; on any failure the image is as it was.
writer_result commit_image_writes(drive_writer& writer, const std::vector<image_write>& writes);

// Rolls the journal of `file` back into the open image `fd` and removes it.
writer_result roll_back_journal(int fd, const std::string& file);
