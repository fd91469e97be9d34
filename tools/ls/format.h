// The listing record of kxls, its option word, and the three layouts of one entry on
// standard output: long, three columns, one name per line.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/device/volume.h"

struct ls_entry {
  char name[MAX_NAME_LEN + 1];  // as stored in the directory, up to the file system's name length
  uint16_t mode;
  uint16_t links;
  int32_t size;
  uint32_t atime;
  uint32_t mtime;
  uint32_t ctime;
  uint32_t ino;
  uint16_t uid;
  uint16_t gid;
  // A symbolic link's target, read for the long format; "?" stands for one that cannot be read.
  std::string target;
};

enum ls_flags : uint16_t {
  LS_LONG = 0x0001,
  LS_ALL = 0x0002,
  LS_MARK = 0x0004,
  LS_SHOW_ATIME = 0x0008,
  LS_DIR_ITSELF = 0x0010,
  LS_SHOW_CTIME = 0x0020,
  LS_BY_SIZE = 0x0040,
  LS_BY_TIME = 0x0080,
  LS_KEY_ATIME = 0x0100,
  LS_KEY_CTIME = 0x0200,
  LS_KEY_MTIME = 0x0400,
  LS_UNSORTED = 0x0800,
  LS_ONE_PER_LINE = 0x1000,
  LS_KBYTES = 0x2000,
  LS_INODE = 0x4000,
  LS_RECURSIVE = 0x8000,
};

// -n: numbers instead of owner and group names.
extern bool ls_numeric;
// Cells printed in the three-column layout over the whole run.
extern uint32_t column_count;
// The current time of the long format's date rule; tests fix it.
extern std::time_t (*ls_clock)();

void mode_string(char* out, uint16_t mode);
void print_mark(uint16_t mode);
// The 12-character date of the long format into out (14 bytes or more): time of day when
// the file's date is recent against now, else the year.
void format_date(char* out, std::time_t when, std::time_t now);
void print_long(const ls_entry& entry, uint16_t flags);
void print_column(const ls_entry& entry, uint16_t flags);
void print_line(const ls_entry& entry, uint16_t flags);
