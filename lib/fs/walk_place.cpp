#include "lib/fs/walk_place.h"

const char* walk_prefix(const walk_place& p) {
  if (p.site == walk_site::min2dos) return p.read == walk_read::start ? "min2dos" : "minix_to_dos:readdisk";
  // Numbered in the order of the zone lists: each tree's index zones from the top down, then
  // its data blocks.
  static const char* const data[4] = {"readfile1", "readfile3", "readfile6", "readfile10"};
  static const char* const index[4][4] = {
      {nullptr, nullptr, nullptr, nullptr},
      {nullptr, "readfile2", nullptr, nullptr},
      {nullptr, "readfile5", "readfile4", nullptr},
      {nullptr, "readfile9", "readfile8", "readfile7"},
  };
  const char* text = nullptr;
  if (p.read == walk_read::data && p.height < 4) text = data[p.height];
  if (p.read == walk_read::index && p.height < 4 && p.level < 4) text = index[p.height][p.level];
  return text ? text : "read_file";
}
