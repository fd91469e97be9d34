// The reference corpus: images written by an independent Minix implementation, with a record
// of every path (see tests/data/corpus/README.md); its V1/V2 file systems of 14-character
// names, and the variants (30- and 60-character names, V3 with 1 KiB and 4 KiB blocks).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct corpus_fs {
  std::string name;    // manifest name, e.g. disk0--p1a
  std::string image;   // full path of the unpacked image
  std::string var;     // KXFD0, KXHD0 or KXHD5
  std::string device;  // kx device name, e.g. hd1a
  int version = 0;     // 1, 2 or 3
  int name_len = 14;
  uint64_t offset = 0;  // byte offset of the file system in its image
  bool big_endian = false;  // the image converted to the order of a big-endian machine
};

struct corpus_record {
  std::string fs;
  std::string path;  // the bytes of the names as the file system holds them
  std::string type;  // file, dir, symlink, fifo, blk, chr
  unsigned ino = 0;
  unsigned mode = 0;
  unsigned nlink = 0;
  unsigned uid = 0, gid = 0;
  long long size = 0;
  long long atime = 0, mtime = 0, ctime = 0;
  std::string extra;  // sha256 (file), target (symlink), major,minor (device), entries joined by "/" (dir)
};

const std::vector<corpus_fs>& corpus_filesystems();
const std::vector<corpus_fs>& corpus_variant_filesystems();
// A file system of either list by its manifest name.
const corpus_fs& corpus_find(const std::string& name);
// Its records (of either list; a big-endian twin has the records of its original).
std::vector<corpus_record> corpus_records(const std::string& fs);

// The same file system on its image rewritten for a big-endian machine (every file system of
// the image converted; written once per test program).
corpus_fs corpus_big_endian(const corpus_fs& fs);

// A file system of the corpus as a test takes it: as written, or as its big-endian twin.
struct corpus_case {
  std::string fs;  // manifest name
  bool big_endian = false;
};
corpus_fs corpus_case_fs(const corpus_case& c);
// Every variant file system; the big-endian twins of every variant and of some of the
// corpus's V1 and V2 file systems, floppies and sub-partitions.
std::vector<corpus_case> corpus_variant_cases();
std::vector<corpus_case> corpus_big_endian_cases();
// A name for test names: letters, digits and "_" only.
std::string corpus_case_name(const corpus_case& c);
void PrintTo(const corpus_case& c, std::ostream* os);

// Names that the kernel refused as longer than the file system allows (op: file, mkdir,
// symlink or hardlink): none of them was made.
struct corpus_refusal {
  std::string op;
  std::string path;
};
std::vector<corpus_refusal> corpus_refused_names(const std::string& fs);

std::string sha256_hex(const std::string& data);

// A manifest of the corpus (tests/data/corpus/manifests), read from the source tree.
std::string corpus_manifest_path(const std::string& name);
