/*
 * Answers a tree copy's questions about an open Minix file system: a node's numbers, directory
 * entries, link target and file bytes, and whether the disk changed. The closures in the returned
 * tree_source share one source_state, which keeps the file alive as long as any of them exists.
 * Questions from the walk go through a cache of one inode that has no lock, so they must stay on
 * one thread.
 */
#include "tools/cp/minix_source.h"

#include <string>

#include "tools/common/file_sink.h"
#include "tools/common/report.h"

namespace {

// The last inode fetched: the walk asks for a node's data right after its numbers.
struct source_state {
  std::shared_ptr<minix_file> file;
  bool translate = false;
  uint32_t cached_ino = 0;
  inode_ptr cached;
};

// The inode, or null once the failure to fetch it is printed: the copy goes on without it.
const minix_inode* inode_of(source_state& s, uint32_t ino) {
  // After a stat of inode 12, a list of 12 is answered here without a second fetch. Asking for 13
  // replaces the entry, and the pointer returned for 12 is then dead.
  if (s.cached && s.cached_ino == ino) return s.cached.get();
  s.cached.reset();
  s.cached_ino = 0;
  if (kx_status st = fetch_inode(s.file->vol, ino, s.cached); st.failed()) {
    print_failure(st);
    return nullptr;
  }
  // Set only after a successful fetch, so a failed one leaves no number paired with a wrong inode.
  s.cached_ino = ino;
  return s.cached.get();
}

}  // namespace

node_meta file_meta(const minix_inode& inode, uint32_t ino) {
  node_meta m;
  m.ino = ino;
  m.mode = inode.i_mode;
  m.nlinks = inode.i_nlinks;
  m.uid = inode.i_uid;
  m.gid = inode.i_gid;
  m.size = inode.i_size;
  // The fields are unsigned seconds, as the kernel reads them.
  m.atime = inode.i_atime;
  m.mtime = inode.i_mtime;
  return m;
}

tree_source minix_source(const std::shared_ptr<minix_file>& file, bool translate) {
  auto s = std::make_shared<source_state>();
  s->file = file;
  s->translate = translate;
  s->cached_ino = file->inum;
  // A copy of the inode already located, so the first question about the starting node needs no
  // fetch.
  s->cached = std::make_unique<minix_inode>(*file->inode);
  tree_source src;
  // Drive 128 with first sector 63 gives "128:63".
  src.name = std::to_string(file->vol.drive) + ":" + std::to_string(file->vol.first_sector);
  src.stat = [s](uint32_t ino, node_meta& out) {
    const minix_inode* n = inode_of(*s, ino);
    if (!n) return false;
    out = file_meta(*n, ino);
    return true;
  };
  src.list = [s](const node_meta& dir, std::vector<source_entry>& out) {
    const minix_inode* n = inode_of(*s, dir.ino);
    if (!n) return false;
    dir_data d;
    if (kx_status st = read_directory(*n, s->file->vol, "kxcp", d); st.failed()) {
      print_failure(st);
      return false;
    }
    out.reserve(d.count);
    for (uint32_t i = 0; i < d.count; ++i) {
      const dir_slot e = d.entry(i);
      out.push_back({std::string(e.name()), e.d_ino});
    }
    return true;
  };
  src.read_link = [s](const node_meta& link, std::string& target, std::string& reason) {
    const minix_inode* n = inode_of(*s, link.ino);
    if (!n) return false;
    if (const lib_status st = read_link(s->file->vol, *n, target)) {
      const char* text = lib_message(st);
      reason = text ? text : "Error number " + std::to_string(st);
      return false;
    }
    return true;
  };
  src.changed = [s](bool tell) {
    drive_handle& disk = *s->file->vol.disk;
    return tell ? drive_changed(disk) : drive_seems_changed(disk);
  };
  // Called on the copy's workers too: the inode is fetched for the call, not taken from the
  // walk's cache.
  src.read_data = [s](const node_meta& f, FILE* out) {
    data_result r;
    inode_ptr own;
    if (kx_status st = fetch_inode(s->file->vol, f.ino, own); st.failed()) {
      print_failure(st);
      r.read_failed = true;
      return r;
    }
    const minix_inode* n = own.get();
    const min2dos_result m = min2dos(s->translate ? 1 : 0, *n, s->file->vol, out);
    // Set before the read checks, so a result can carry a write error and a read failure together.
    r.write_errno = m.write_errno;
    if (m.failure.failed()) {
      print_failure(m.failure);
      r.read_failed = true;
    } else if (m.negative_size) {
      r.read_failed = true;
      std::fprintf(stderr, "kxcp: File is damaged: its size is negative\n");
    } else if (m.damage) {
      r.read_failed = true;
      // Not printed here, unlike the failures above: the caller puts this text in its own message,
      // and an empty one adds nothing.
      r.message = lib_message(m.damage);
    }
    return r;
  };
  return src;
}
