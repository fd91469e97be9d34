// The way kxcat and kxcp reach their file, and the component list every lookup takes.
#pragma once
#include <string>
#include <vector>

#include "lib/fs/fs.h"

// An absolute path cut at "/" into its non-empty components, ended by a null entry.
struct component_list {
  std::vector<std::string> names;
  std::vector<const char*> list;
};
// False when the path has more than MAX_COMPONENTS components.
bool cut_path(const std::string& path, component_list& out);

// A located regular file with the records of its file system (fs refers to `table`, so the
// record stays where it was filled).
struct minix_file {
  part_table table;
  minix_fs fs;
  super_block sb;
  inode_ptr inode;
  uint16_t inum = ROOT_INODE;  // the inode's number
  std::string path;  // the combined path, as the messages show it
};

// Takes the location argument against KXCWD, sets up its device, loads the superblock and
// looks the file up, whatever its type; ends the program with `tool`'s texts when any of it
// fails (status 2 for a path that is not absolute).
void open_minix_file(const char* tool, const char* usage_line, const char* arg, minix_file& out);

// open_minix_file, and the end of the program also when the file is not a regular file or
// has a negative size.
void open_regular_file(const char* tool, const char* usage_line, const char* arg, minix_file& out);
