/*
 * Maps drive numbers to the environment variables that name their images, and finds which drive's
 * variable names a given file, comparing by identity rather than by path.
 */
#include "platform/image_drives.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Each entry must be one drive_variable accepts: drive_using_file ignores its result and would
// read an unset buffer.
constexpr uint16_t drives[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80, 0x81};

bool same_file(const struct stat& a, const struct stat& b) {
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  // Two device nodes with different inodes can be one device, so st_rdev decides; block and
  // character numbers are separate, hence the type check.
  const bool a_dev = S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode);
  return a_dev && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
}

}  // namespace

bool drive_variable(uint16_t drive, char* var, size_t var_size) {
  if (drive < 10) {
    std::snprintf(var, var_size, "KXFD%u", static_cast<unsigned>(drive));
  } else if (drive == 0x80 || drive == 0x81) {
    std::snprintf(var, var_size, "KXHD%u", drive == 0x80 ? 0u : 5u);
  } else {
    return false;
  }
  return true;
}

std::string drive_using_file(const struct stat& file) {
  for (uint16_t drive : drives) {
    char var[8];
    drive_variable(drive, var, sizeof var);
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    // An archive's member is protected by protecting the archive.
    std::string path, member;
    split_member(value, path, member);
    struct stat image {};
    if (stat(path.c_str(), &image) == 0 && same_file(image, file)) return var;
  }
  return "";
}

void split_member(const std::string& value, std::string& file, std::string& member) {
  file = value;
  member.clear();
  // The last '#' splits: "a#b.zip#c.img" gives "a#b.zip" and "c.img".
  const size_t hash = value.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == value.size()) return;
  struct stat st {};
  // An existing file whose own name holds a '#' is taken whole.
  if (stat(value.c_str(), &st) == 0) return;
  const std::string prefix = value.substr(0, hash);
  if (stat(prefix.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  file = prefix;
  member = value.substr(hash + 1);
}
