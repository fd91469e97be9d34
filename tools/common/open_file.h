// The way kxcat and kxcp reach their file.
#pragma once
#include <string>

#include "lib/fs/fs.h"
#include "lib/fs/path.h"

// A located regular file and the volume that holds it.
struct minix_file {
  volume vol;
  inode_ptr inode;
  uint32_t inum = 0;
  std::string path;  // the combined path, as the messages show it
};

// Takes the location argument against KXCWD, opens its volume and looks the file up,
// whatever its type. Returns 0, or the tool's exit status (2 for a path that is not
// absolute, else 1) once its message is printed with `tool`'s texts.
int open_minix_file(const char* tool, const char* usage_line, const char* arg, minix_file& out);

// open_minix_file, and a failure also when the file is not a regular file or has a negative
// size.
int open_regular_file(const char* tool, const char* usage_line, const char* arg, minix_file& out);
