// Sector reads by absolute sector number, the drive geometry found on first use, and the
// library's status codes with the failure record every layer hands back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/disk/bios_disk.h"
#include "platform/disk/drive_handle.h"

using lib_status = int16_t;

// Codes of the library's own (the BIOS statuses 1 to 255 and 8 share the number space).
enum : lib_status {
  KX_NO_MEMORY = 8,
  KX_NO_KXCWD = 2001,
  KX_BAD_KXCWD = 2002,
  KX_NOT_MINIX = 2003,
  KX_BAD_PARTITIONING = 2004,
  KX_NOT_ENOUGH_MEMORY = 2005,
  KX_BEYOND_DISK = 2006,
  KX_BAD_DEVICE_NAME = 2007,
  KX_WHOLE_DISK = 2008,
  KX_NO_PARTITION = 2009,
  KX_NO_ENV_SPACE = 2010,
  KX_DAMAGED_FILE = 2011,
  KX_DAMAGED_DIRECTORY = 2012,
  KX_BAD_INODE = 2013,
  KX_DAMAGED_LINK = 2014,
  KX_REPEATED_ZONE = 2015,
  KX_ENV_NOT_SAVED = 2020,
  KX_NO_PARENT_ENV = 2021,
};

// What an operation of the library that can fail hands back: 0, or the code of the failure
// with the prefix its message begins with ("name2parms", "readfile3", "kxls:readdisk"). The
// tool that gets it decides what is printed and whether the run goes on.
struct kx_status {
  lib_status code = 0;
  std::string prefix;
  // Text that follows the code's message on its line (the session file's trouble).
  std::string detail;
  // Advice for a person at a terminal, worked out only when asked for (it may read the disk);
  // empty when there is none.
  std::function<std::string()> hint;
  bool failed() const { return code != 0; }
};
inline kx_status kx_failure(std::string prefix, lib_status code, std::function<std::string()> hint = {}) {
  kx_status st;
  st.code = code;
  st.prefix = std::move(prefix);
  st.hint = std::move(hint);
  return st;
}

// The geometry a drive's handle keeps, found at its first read: its requests by cylinder,
// head and sector reach total_sects sectors.
const disk_geometry& current_geometry(const drive_handle& drive);

// Sectors below total_sects are read by cylinder, head and sector; those past it, when the
// drive reports the extensions, by number. A sector that neither reaches gives KX_BEYOND_DISK.
// Threads may read one drive at once.
lib_status readdisk(drive_handle& drive, uint32_t sector, uint16_t count, void* buffer);
// Forgets the geometry, so that the next read finds it anew (not while others read the drive).
void reset_geometry(drive_handle& drive);
lib_status get_geometry(drive_handle& drive);
// The number of sectors readdisk reaches on the drive (0 before its geometry is found),
// asking the extensions if they have not been asked yet.
uint32_t disk_sectors(drive_handle& drive);

struct floppy_probe_result {
  lib_status status;  // 0, or the BIOS status of the request that failed
  int16_t tracks, heads, sectors;
};
floppy_probe_result probe_floppy(drive_handle& drive);

// The message of a status, or null when the table has none.
const char* lib_message(int code);

// The line that tells of a failure, without its line end: the prefix, ": " and the status's
// message (or "Error number" and the code), then the detail.
std::string error_text(const std::string& prefix, int code);
std::string failure_text(const kx_status& st);
