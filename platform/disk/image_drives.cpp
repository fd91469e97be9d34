#include "platform/disk/image_drives.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disk/bios_disk.h"

namespace {

constexpr uint16_t drives[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, FIRST_FIXED_DISK, SECOND_FIXED_DISK};
static_assert(sizeof drives / sizeof drives[0] == FLOPPY_DRIVES + 2);

struct file_id {
  dev_t dev;
  ino_t ino;
};

std::string first_line(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return "";
  char buf[4096];
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got) return "";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void add_file(const std::string& path, std::vector<file_id>& ids) {
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) ids.push_back({st.st_dev, st.st_ino});
}

// The file that the block device `device` writes to, when the host names one: the backing
// file of a loop device.
void add_backing_file(dev_t device, std::vector<file_id>& ids) {
  const std::string dir = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  add_file(first_line(dir + "/loop/backing_file"), ids);
}

// The file itself, and for a block device the file behind it.
std::vector<file_id> ids_of(const struct stat& file) {
  std::vector<file_id> ids = {{file.st_dev, file.st_ino}};
  if (S_ISBLK(file.st_mode)) add_backing_file(file.st_rdev, ids);
  return ids;
}

// A drive's image: the same, and what its loop device says of its backing file, which holds
// where the file system's paths do not reach it. Found once for each image, so that a copy
// that has used up its descriptors still knows them.
const std::vector<file_id>& image_ids(const char* path, const struct stat& image) {
  struct known {
    dev_t dev;
    ino_t ino;
    dev_t rdev;
    std::vector<file_id> ids;
  };
  static std::deque<known> images;  // its elements stay where they are, and as they are
  static std::mutex images_lock;      // the copy's threads ask at once
  const std::lock_guard<std::mutex> hold(images_lock);
  for (const known& k : images) {
    if (k.dev == image.st_dev && k.ino == image.st_ino && k.rdev == image.st_rdev) return k.ids;
  }
  std::vector<file_id> ids = ids_of(image);
  if (S_ISBLK(image.st_mode) && major(image.st_rdev) == LOOP_MAJOR) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    loop_info64 info{};
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
      ids.push_back({static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)});
    }
    if (fd >= 0) close(fd);
  }
  images.push_back({image.st_dev, image.st_ino, image.st_rdev, ids});
  return images.back().ids;
}

bool same_file(const char* image_path, const struct stat& a, const struct stat& b) {
  const bool a_dev = S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode);
  if (a_dev && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev) return true;
  const std::vector<file_id>& mine = image_ids(image_path, a);
  for (const file_id& x : ids_of(b)) {
    for (const file_id& y : mine) {
      if (x.dev == y.dev && x.ino == y.ino) return true;
    }
  }
  return false;
}

}  // namespace

bool drive_variable(uint16_t drive, char* var, size_t var_size) {
  if (drive < FLOPPY_DRIVES) {
    std::snprintf(var, var_size, "KXFD%u", static_cast<unsigned>(drive));
  } else if (drive == FIRST_FIXED_DISK || drive == SECOND_FIXED_DISK) {
    std::snprintf(var, var_size, "KXHD%u", drive == FIRST_FIXED_DISK ? 0u : 5u);
  } else {
    return false;
  }
  return true;
}

std::vector<uint16_t> configured_drives() {
  std::vector<uint16_t> out;
  for (uint16_t drive : drives) {
    char var[8];
    drive_variable(drive, var, sizeof var);
    const char* value = std::getenv(var);
    if (value && *value) out.push_back(drive);
  }
  return out;
}

std::string drive_using_file(const struct stat& file) {
  for (uint16_t drive : configured_drives()) {
    char var[8];
    drive_variable(drive, var, sizeof var);
    const char* value = std::getenv(var);
    // An archive's member is protected by protecting the archive.
    std::string path, member;
    split_member(value, path, member);
    struct stat image {};
    if (stat(path.c_str(), &image) == 0 && same_file(path.c_str(), image, file)) return var;
  }
  return "";
}

void split_member(const std::string& value, std::string& file, std::string& member) {
  file = value;
  member.clear();
  const size_t hash = value.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == value.size()) return;
  struct stat st {};
  if (stat(value.c_str(), &st) == 0) return;
  const std::string prefix = value.substr(0, hash);
  if (stat(prefix.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  file = prefix;
  member = value.substr(hash + 1);
}
