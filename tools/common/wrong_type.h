// The hints that follow a Minix file of the wrong type: a file given where a directory is
// needed, a directory where a regular file is.
#pragma once
#include <cstdint>
#include <string>

// For the tool `tool` (kxls, kxcwd), which needs a directory at `path`, of mode `mode`.
std::string not_a_directory_hint(const char* tool, const std::string& path, uint16_t mode);
// For the tool `tool` (kxcat, kxcp), which needs a regular file at `path`; empty unless it is
// a directory.
std::string not_a_file_hint(const char* tool, const std::string& path, uint16_t mode);
