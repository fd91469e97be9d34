// Targets of the device layer (partition tables, recognition, superblocks, names and
// locations) and of the path folding of kxcwd.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "lib/fs/path.h"
#include "tools/cwd/normalize.h"

namespace {

// Folds `path` as kxcwd does. A path that is folded ends in "/" and keeps no "/./" or "/../";
// a "/../" that climbs above the root is refused instead.
void fold(const std::string& path) {
  if (path.size() > MAX_PATH_TEXT) return;
  // Folding may add a "/".
  std::vector<char> buffer(path.c_str(), path.c_str() + path.size() + 1);
  buffer.push_back('\0');
  quiet_stdout quiet;
  fuzz_run([&] {
    if (normalize(buffer.data(), buffer.size())) return;
    const std::string folded = buffer.data();
    if (folded.empty() || folded.back() != '/' || folded.find("/./") != std::string::npos ||
        folded.find("/../") != std::string::npos || folded.size() > path.size() + 1) {
      std::abort();
    }
  });
}

void open_fs(uint16_t drive, uint16_t index, part_table& table) {
  volume vol;
  if (init_fs(drive, index, table, vol).failed()) return;
  (void)load_super_block(vol, "fuzz:readdisk", "fuzz");
}
}  // namespace

// The bytes serve as the first fixed disk and as a floppy at once.
int fuzz_partitions(const uint8_t* data, size_t size) {
  fuzz_init();
  fake_disk_scope fake;
  fake_set_image(0x80, fuzz_bytes(data, size));
  fake_set_image(0, fuzz_bytes(data, size));
  part_table table;
  fuzz_run([&] {
    reset_geometry();
    if (get_part(0x80, table) != 0) return;
    for (int i = 0; i < part_table_entries; ++i) {
      if (table[i].type == 0) continue;
      char name[10];
      parms2name(0x80, static_cast<uint16_t>(i), name, table);
      const int t = getfstype(0x80, table[i]);
      if (is_minix(t)) fuzz_run([&] { open_fs(0x80, static_cast<uint16_t>(i), table); });
    }
  });
  for (const char* name : {"hd1a", "hd2b", "hd4d", "hd1", "fd0"}) {
    fuzz_run([&] {
      uint16_t drive = 0, index = 0;
      if (name2parms(drive, index, name, table).failed()) return;
      open_fs(drive, index, table);
    });
  }
  return 0;
}

int fuzz_text(const uint8_t* data, size_t size) {
  fuzz_init();
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.substr(0, raw.find('\0'));
  std::string device, path;
  split_location(text.c_str(), device, path);
  fold(combine_path("/", path));
  fold(text);
  fake_disk_scope fake;
  fake_set_image(0x80, std::vector<uint8_t>(512 * 64, 0));
  part_table table;
  fuzz_run([&] {
    uint16_t drive = 0, index = 0;
    (void)name2parms(drive, index, text.c_str(), table);
  });
  return 0;
}
