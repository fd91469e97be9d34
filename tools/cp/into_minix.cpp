/*
 * Copies host files and trees into a Minix file system as a single change, committed once at the
 * end and only if no source failed. copy_into_minix opens the target and gives each source to
 * copy_host, which writes files and links itself and passes directories to copy_directory; that
 * one calls copy_host again for each entry. They share one `inward`, whose failed flag stops the
 * remaining work and keeps the change from being committed.
 */
#include "tools/cp/into_minix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "lib/fs/path.h"
#include "tools/common/report.h"
#include "tools/common/write_volume.h"

namespace {

const char* const tool = "kxcp";

// Goes by the form of the name alone: fd0 and hd2a count as devices, fd0a and hd2e do not. Whether
// the drive is set up shows only when it is opened.
bool names_device(const char* arg) {
  std::string device, path;
  const int r = split_location(arg, device, path);
  if (r != LOC_DEVICE_PATH && r != LOC_DEVICE_ONLY) return false;
  if (device.size() < 3 || device.size() > 4 || device[2] < '0' || device[2] > '9') return false;
  if (device[0] == 'f' && device[1] == 'd') return device.size() == 3;
  return device[0] == 'h' && device[1] == 'd' && (device.size() == 3 || (device[3] >= 'a' && device[3] <= 'd'));
}

// The state of one copy. It holds references to the caller's options, change and volume, so it
// must not outlive them.
struct inward {
  const copy_options& opt;
  fs_change& change;
  const volume& vol;
  std::string device;
  // One time for the whole copy, so that the inodes it makes agree.
  uint32_t now = 0;
  // Set by refuse and refuse_change and not cleared again: one failure decides the whole copy.
  bool failed = false;
  // The host files of several links met so far, and the inodes they became: a tree's hard
  // links stay links.
  std::map<std::pair<dev_t, ino_t>, uint32_t> linked = {};
};

// Says why `what` cannot be copied; the copy as a whole then writes nothing.
void refuse(inward& in, const std::string& what, const std::string& words) {
  std::fprintf(stderr, "%s: %s: %s\n", tool, shown_err(what).c_str(), words.c_str());
  in.failed = true;
}

void refuse_change(inward& in, const std::string& what, lib_status st) {
  print_change_failure(tool, what, st);
  if (st == KX_NAME_TOO_LONG)
    print_hint("names on this file system are at most " + std::to_string(in.vol.name_len) + " characters long");
  in.failed = true;
}

// With preserve, the set-id and sticky bits, owner and times come from the host file. Without it,
// only the permission bits pass, under the umask: 04775 with umask 022 becomes 0755. The file type
// bits are masked off either way.
new_inode_meta meta_of(const inward& in, const struct stat& st) {
  new_inode_meta m;
  if (in.opt.preserve) {
    m.mode = static_cast<uint16_t>(st.st_mode & 07777);
    m.uid = static_cast<uint16_t>(st.st_uid);
    m.gid = static_cast<uint16_t>(st.st_gid);
    m.atime = static_cast<uint32_t>(st.st_atim.tv_sec);
    m.mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  } else {
    m.mode = static_cast<uint16_t>(st.st_mode & 0777 & ~in.opt.umask);
    m.uid = static_cast<uint16_t>(geteuid());
    m.gid = static_cast<uint16_t>(getegid());
    m.atime = m.mtime = in.now;
  }
  // The change time is that of the copy, even when the other times are preserved.
  m.ctime = in.now;
  return m;
}

// Appends the whole file to `data`; on failure `err` holds the system's reason.
bool read_host_file(const std::string& path, std::vector<unsigned char>& data, int& err) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  unsigned char chunk[1 << 16];
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved before close, which may set errno itself.
      err = errno;
      close(fd);
      return false;
    }
    if (r == 0) break;
    data.insert(data.end(), chunk, chunk + r);
  }
  close(fd);
  return true;
}

// CR LF into LF, as -a asks of a copy into Minix.
void to_unix_lines(std::vector<unsigned char>& data) {
  // Works in place, since `out` never runs ahead of `i`. Only a CR directly before an LF is
  // dropped: CR CR LF becomes CR LF, and a CR at the very end stays.
  size_t out = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    data[out++] = data[i];
  }
  data.resize(out);
}

// The root already ends in a slash, so "/" and "bin" give "/bin", not "//bin".
std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Declared ahead because copy_directory and copy_host call each other.
void copy_host(inward& in, const std::string& host, uint32_t parent, const std::string& parent_path,
               const std::string& name);

void copy_directory(inward& in, const std::string& host, const struct stat& st, uint32_t parent,
                    const std::string& parent_path, const std::string& name) {
  const std::string where = in.device + ":" + join(parent_path, name);
  minix_inode dir{};
  uint32_t ino = 0;
  // The parent is read through the change, not from the volume, so that a directory made earlier
  // in this copy is found too.
  lib_status s = change_read_inode(in.change, parent, dir);
  if (!s) s = change_find_entry(in.change, dir, name, ino);
  // An existing directory is merged into, and meta_of is not applied to it; anything else of that
  // name is refused. Only a missing name is created.
  if (!s && ino != 0) {
    minix_inode there{};
    s = change_read_inode(in.change, ino, there);
    if (!s && !is_directory(there.i_mode)) s = KX_NOT_A_DIRECTORY;
  } else if (!s) {
    s = make_directory(in.change, parent, name, meta_of(in, st), ino);
  }
  if (s) return refuse_change(in, where, s);
  if (in.opt.verbose) std::printf("'%s' -> '%s'\n", shown_out(host).c_str(), shown_out(where).c_str());
  DIR* d = opendir(host.c_str());
  if (!d) return refuse(in, host, std::strerror(errno));
  // The names are gathered and the stream closed before descending, so a deep tree does not hold
  // one open descriptor per level. Without the test for "." and ".." the walk would go round in
  // circles or climb out of the tree.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  // Makes the order of the copy independent of the order readdir happens to give.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (in.failed) return;
    copy_host(in, host + "/" + n, ino, join(parent_path, name), n);
  }
}

// The host file `host` as `name` in the Minix directory `parent`.
void copy_host(inward& in, const std::string& host, uint32_t parent, const std::string& parent_path,
               const std::string& name) {
  const std::string where = in.device + ":" + join(parent_path, name);
  struct stat st {};
  // lstat, so that a symbolic link is seen as itself and a link to a directory is not descended
  // into.
  if (lstat(host.c_str(), &st) != 0) return refuse(in, host, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) {
    if (!in.opt.recursive) return refuse(in, host, "is a directory (not copied without -R)");
    return copy_directory(in, host, st, parent, parent_path, name);
  }
  uint32_t written = 0;
  if (S_ISLNK(st.st_mode) && in.opt.recursive) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(host.c_str(), target.data(), target.size());
    if (n < 0) return refuse(in, host, std::strerror(errno));
    // readlink adds no terminator and returns the length, so the unused rest is cut off.
    target.resize(static_cast<size_t>(n));
    if (const lib_status s = write_symbolic_link(in.change, parent, name, meta_of(in, st), target, written))
      return refuse_change(in, where, s);
  } else {
    // Without recursion a symbolic link is followed: `st` now describes its target, and a link to
    // a directory is refused as no regular file.
    if (stat(host.c_str(), &st) != 0) return refuse(in, host, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(in, host, "is not a regular file");
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    // Device and inode number together identify a host file. If a and b are two links to one file,
    // a is written and b becomes a link to the inode a received, without being read again.
    if (const auto seen = in.linked.find(key); in.opt.recursive && seen != in.linked.end()) {
      if (const lib_status s = add_link(in.change, parent, name, seen->second)) return refuse_change(in, where, s);
      if (in.opt.verbose) std::printf("'%s' -> '%s'\n", shown_out(host).c_str(), shown_out(where).c_str());
      return;
    }
    std::vector<unsigned char> data;
    int err = 0;
    if (!read_host_file(host, data, err)) return refuse(in, host, std::strerror(err));
    if (in.opt.translate) to_unix_lines(data);
    if (const lib_status s = write_regular_file(in.change, parent, name, meta_of(in, st), in.opt.preserve, data.data(),
                                                data.size(), written))
      return refuse_change(in, where, s);
    // Recorded only once the file is written, so the map holds inodes that exist in the change. A
    // file with a single link cannot be met under a second name and is left out.
    if (st.st_nlink > 1) in.linked[key] = written;
  }
  if (in.opt.verbose) std::printf("'%s' -> '%s'\n", shown_out(host).c_str(), shown_out(where).c_str());
}

// "src/dir/" gives "dir": trailing slashes are dropped before the last name is taken.
std::string host_base_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_minix_target(const std::vector<const char*>& sources, const char* target) {
  if (!names_device(target)) return false;
  for (const char* s : sources) {
    if (names_device(s)) return false;
  }
  return true;
}

// Needs at least one source, since the first is used unconditionally when the target is no
// directory.
int copy_into_minix(const copy_options& opt, const std::vector<const char*>& sources, const char* target) {
  std::string device, path;
  if (const int st = writing_location(tool, "kxcp [-a] [-p] [-R] [-v] <path>... <drive:path>", target, device, path))
    return st;
  write_place place;
  if (const int st = open_write_place(tool, device, path, place)) return st;
  const std::string& shown = place.shown;
  const component_list& cut = place.cut;
  fs_change& change = place.change;
  const uint32_t ino = place.ino, parent = place.parent;
  const size_t missing = place.missing;
  // Filled by position, so the values must keep the order of inward's fields; failed and linked
  // take their defaults.
  inward in{opt, change, place.wv.vol, device, static_cast<uint32_t>(std::time(nullptr))};
  bool into_dir = false;
  if (ino != 0) {
    minix_inode node{};
    if (const lib_status st = change_read_inode(change, ino, node)) {
      print_change_failure(tool, shown, st);
      return 1;
    }
    into_dir = is_directory(node.i_mode);
  }
  // Only the last name may be absent: for /a/b/new, with three names, missing must be 2.
  if (ino == 0 && (missing + 1 != cut.names.size() || cut.directory)) {
    std::fprintf(stderr, "%s: %s: No such directory\n", tool, shown_err(shown).c_str());
    return 1;
  }
  if (!into_dir && sources.size() > 1) {
    std::fprintf(stderr, "%s: %s: Not a directory\n", tool, shown_err(shown).c_str());
    print_hint("several sources are copied into an existing directory");
    return 1;
  }
  if (into_dir) {
    for (const char* s : sources) {
      if (in.failed) break;
      // Into a directory, each source keeps its own base name.
      copy_host(in, s, ino, path, host_base_name(s));
    }
  } else {
    // Here the source takes the target's last name. The rebuilt parent path serves the messages;
    // the inode `parent` decides where the file goes.
    std::vector<std::string> up(cut.names.begin(), cut.names.end() - 1);
    std::string parent_path = "/";
    for (const std::string& n : up) parent_path = join(parent_path, n);
    copy_host(in, sources[0], parent, parent_path, cut.names.back());
  }
  // Sources that were copied before the failure are dropped with the change.
  if (in.failed) {
    std::fprintf(stderr, "%s: nothing was written to %s\n", tool, shown_err(device).c_str());
    return 1;
  }
  return commit_change(tool, place.wv, change);
}
