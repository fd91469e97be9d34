#include "tools/mount/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/disk/image_disk.h"

namespace {

// Nothing under a read-only mount changes: the kernel keeps what it is told for as long as it
// likes (an image changed underneath fails every later read instead).
constexpr double cache_seconds = 365.0 * 24 * 60 * 60;
// Entries read from a directory at a time by readdir.
constexpr uint32_t readdir_chunk_entries = 256;
// Directories whose names are kept for lookups, the ones looked in last: a listing's lookups
// come one directory at a time, and each would otherwise read its directory whole; several
// readers at once each walk their own.
constexpr size_t kept_directories = 8;

// Without opendir and releasedir requests (where the kernel can do without them) a listing
// costs half the round trips; each readdir then finds its directory itself.
std::atomic<bool> stateless_directories{false};

mount_tree& tree_of(fuse_req_t req) { return *static_cast<mount_tree*>(fuse_req_userdata(req)); }

// FUSE's root is node 1: the mounted directory takes it, and Minix inode 1 takes that
// directory's number, so every node is one inode and every inode one node.
uint32_t inode_of(const mount_tree& t, fuse_ino_t node) {
  if (node == FUSE_ROOT_ID) return t.root;
  if (node == t.root) return ROOT_INODE;
  return static_cast<uint32_t>(node);
}
fuse_ino_t node_of(const mount_tree& t, uint32_t ino) { return inode_of(t, ino); }

// A failure in the log (standard error, or syslog in the background), said once while the
// same one comes again: the kernel retries a failed read page by page.
void log_failure(uint32_t ino, const std::string& text) {
  static std::mutex lock;
  static std::string last;
  std::string line = "kxmount: inode " + std::to_string(ino) + ": " + text;
  const std::lock_guard<std::mutex> hold(lock);
  if (line == last) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  last = std::move(line);
}

bool known_type(uint16_t mode) {
  switch (file_type(mode)) {
    case I_REGULAR:
    case I_DIRECTORY:
    case I_CHAR_SPECIAL:
    case I_BLOCK_SPECIAL:
    case I_SYMBOLIC_LINK:
    case I_NAMED_PIPE:
    case I_SOCKET:
      return true;
    default:
      return false;
  }
}

bool holds_zones(uint16_t mode) { return is_regular(mode) || is_directory(mode) || is_symbolic_link(mode); }

// The inode `ino`, or the error to answer with, its cause logged.
int inode_for(const mount_tree& t, uint32_t ino, minix_inode& out) {
  if (const lib_status st = read_inode(t.vol, ino, out)) {
    log_failure(ino, error_text("get_inode", st));
    return EIO;
  }
  if (drive_changed(*t.vol.disk)) return EIO;
  if (!known_type(out.i_mode)) {
    char text[64];
    std::snprintf(text, sizeof text, "no file type in its mode 0%o", static_cast<unsigned>(out.i_mode));
    log_failure(ino, text);
    return EIO;
  }
  if (out.i_size < 0 && holds_zones(out.i_mode)) {
    log_failure(ino, "File is damaged: its size is negative");
    return EIO;
  }
  return 0;
}

// Answers the request with `error` when there is one (not 0): true once answered.
bool answered(fuse_req_t req, int error) {
  if (error) fuse_reply_err(req, error);
  return error != 0;
}

// The inode of the request's node: false once the request is answered with an error.
bool inode_of_request(fuse_req_t req, fuse_ino_t node, uint32_t& ino, minix_inode& n) {
  ino = inode_of(tree_of(req), node);
  return !answered(req, inode_for(tree_of(req), ino, n));
}

void fill_stat(const mount_tree& t, uint32_t ino, const minix_inode& n, struct stat& st) {
  st = {};
  st.st_ino = ino;
  // Minix keeps the type in the bits and codes POSIX gives it.
  st.st_mode = n.i_mode;
  st.st_nlink = n.i_nlinks;
  st.st_uid = n.i_uid;
  st.st_gid = n.i_gid;
  st.st_size = n.i_size;
  st.st_blksize = t.vol.block_size;
  st.st_atim.tv_sec = static_cast<time_t>(n.i_atime);
  st.st_mtim.tv_sec = static_cast<time_t>(n.i_mtime);
  st.st_ctim.tv_sec = static_cast<time_t>(n.i_ctime);
  const uint16_t type = file_type(n.i_mode);
  if (type == I_CHAR_SPECIAL || type == I_BLOCK_SPECIAL) {
    // The device number in the first zone slot, major and minor a byte each, as Minix and
    // Linux keep it.
    st.st_rdev = makedev((n.i_zone[0] >> 8) & 0xFF, n.i_zone[0] & 0xFF);
  }
  if (holds_zones(n.i_mode)) {
    // What a walk that stops early has counted is what the file is known to hold.
    zone_summary zones;
    summarize_zones(t.vol, n, zones);
    st.st_blocks = static_cast<blkcnt_t>(zones.zones * t.vol.zone_bytes / S_BLKSIZE);
  }
}

// Names of a directory, kept for the lookups in it.
struct directory_names {
  uint32_t ino = 0;
  dir_data data;
  std::unordered_map<std::string_view, uint32_t> names;  // into data.bytes; the first of a name
};
// Held while a lookup goes through the list, never while a directory is read: lookups in
// two directories read them at once, and two in one not yet kept may both read it.
std::mutex kept_lock;
std::list<std::shared_ptr<const directory_names>> kept;

std::shared_ptr<const directory_names> kept_names(uint32_t ino) {
  const std::lock_guard<std::mutex> hold(kept_lock);
  auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& d) { return d->ino == ino; });
  if (it == kept.end()) return nullptr;
  if (it != kept.begin()) kept.splice(kept.begin(), kept, it);
  return kept.front();
}

void keep_names(std::shared_ptr<const directory_names> d) {
  const std::lock_guard<std::mutex> hold(kept_lock);
  auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k->ino == d->ino; });
  if (it != kept.end()) {
    kept.erase(it);
  } else if (kept.size() >= kept_directories) {
    kept.pop_back();
  }
  kept.push_front(std::move(d));
}

// The inode number that `name` has in directory `ino` (0: none), or the error to answer with.
int find_name(const mount_tree& t, uint32_t ino, const minix_inode& dir, const char* name, uint32_t& found) {
  found = 0;
  std::shared_ptr<const directory_names> names = kept_names(ino);
  if (!names) {
    std::shared_ptr<directory_names> d;
    try {
      d = std::make_shared<directory_names>();
    } catch (const std::bad_alloc&) {
      log_failure(ino, error_text("get_inode", KX_NO_MEMORY));
      return EIO;
    }
    d->ino = ino;
    if (kx_status st = read_directory(dir, t.vol, "get_inode", d->data); st.failed()) {
      log_failure(ino, failure_text(st));
      return EIO;
    }
    if (drive_changed(*t.vol.disk)) return EIO;
    try {
      d->names.reserve(d->data.count);
      for (uint32_t i = 0; i < d->data.count; ++i) {
        const dir_slot e = d->data.entry(i);
        if (e.d_ino != 0) d->names.emplace(e.name(), e.d_ino);
      }
    } catch (const std::bad_alloc&) {
      log_failure(ino, error_text("get_inode", KX_NO_MEMORY));
      return EIO;
    }
    names = d;
    keep_names(std::move(d));
  }
  const auto hit = names->names.find(name);
  if (hit != names->names.end()) found = hit->second;
  return 0;
}

void op_init(void*, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
    conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
    stateless_directories.store(true);
  }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const mount_tree& t = tree_of(req);
  uint32_t dir_ino = 0;
  minix_inode dir;
  if (!inode_of_request(req, parent, dir_ino, dir)) return;
  if (answered(req, !is_directory(dir.i_mode) ? ENOTDIR : 0)) return;
  // As Linux's own Minix driver: a longer name is no name of this file system.
  if (answered(req, std::strlen(name) > t.vol.name_len ? ENAMETOOLONG : 0)) return;
  uint32_t ino = 0;
  if (answered(req, find_name(t, dir_ino, dir, name, ino))) return;
  fuse_entry_param entry{};
  entry.entry_timeout = cache_seconds;
  if (ino != 0) {
    minix_inode n;
    if (answered(req, inode_for(t, ino, n))) return;
    entry.ino = node_of(t, ino);
    entry.attr_timeout = cache_seconds;
    fill_stat(t, ino, n, entry.attr);
  }
  // Node 0: the name is not there, and the kernel keeps that too.
  fuse_reply_entry(req, &entry);
}

void op_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
  const mount_tree& t = tree_of(req);
  uint32_t ino = 0;
  minix_inode n;
  if (!inode_of_request(req, node, ino, n)) return;
  struct stat st;
  fill_stat(t, ino, n, st);
  fuse_reply_attr(req, &st, cache_seconds);
}

void op_readlink(fuse_req_t req, fuse_ino_t node) {
  const mount_tree& t = tree_of(req);
  uint32_t ino = 0;
  minix_inode n;
  if (!inode_of_request(req, node, ino, n)) return;
  if (answered(req, !is_symbolic_link(n.i_mode) ? EINVAL : 0)) return;
  std::string target;
  if (const lib_status st = read_link(t.vol, n, target)) {
    log_failure(ino, error_text("read_link", st));
    fuse_reply_err(req, EIO);
    return;
  }
  if (answered(req, drive_changed(*t.vol.disk) ? EIO : 0)) return;
  fuse_reply_readlink(req, target.c_str());
}

// An open file or directory: its inode, read once, and how much of it can be read.
struct open_node {
  uint32_t ino = 0;
  minix_inode inode{};
  uint64_t reach = 0;  // a regular file: bytes readable; a directory: entries
  // Damage was seen: reads go past the kernel's page cache, so that each gets all the bytes
  // before the damage and fails only from there.
  bool exact = false;
  // Two reads of one directory may be answered at once.
  std::atomic<bool> bad_names_logged{false};
};

open_node* node_in(fuse_file_info* fi) { return reinterpret_cast<open_node*>(static_cast<uintptr_t>(fi->fh)); }

uint32_t zone_count(const volume& vol) { return vol.variant.version == 1 ? vol.sb.s_nzones : vol.sb.s_zones; }

// The zone lists of an opened inode, walked once: a zone they name twice is damage, as for
// every other tool; what cannot be read fails when it is read. `damaged`: the walk met a
// failure or damage, or a zone past the file system.
int walk_lists(const mount_tree& t, uint32_t ino, const minix_inode& n, zone_summary& zones, bool& damaged) {
  const kx_status st = summarize_zones(t.vol, n, zones);
  damaged = st.failed() || zones.damage != 0 || zones.highest >= zone_count(t.vol);
  if (!st.failed() && zones.damage == KX_REPEATED_ZONE && !is_regular(n.i_mode)) {
    // A directory's lists are refused whole, as its whole read refuses them.
    log_failure(ino, error_text("get_inode", KX_REPEATED_ZONE));
    return EIO;
  }
  if (st.failed()) {
    zones.damage = 0;
    zones.reach = static_cast<uint64_t>(n.i_size);
  }
  return 0;
}

void open_node_reply(fuse_req_t req, fuse_file_info* fi, open_node* h) {
  fi->fh = reinterpret_cast<uintptr_t>(h);
  fi->keep_cache = 1;
  fi->noflush = 1;
  if (fuse_reply_open(req, fi) != 0) delete h;
}

void op_open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  const mount_tree& t = tree_of(req);
  if (answered(req, (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) ? EROFS : 0)) return;
  uint32_t ino = 0;
  minix_inode n;
  if (!inode_of_request(req, node, ino, n)) return;
  if (!is_regular(n.i_mode)) {
    fuse_reply_err(req, is_directory(n.i_mode) ? EISDIR : EINVAL);
    return;
  }
  zone_summary zones;
  bool damaged = false;
  if (answered(req, walk_lists(t, ino, n, zones, damaged))) return;
  const uint64_t reach = zones.damage == KX_REPEATED_ZONE ? zones.reach : UINT64_MAX;
  open_node* h = new (std::nothrow) open_node{ino, n, reach, damaged};
  if (answered(req, !h ? ENOMEM : 0)) return;
  fi->direct_io = damaged ? 1 : 0;
  open_node_reply(req, fi, h);
}

// Through the page cache a short read would make the kernel take the file for shorter: there
// a read that meets damage fails whole. Past the cache it gives the bytes before the damage,
// and the next read fails.
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const mount_tree& t = tree_of(req);
  const open_node& h = *node_in(fi);
  const uint64_t file_size = static_cast<uint64_t>(h.inode.i_size);
  const uint64_t from = static_cast<uint64_t>(off);
  if (off < 0 || from >= file_size) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  size_t length = static_cast<size_t>(std::min<uint64_t>(size, file_size - from));
  if (from + length > h.reach) {
    // Past the first zone named twice the lists say nothing that can be believed.
    if (!h.exact || from >= h.reach) {
      log_failure(h.ino, lib_message(KX_REPEATED_ZONE));
      fuse_reply_err(req, EIO);
      return;
    }
    length = static_cast<size_t>(h.reach - from);
  }
  // A buffer for every thread's reads: the kernel asks for at most its max_read at a time.
  thread_local std::vector<unsigned char> buffer;
  try {
    if (buffer.size() < length) buffer.resize(length);
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  size_t got = 0;
  if (kx_status st = read_file_range(t.vol, h.inode, from, length, buffer.data(), got); st.failed()) {
    log_failure(h.ino, failure_text(st));
    if (answered(req, !h.exact || got == 0 ? EIO : 0)) return;
  }
  if (answered(req, drive_changed(*t.vol.disk) ? EIO : 0)) return;
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete node_in(fi);
  fuse_reply_err(req, 0);
}

// A directory read: its inode, and the entries its lists reach, or the error to answer with;
// `h` as it is made.
int open_directory(const mount_tree& t, fuse_ino_t node, open_node& h) {
  h.ino = inode_of(t, node);
  if (const int error = inode_for(t, h.ino, h.inode)) return error;
  if (!is_directory(h.inode.i_mode)) return ENOTDIR;
  if (h.inode.i_size > MAX_DIRECTORY_BYTES) {
    log_failure(h.ino, error_text("get_inode", KX_DAMAGED_DIRECTORY));
    return EIO;
  }
  zone_summary zones;
  if (const int error = walk_lists(t, h.ino, h.inode, zones, h.exact)) return error;
  // Entries past what the lists reach are free slots, as in a directory's whole read.
  const uint64_t bytes = zones.damage == KX_DAMAGED_FILE ? zones.reach : static_cast<uint64_t>(h.inode.i_size);
  h.reach = bytes / t.vol.dir_entry_size;
  return 0;
}

void op_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  // Taken by the kernel for success, and for every directory from now on.
  if (answered(req, stateless_directories.load() ? ENOSYS : 0)) return;
  open_node* h = new (std::nothrow) open_node;
  if (answered(req, !h ? ENOMEM : 0)) return;
  if (const int error = open_directory(tree_of(req), node, *h)) {
    delete h;
    fuse_reply_err(req, error);
    return;
  }
  fi->cache_readdir = 1;
  open_node_reply(req, fi, h);
}

// The type of entry `ino` for readdir, as its inode gives it; unknown when it cannot be had
// (its lookup then fails and says why).
mode_t entry_type(const mount_tree& t, uint32_t ino) {
  minix_inode n;
  if (read_inode(t.vol, ino, n) || !known_type(n.i_mode)) return 0;
  return file_type(n.i_mode);
}

// Offsets are entry indices: entry i is handed over with offset i + 1, where the next read
// begins, the same however the directory is read in pieces. `plus`: each entry goes with its
// attributes, as a lookup would answer, which saves `ls -l` a request per entry.
void list_directory(fuse_req_t req, fuse_ino_t node, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  const mount_tree& t = tree_of(req);
  open_node found;
  if (fi->fh == 0 && answered(req, open_directory(t, node, found))) return;
  open_node& h = fi->fh == 0 ? found : *node_in(fi);
  const uint32_t esize = t.vol.dir_entry_size;
  std::vector<char> out;
  dir_data chunk;
  try {
    out.resize(size);
    chunk.bytes.resize(size_t{readdir_chunk_entries} * esize);
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  chunk.vol = &t.vol;
  size_t used = 0;
  bool full = false;
  for (uint64_t index = off < 0 ? 0 : static_cast<uint64_t>(off); index < h.reach && !full;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(readdir_chunk_entries, h.reach - index));
    size_t got = 0;
    const kx_status st = read_file_range(t.vol, h.inode, index * esize, size_t{n} * esize, chunk.bytes.data(), got);
    if (st.failed()) {
      log_failure(h.ino, failure_text(st));
      // What was gathered goes out; the next read begins at the entry that failed.
      if (answered(req, used == 0 ? EIO : 0)) return;
      break;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const dir_slot e = chunk.entry(i);
      if (e.d_ino == 0) continue;
      const std::string name(e.name());
      // The kernel refuses a whole listing for one such name.
      if (name.empty() || name.find('/') != std::string::npos) {
        if (!h.bad_names_logged.exchange(true)) {
          log_failure(h.ino, "an entry whose name is empty or holds a '/' is left out");
        }
        continue;
      }
      const off_t next = static_cast<off_t>(index + i + 1);
      size_t need = 0;
      if (plus) {
        fuse_entry_param entry{};
        minix_inode inode;
        // One that cannot be had goes without attributes (node 0): its lookup fails and says why.
        if (read_inode(t.vol, e.d_ino, inode) == 0 && known_type(inode.i_mode) &&
            !(inode.i_size < 0 && holds_zones(inode.i_mode))) {
          entry.ino = node_of(t, e.d_ino);
          entry.entry_timeout = cache_seconds;
          entry.attr_timeout = cache_seconds;
          fill_stat(t, e.d_ino, inode, entry.attr);
        } else {
          entry.attr.st_ino = e.d_ino;
        }
        need = fuse_add_direntry_plus(req, out.data() + used, size - used, name.c_str(), &entry, next);
      } else {
        struct stat st_entry {};
        st_entry.st_ino = e.d_ino;
        st_entry.st_mode = entry_type(t, e.d_ino);
        need = fuse_add_direntry(req, out.data() + used, size - used, name.c_str(), &st_entry, next);
      }
      if (need > size - used) {
        full = true;
        break;
      }
      used += need;
    }
    index += n;
  }
  if (answered(req, drive_changed(*t.vol.disk) ? EIO : 0)) return;
  fuse_reply_buf(req, out.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t off, fuse_file_info* fi) {
  list_directory(req, node, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t off, fuse_file_info* fi) {
  list_directory(req, node, size, off, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete node_in(fi);
  fuse_reply_err(req, 0);
}

// As Linux's own Minix driver counts: blocks of the data zones, free ones from the zone
// bitmap, free inodes from the inode bitmap (both read once: nothing under the mount changes).
void op_statfs(fuse_req_t req, fuse_ino_t) {
  const mount_tree& t = tree_of(req);
  static std::mutex lock;
  static free_counts counted;
  static bool looked = false;
  free_counts free;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (!looked) {
      if (const lib_status st = count_free(t.vol, counted)) {
        log_failure(ROOT_INODE, error_text("statfs", st));
        fuse_reply_err(req, EIO);
        return;
      }
      if (!counted.counted) log_failure(ROOT_INODE, "a bitmap is shorter than the superblock's counts: no free counts");
      looked = true;
    }
    free = counted;
  }
  if (answered(req, drive_changed(*t.vol.disk) ? EIO : 0)) return;
  const uint32_t zones = zone_count(t.vol);
  const uint32_t shift = static_cast<uint32_t>(t.vol.sb.s_log_zone_size);
  struct statvfs s {};
  s.f_bsize = t.vol.block_size;
  s.f_frsize = t.vol.block_size;
  s.f_blocks = zones > t.vol.sb.s_firstdatazone ? fsblkcnt_t{zones - t.vol.sb.s_firstdatazone} << shift : 0;
  // A bitmap left blank by its writer would count more free than there is.
  s.f_bfree = std::min<fsblkcnt_t>(fsblkcnt_t{free.zones} << shift, s.f_blocks);
  s.f_bavail = s.f_bfree;
  s.f_files = t.vol.sb.s_ninodes;
  s.f_ffree = std::min(free.inodes, t.vol.sb.s_ninodes);
  s.f_favail = s.f_ffree;
  s.f_namemax = t.vol.name_len;
  s.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &s);
}

// Everything that would change the tree.
void refuse(fuse_req_t req) { fuse_reply_err(req, EROFS); }
void op_setattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { refuse(req); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); }
void op_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); }
void op_unlink(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); }
void op_rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) { refuse(req); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); }
void op_write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) { refuse(req); }
void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { refuse(req); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void op_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { refuse(req); }
void op_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { refuse(req); }

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.statfs = op_statfs;
  ops.setattr = op_setattr;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_unlink;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.write = op_write;
  ops.setxattr = op_setxattr;
  ops.removexattr = op_removexattr;
  ops.create = op_create;
  ops.fallocate = op_fallocate;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& mount_operations() {
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}
