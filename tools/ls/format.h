// The listing record of kxls, its options, and the three layouts of one entry on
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

// What kxls's options ask for, one field for each thing a letter sets (tools/ls/main.cpp
// fills it from its table of letters; -c, -u and -t set more than one).
struct ls_options {
  bool long_format = false;   // -l
  bool all = false;           // -a
  bool mark = false;          // -F
  bool show_atime = false;    // -u: the long format shows the access time
  bool dir_itself = false;    // -d
  bool show_ctime = false;    // -c: the long format shows the change time
  bool by_size = false;       // -S
  bool by_time = false;       // -t
  bool key_atime = false;     // -u: a sort by time takes the access time
  bool key_ctime = false;     // -c: a sort by time takes the change time
  bool key_mtime = false;     // -t
  bool unsorted = false;      // -f
  bool one_per_line = false;  // -1
  bool kbytes = false;        // -s
  bool inode = false;         // -i
  bool recursive = false;     // -R
  bool numeric = false;       // -n: numbers instead of owner and group names
  bool reverse = false;       // -r
};

// Cells printed in the three-column layout over the whole run.
extern uint32_t column_count;
// The current time of the long format's date rule; tests fix it.
extern std::time_t (*ls_clock)();

void mode_string(char* out, uint16_t mode);
void print_mark(uint16_t mode);
// The 12-character date of the long format into out (14 bytes or more): time of day when
// the file's date is recent against now, else the year.
void format_date(char* out, std::time_t when, std::time_t now);
void print_long(const ls_entry& entry, const ls_options& opt);
void print_column(const ls_entry& entry, const ls_options& opt);
void print_line(const ls_entry& entry, const ls_options& opt);
