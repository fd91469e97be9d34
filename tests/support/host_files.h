// What a copy left on the host: looked at without following links.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

// The entry's lstat; a missing entry fails the test and gives a zeroed record.
struct stat lstat_of(const std::string& path);
bool present(const std::string& path);
// Every name below `dir`, relative to it, sorted.
std::vector<std::string> names_below(const std::string& dir);
