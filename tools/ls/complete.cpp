#include "tools/ls/complete.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lib/device/volume.h"
#include "lib/disk/contain_exit.h"
#include "lib/fs/path.h"

namespace {

bool begins_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// What following one link may read while a TAB waits: far more than the directories of a
// sound disk, far less than a damaged one can make a lookup read.
const lookup_limits link_limits = {4u << 20};

bool escaped_lines = false;

// One whole word a line.
void print_word(const std::string& word) {
  if (!escaped_lines) {
    std::printf("%s\n", word.c_str());
    return;
  }
  std::string line;
  for (const char c : word) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  std::printf("%s\n", line.c_str());
}

bool holds_minix(uint16_t drive, const part_entry& e) { return is_minix(getfstype(drive, e)); }

// The devices of one drive that hold a Minix file system, as their names begin with `word`.
void complete_drive(uint16_t drive, const std::string& word) {
  part_table table;
  reset_geometry();
  if (get_part(drive, table) != 0) return;
  const int entries = drive < 0x80 ? 1 : part_table_entries;
  for (int i = 0; i < entries; ++i) {
    if (table[i].type == 0) continue;
    char name[10];
    parms2name(drive, static_cast<uint16_t>(i), name, table);
    if (begins_with(name, word) && holds_minix(drive, table[i])) print_word(name);
  }
}

void complete_devices(const std::string& word) {
  for (int n = 0; n <= 9; ++n) {
    const std::string var = "KXFD" + std::to_string(n);
    const char* value = std::getenv(var.c_str());
    if (!value || !*value) continue;
    run_contained([&] { complete_drive(static_cast<uint16_t>(n), word); });
  }
  const std::pair<const char*, uint16_t> disks[] = {{"KXHD0", 0x80}, {"KXHD5", 0x81}};
  for (const auto& disk : disks) {
    const char* value = std::getenv(disk.first);
    if (!value || !*value) continue;
    const uint16_t drive = disk.second;
    run_contained([&] { complete_drive(drive, word); });
  }
}

// The names of the directory that `typed` (the path as typed, relative to `current_dir`
// unless absolute) leads to, each printed after `lead`, the word up to the path's last "/".
void complete_names(const std::string& device, const std::string& current_dir, const std::string& typed,
                    const std::string& lead) {
  const size_t slash = typed.rfind('/');
  const std::string dir_typed = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string stem = typed.substr(dir_typed.size());
  const std::string dir_path = dir_typed.empty() ? current_dir : combine_path(current_dir, dir_typed);
  if (dir_path.empty() || dir_path[0] != '/' || dir_path.size() > MAX_PATH_TEXT) return;
  component_list components;
  cut_path(dir_path, components);

  volume vol;
  open_volume(device, "kxls:readdisk", "kxls", vol);
  uint32_t inum = ROOT_INODE;
  inode_ptr dir;
  if (lookup_path(vol, components, true, dir, inum) != LOOKUP_FOUND || (dir->i_mode & I_TYPE) != I_DIRECTORY) return;
  const dir_data data = read_directory(*dir, vol, "kxls:do_ls");
  std::unordered_set<std::string_view> offered;
  for (uint32_t i = 0; i < data.count; ++i) {
    const dir_slot d = data.entry(i);
    if (d.d_ino == 0) continue;
    const std::string_view name = d.name();
    // One name a line: a name holding a line end can be offered only escaped. Neither is one
    // holding a "/", which no path can reach; a name the directory holds twice is offered once.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
    if (!escaped_lines && name.find('\n') != std::string_view::npos) continue;
    if (!begins_with(name, stem) || !offered.insert(name).second) continue;
    minix_inode inode;
    if (read_inode(vol, d.d_ino, inode) != 0) continue;
    bool directory = (inode.i_mode & I_TYPE) == I_DIRECTORY;
    // A link that leads to a directory is completed as one, so that the path goes on through it;
    // one that cannot be followed within a small effort is offered as a plain name.
    if ((inode.i_mode & I_TYPE) == I_SYMBOLIC_LINK) {
      component_list target;
      cut_path(dir_path + std::string(name), target);
      run_contained([&] {
        inode_ptr end;
        uint32_t end_inum = 0;
        directory = lookup_path(vol, target, true, end, end_inum, link_limits) == LOOKUP_FOUND &&
                    (end->i_mode & I_TYPE) == I_DIRECTORY;
      });
    }
    print_word(lead + std::string(name) + (directory ? "/" : ""));
  }
}

}  // namespace

int complete_location(const char* word, bool escaped) {
  escaped_lines = escaped;
  std::string device, path;
  const int r = split_location(word, device, path);
  if (r == LOC_MISSING) return 0;
  std::string current_device, current_dir;
  current_location(current_device, current_dir);
  if (current_dir.empty() || current_dir.back() != '/') current_dir += '/';

  const std::string text = word;
  if (r == LOC_EMPTY || r == LOC_NO_COLON) {
    // No colon yet: a device name being typed, or a path on the current device.
    if (text.empty() || text[0] != '/') complete_devices(text);
    if (!current_device.empty()) {
      run_contained([&] { complete_names(current_device, current_dir, text, text.substr(0, text.rfind('/') + 1)); });
    }
    return 0;
  }
  // A device alone stands for the current directory on it, as in a listing.
  const std::string typed = r == LOC_DEVICE_ONLY ? "" : path;
  const std::string lead = text.substr(0, device.size() + 1) + typed.substr(0, typed.rfind('/') + 1);
  run_contained([&] { complete_names(device, current_dir, typed, lead); });
  return 0;
}
