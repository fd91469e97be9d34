// Disk images put into other files at test time: floppy archive formats written by libdsk's
// dsktrans, compressed copies and archives written by gzip, xz, bzip2, zstd, 7z and tar, and
// TeleDisk's advanced compression written by an encoder of the tests' own (no tool here
// writes it).
#pragma once
#include <string>
#include <vector>

#include "tests/support/fixture.h"

enum class container {
  imd, teledisk, teledisk_advanced, copyqm, gzip, xz, bzip2, zstd, zip, sevenzip,
  tar, tar_gz, tar_xz, tar_bz2, tar_zst,
};

struct container_kind {
  container kind;
  const char* name;    // for test names
  bool floppy_only;    // a floppy archive format
};
const std::vector<container_kind>& container_kinds();

// Whether this build reads the container (its library was found).
bool container_read(container kind);

// The usual ending of an archive's name: "zip", "7z", "tar", "tar.gz"...
std::string container_extension(container kind);

// Whether the container holds members by name (zip, 7z, tar plain or compressed).
bool container_holds_members(container kind);

// The image at `image` put into a container of `kind`, written in `dir`: its path. Fails the
// test (and gives "") when the tool fails.
std::string make_container(container kind, const std::string& image, const std::string& dir);

// An archive of several images (zip, 7z or a tar), each under its own base name, named `name`.
std::string make_archive(container kind, const std::vector<std::string>& images, const std::string& dir,
                         const std::string& name);

// The advanced-compressed form of a plain TeleDisk image.
fx_bytes teledisk_advanced(const fx_bytes& plain);

// Runs a shell command line with its output discarded: true when it succeeded.
bool run_quietly(const std::string& command);
