// Sector reads by absolute sector number, the drive geometry found on first use, the
// library's status codes and the one reporting routine.
#pragma once
#include <cstdint>
#include <string>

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
};

// How far the BIOS extensions reach on the drive, asked the first time a sector past
// cylinder/head/sector reach is wanted.
enum class disk_extensions : uint8_t { not_asked, none, present };

struct disk_geometry {
  int16_t cylinders;     // floppy: tracks; fixed disk: highest cylinder number
  int16_t heads;
  int16_t sectors;       // 0: no geometry obtained yet
  uint32_t total_sects;  // first sector number past cylinder/head/sector reach
  uint16_t drive;        // the drive it belongs to
  disk_extensions extensions;
  uint64_t drive_sects;  // with the extensions present: the drive's sectors (readdisk's limit)
};

// The cached geometry of the drive read last.
const disk_geometry& current_geometry();

// Sectors below total_sects are read by cylinder, head and sector; those past it, when the
// drive reports the extensions, by number. A sector that neither reaches gives KX_BEYOND_DISK.
lib_status readdisk(uint16_t drive, uint32_t sector, uint16_t count, void* buffer);
void reset_geometry();
lib_status get_geometry(uint16_t drive);
// The number of sectors readdisk reaches on the drive of the cached geometry (0 without one),
// asking the extensions if they have not been asked yet.
uint32_t disk_sectors();

struct floppy_probe_result {
  lib_status status;  // 0, or the BIOS status of the request that failed
  int16_t tracks, heads, sectors;
};
floppy_probe_result probe_floppy(uint16_t drive);

// The message of a status, or null when the table has none.
const char* lib_message(int code);

// Prints the prefix, ": " and the status's message (or "Error number" and the code) on
// standard error; report_error then ends the program.
void print_error(const char* prefix, int code);
[[noreturn]] void report_error(const char* prefix, int code);
[[noreturn]] void report_error2(const char* word1, const char* word2, int code);

// Advice for a person at a terminal: after the message of a failure whose cause can be seen,
// one line "kx: hint: " and what to do, on standard error when it is a terminal. Elsewhere
// nothing is added, so every message stays as scripts know it.
bool hints_wanted();
void print_hint(const std::string& text);  // an empty text prints nothing

// How a report ends the program: exit(status) unless a harness installs its own handler,
// which must not return (the fuzz targets throw). Returns the handler it replaces.
using kx_exit_handler = void (*)(int status);
kx_exit_handler kx_set_exit_handler(kx_exit_handler handler);
[[noreturn]] void kx_exit(int status);
