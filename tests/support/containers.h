// Disk images put into other files at test time: floppy archive formats written by libdsk's
// dsktrans, compressed copies and archives written by gzip, xz, bzip2, zstd and 7z, and
// TeleDisk's advanced compression written by an encoder of the tests' own (no tool here
// writes it).
#pragma once
#include <string>
#include <vector>

#include "tests/support/fixture.h"

enum class container { imd, teledisk, teledisk_advanced, copyqm, gzip, xz, bzip2, zstd, zip, sevenzip };

struct container_kind {
  container kind;
  const char* name;    // for test names
  bool floppy_only;    // a floppy archive format
};
const std::vector<container_kind>& container_kinds();

// Whether this build reads the container (its library was found).
bool container_read(container kind);

// The image at `image` put into a container of `kind`, written in `dir`: its path. Fails the
// test (and gives "") when the tool fails.
std::string make_container(container kind, const std::string& image, const std::string& dir);

// An archive of several images (zip or 7z), each under its own base name.
std::string make_archive(container kind, const std::vector<std::string>& images, const std::string& dir,
                         const std::string& name);

// The advanced-compressed form of a plain TeleDisk image.
fx_bytes teledisk_advanced(const fx_bytes& plain);

// Runs a shell command line with its output discarded: true when it succeeded.
bool run_quietly(const std::string& command);
