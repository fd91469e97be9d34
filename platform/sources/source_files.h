// What the openers of VM disk images share: the name by which a library opens the very file
// that was recognised, the files a container names beside it, and the refusal of a member.
#pragma once
#include <cstdint>
#include <string>

#include "platform/byte_order.h"
#include "platform/sources/image_source.h"

// A name of the open file `fd` (/proc/self/fd/N where there is one, else `path`), so that a
// library that opens by name reads the file that was looked at, not one put in its place.
std::string source_open_name(int fd, const std::string& path);

// The directory of `path` ("." when it has none).
std::string source_directory(const std::string& path);

// `name` as a container names a file beside it: an absolute name as it is, a relative one
// against the container's directory.
std::string source_beside(const std::string& container, const std::string& name);

// Refused when a member was named: a disk image holds no archive members.
bool source_refuse_member(const source_file& file, const char* format, std::string& reason);

// Reads `len` bytes at `offset` of `fd`: the bytes read (fewer at the end), or -1.
long long source_pread(int fd, uint64_t offset, void* to, size_t len);
