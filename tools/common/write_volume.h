// The way the writing tools reach a file system: the drive's image opened for writing beside
// its handle (platform/disk/drive_writer.h) before anything of it is read, then its volume,
// and at the end the change (lib/write/write.h) written through the journal.
#pragma once
#include <memory>
#include <string>

#include "lib/device/volume.h"
#include "lib/fs/path.h"
#include "lib/write/write.h"
#include "platform/disk/drive_writer.h"

struct writable_volume {
  std::unique_ptr<drive_writer> writer;
  volume vol;
};

// Opens `device` (a device name, as in fd0) for writing. Returns 0, or 1 once the tool's
// message is printed.
int open_writable_volume(const char* tool, const std::string& device, writable_volume& out);

// Writes what `change` made into the image; 0, or 1 once the message is printed.
int commit_change(const char* tool, writable_volume& wv, const fs_change& change);

// The message of a failed change, as "tool: path: words", with a hint where one helps.
void print_change_failure(const char* tool, const std::string& path, lib_status code);

// A location's place in a volume opened for writing: the change begun and the path looked
// up, as change_lookup gives it. Not to be moved: the change points at the volume.
struct write_place {
  writable_volume wv;
  fs_change change;
  component_list cut;
  std::string shown;  // device:path, as the messages name it
  uint32_t ino = 0, parent = 0;
  size_t missing = 0;
};
// 0, or 1 once the tool's message is printed.
int open_write_place(const char* tool, const std::string& device, const std::string& path, write_place& out);

// The device and absolute path of a location argument, taken against KXCWD as the other tools
// take it. 0, or the exit status once the message is printed (2: a path that is not absolute).
int writing_location(const char* tool, const char* usage_line, const char* arg, std::string& device, std::string& path);

// The end of a place's change: its failure `st` told, or the change written. The exit status.
int finish_change(const char* tool, write_place& place, lib_status st);
