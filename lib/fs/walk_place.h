// Where in a file's zone lists a read failed, and who was walking them: the failure's identity
// for the logic, turned into the prefix of its report only when a status is made.
#pragma once
#include <cstdint>

// Who walks the lists: read_file and the reads built like it, or min2dos's extraction.
enum class walk_site : uint8_t { read_file, min2dos };

// What the walk was doing: setting itself up (or finding memory), reading an index zone, or
// reading a data block.
enum class walk_read : uint8_t { start, index, data };

struct walk_place {
  walk_site site = walk_site::read_file;
  walk_read read = walk_read::start;
  uint8_t height = 0;  // the tree: 0 the direct zones, 1 single, 2 double, 3 triple indirect
  uint8_t level = 0;   // of an index zone: 1 lists data zones, 2 lists level-1 zones, ...
  bool operator==(const walk_place&) const = default;
};

// The prefix of the report of a failure at `p`: for read_file "readfile1" to "readfile10" by
// depth and "read_file" at the start; for min2dos "minix_to_dos:readdisk" for every read and
// "min2dos" at the start.
const char* walk_prefix(const walk_place& p);
