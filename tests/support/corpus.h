// The reference corpus: images written by an independent Minix implementation, with a record
// of every path (see tests/data/corpus/README.md).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct corpus_fs {
  std::string name;    // manifest name, e.g. disk0--p1a
  std::string image;   // full path of the unpacked image
  std::string var;     // KXFD0, KXHD0 or KXHD5
  std::string device;  // kx device name, e.g. hd1a
  int version = 0;
};

struct corpus_record {
  std::string fs;
  std::string path;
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
std::vector<corpus_record> corpus_records(const std::string& fs);

std::string sha256_hex(const std::string& data);

// A manifest of the corpus (tests/data/corpus/manifests), read from the source tree.
std::string corpus_manifest_path(const std::string& name);
