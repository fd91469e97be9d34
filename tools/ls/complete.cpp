#include "tools/ls/complete.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lib/device/volume.h"
#include "lib/fs/path.h"
#include "platform/disk/image_drives.h"
#include "tools/common/report.h"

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

// The devices of one drive that hold a Minix file system, as their names begin with `word`.
void complete_drive(uint16_t drive, const std::string& word) {
  part_table table;
  const std::shared_ptr<drive_handle> disk = open_drive(drive);
  each_minix_device(*disk, table, [&](int i) {
    char name[10];
    parms2name(drive, static_cast<uint16_t>(i), name, table);
    if (begins_with(name, word) && is_minix(getfstype(*disk, table[i]))) print_word(name);
    return true;
  });
}

void complete_devices(const std::string& word) {
  for (const uint16_t drive : configured_drives()) complete_drive(drive, word);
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

  // What cannot be opened or read is told as a listing tells it, and offers nothing.
  volume vol;
  if (kx_status st = open_volume(device, "kxls:readdisk", "kxls", vol); st.failed()) return print_failure(st);
  uint32_t inum = ROOT_INODE;
  inode_ptr dir;
  kx_status failure;
  const lookup_status found = lookup_path(vol, components, true, dir, inum, failure);
  if (found == LOOKUP_FAILED) return print_failure(failure);
  if (found != LOOKUP_FOUND || !is_directory(dir->i_mode)) return;
  dir_data data;
  if (kx_status st = read_directory(*dir, vol, "kxls:do_ls", data); st.failed()) return print_failure(st);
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
    bool directory = is_directory(inode.i_mode);
    // A link that leads to a directory is completed as one, so that the path goes on through it;
    // one that cannot be followed within a small effort is offered as a plain name.
    if (is_symbolic_link(inode.i_mode)) {
      component_list target;
      cut_path(dir_path + std::string(name), target);
      inode_ptr end;
      uint32_t end_inum = 0;
      const lookup_status how = lookup_path(vol, target, true, end, end_inum, failure, link_limits);
      if (how == LOOKUP_FAILED) print_failure(failure);
      directory = how == LOOKUP_FOUND && is_directory(end->i_mode);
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
      complete_names(current_device, current_dir, text, text.substr(0, text.rfind('/') + 1));
    }
    return 0;
  }
  // A device alone stands for the current directory on it, as in a listing.
  const std::string typed = r == LOC_DEVICE_ONLY ? "" : path;
  const std::string lead = text.substr(0, device.size() + 1) + typed.substr(0, typed.rfind('/') + 1);
  complete_names(device, current_dir, typed, lead);
  return 0;
}
