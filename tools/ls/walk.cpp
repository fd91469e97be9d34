#include "tools/ls/walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/disk/shown_text.h"
#include "lib/fs/path.h"
#include "tools/common/report.h"
#include "tools/common/walk_stack.h"
#include "tools/common/wrong_type.h"
#include "tools/ls/format.h"
#include "tools/ls/order.h"

namespace {

// The walk's failures that end the tool: printed where they happen, and the walk returns
// LS_ENDED through every level.
int16_t ended(const kx_status& st) {
  print_failure(st);
  return LS_ENDED;
}

// False once the failure to allocate is printed.
template <class F>
bool allocate(const char* prefix, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    ended(kx_failure(prefix, KX_NO_MEMORY));
    return false;
  }
  return true;
}

void fill_entry(ls_entry& e, const minix_inode& inode, uint32_t ino) {
  e.mode = inode.i_mode;
  e.links = inode.i_nlinks;
  e.size = inode.i_size;
  e.atime = inode.i_atime;
  e.mtime = inode.i_mtime;
  e.ctime = inode.i_ctime;
  e.ino = ino;
  e.uid = inode.i_uid;
  e.gid = inode.i_gid;
}

void copy_name(ls_entry& e, std::string_view name) {
  std::memset(e.name, 0, sizeof e.name);
  name.copy(e.name, std::min(name.size(), sizeof e.name - 1));
}

bool is_dot_or_dotdot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The state of one walk. `chain` holds the inode numbers of the directories from the listed
// one down to this one, so that a damaged image whose directories form a cycle is not walked
// for ever; `listed` every directory listed so far, so that one whose directories name a
// subdirectory twice, at each of many levels, is not walked twice as often at each level.
struct walk_state {
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> listed;
};

int16_t list_path(const char* path, const ls_options& opt, const volume& vol, walk_state& walk);

// False, once the message is printed, unless the inode found at `path` is there and is a
// directory (or, for the root reached by a path of no components and a link shown under -d,
// of any type).
bool require_directory(const minix_inode* dir, const char* path, bool any_type) {
  if (!dir) {
    std::fprintf(stderr, "Cannot locate Minix directory '%s'\n", shown_err(path).c_str());
    return false;
  }
  if (!any_type && !is_directory(dir->i_mode)) {
    std::fprintf(stderr, "Minix file '%s' is not a directory\n", shown_err(path).c_str());
    print_hint(not_a_directory_hint("kxls", path, dir->i_mode));
    return false;
  }
  return true;
}

// A name that a sub-path built from it gives back as one more component of the path it was
// added to. Other names (empty, or holding a "/") are looked up from the root as the sub-path
// reads.
bool is_plain_name(const char* name) { return name[0] != '\0' && !std::strchr(name, '/'); }

// What is listed of one directory: its records in directory order, and under -R, for every
// record, the number of the first entry in use with its name (0: none).
struct listing {
  std::vector<ls_entry> records;
  std::vector<uint32_t> first_of_name;
  int16_t status = 0;  // 1 once an entry could not be had whole (its message printed)
};

// Reads the records of the directory `dir`, number `inum`, found at `path` (of `depth`
// components, the last one `last`): its entries, or under -d the directory (or the link)
// itself. 0, or LS_ENDED.
int16_t collect(const char* path, size_t depth, std::string_view last, uint32_t inum, const minix_inode& dir,
                const ls_options& opt, const volume& vol, listing& out) {
  std::vector<ls_entry>& records = out.records;
  // The long format shows where a link leads; one that cannot be read shows "?".
  // `where` and `name` make the link's path for the message.
  const auto fill = [&](ls_entry& e, const minix_inode& inode, uint32_t ino, const std::string& where,
                        const char* name) {
    fill_entry(e, inode, ino);
    if (!opt.long_format || !is_symbolic_link(inode.i_mode)) return;
    const lib_status st = read_link(vol, inode, e.target);
    if (st == 0) return;
    print_error(shown_err("kxls: " + where + name).c_str(), st);
    e.target = "?";
    out.status = 1;
  };
  if (opt.dir_itself && is_symbolic_link(dir.i_mode)) {
    // A link named under -d is shown itself: it has no entries to read.
    if (!allocate("kxls:do_ls", [&] { records.emplace_back(); })) return LS_ENDED;
    copy_name(records.back(), last.substr(0, vol.name_len));
    fill(records.back(), dir, inum, path, "");
    return 0;
  }
  dir_data data;
  if (kx_status st = read_directory(dir, vol, "kxls:do_ls", data); st.failed()) return ended(st);
  // Room for the slots in use only: these records stay while the levels below are listed,
  // and a damaged size can make a directory of mostly free slots as large as 16 MiB.
  size_t used = 0;
  for (uint32_t i = 0; i < data.count; ++i) used += data.entry(i).d_ino != 0;
  const size_t places = std::max<size_t>(used, 1);
  if (!allocate("kxls:do_ls", [&] { records.reserve(places); })) return LS_ENDED;
  if (opt.dir_itself) {
    ls_entry e{};
    copy_name(e, depth == 0 ? std::string_view("/") : last.substr(0, vol.name_len));
    fill_entry(e, dir, inum);
    records.push_back(e);
    return 0;
  }
  bool subdirectories = false;
  const std::string parent = path[std::strlen(path) - 1] == '/' ? path : std::string(path) + "/";
  for (uint32_t i = 0; i < data.count; ++i) {
    const dir_slot d = data.entry(i);
    if (d.d_ino == 0) continue;
    // An entry whose inode cannot be had is reported, and the others are listed.
    minix_inode inode;
    if (const lib_status st = read_inode(vol, d.d_ino, inode)) {
      print_error(shown_err("kxls: " + parent + std::string(d.name())).c_str(), st);
      out.status = 1;
      continue;
    }
    ls_entry& e = records.emplace_back();
    copy_name(e, d.name());
    fill(e, inode, d.d_ino, parent, e.name);
    subdirectories = subdirectories || (is_directory(e.mode) && !is_dot_or_dotdot(e.name));
  }
  if (!opt.recursive || !subdirectories) return 0;
  const bool made = allocate("kxls:do_ls:", [&] {
    std::unordered_map<std::string_view, uint32_t> first;
    first.reserve(records.size());
    for (uint32_t i = 0; i < data.count; ++i) {
      const dir_slot d = data.entry(i);
      if (d.d_ino != 0) first.emplace(d.name(), d.d_ino);
    }
    out.first_of_name.reserve(records.size());
    for (const ls_entry& e : records) {
      const auto found = first.find(std::string_view(e.name));
      out.first_of_name.push_back(found == first.end() ? 0 : found->second);
    }
  });
  return made ? 0 : LS_ENDED;
}

// One entry in the layout the options choose; names that begin with "." only under -a.
void print_entry(const ls_entry& e, const ls_options& opt, bool columns) {
  if (e.name[0] == '.' && !opt.all) return;
  if (opt.long_format) {
    print_long(e, opt);
  } else if (columns) {
    print_column(e, opt);
  } else {
    print_line(e, opt);
  }
}

int16_t list_directory(const char* path, size_t depth, std::string_view last, uint32_t inum, inode_ptr dir,
                       const ls_options& opt, const volume& vol, walk_state& walk);

// Under -R, the subdirectory of the record `e` of the directory at `path` (of `depth`
// components), whose first entry of that name has number `first` (0: none): its heading and
// its listing. 0, 1 when it could not be listed (its message printed), or LS_ENDED.
int16_t descend(const char* path, size_t depth, const ls_entry& e, uint32_t first, const ls_options& opt,
                const volume& vol, walk_state& walk) {
  std::string sub;
  if (!allocate("kxls:do_ls:", [&] {
        sub = path;
        if (sub.back() != '/') sub += '/';
        sub += e.name;
      })) {
    return LS_ENDED;
  }
  const std::vector<uint32_t>& chain = walk.chain;
  if (sub.size() > MAX_PATH_TEXT) {
    std::fprintf(stderr, "Path too long: %s\n", shown_err(sub).c_str());
    return 1;
  }
  if (std::find(chain.begin(), chain.end(), e.ino) != chain.end()) {
    std::fprintf(stderr, "Directory loop at %s\n", shown_err(sub).c_str());
    return 1;
  }
  if (walk.listed.count(e.ino)) {
    std::fprintf(stderr, "Directory already listed: %s\n", shown_err(sub).c_str());
    return 1;
  }
  std::printf("\n%s:\n", shown_out(sub).c_str());
  if (!is_plain_name(e.name)) return list_path(sub.c_str(), opt, vol, walk);
  inode_ptr subdir;
  if (first != 0) {
    if (kx_status st = fetch_inode(vol, first, subdir); st.failed()) return ended(st);
  }
  // The name's first entry is a link (a damaged directory holds the name twice): the lookup
  // from the root follows it.
  if (subdir && is_symbolic_link(subdir->i_mode)) return list_path(sub.c_str(), opt, vol, walk);
  if (!require_directory(subdir.get(), sub.c_str(), false)) return LS_ENDED;
  return list_directory(sub.c_str(), depth + 1, e.name, first, std::move(subdir), opt, vol, walk);
}

// Lists the directory `dir`, number `inum`, found at `path` (of `depth` components, the last
// one `last`). Its subdirectories are reached through the entries just read: a sub-path is
// the path and one more component, so the directory that looking it up from the root would
// reach is the first entry in use of this directory with that name; its number is taken from
// here instead of reading every directory from the root down again.
int16_t list_directory(const char* path, size_t depth, std::string_view last, uint32_t inum, inode_ptr dir,
                       const ls_options& opt, const volume& vol, walk_state& walk) {
  std::vector<uint32_t>& chain = walk.chain;
  if (std::find(chain.begin(), chain.end(), inum) != chain.end()) {
    std::fprintf(stderr, "Directory loop at %s\n", shown_err(path).c_str());
    return 1;
  }
  if (!walk.listed.insert(inum).second) {
    std::fprintf(stderr, "Directory already listed: %s\n", shown_err(path).c_str());
    return 1;
  }
  listing l;
  if (collect(path, depth, last, inum, *dir, opt, vol, l) == LS_ENDED) return LS_ENDED;
  dir.reset();
  std::vector<ls_entry*> entries;
  if (!allocate("kxls:do_ls:", [&] { entries.reserve(std::max<size_t>(l.records.size(), 1)); })) return LS_ENDED;
  for (ls_entry& e : l.records) entries.push_back(&e);
  const int count = static_cast<int>(entries.size());
  if (!opt.dir_itself) sort_listing(entries.data(), count, opt);

  if (opt.long_format) std::printf("total %d\n", count);
  const bool columns = isatty(STDOUT_FILENO) && !opt.one_per_line;
  const bool descending = opt.recursive && !opt.dir_itself;
  int16_t status = l.status;
  chain.push_back(inum);
  for (const ls_entry* e : entries) {
    if (descending && is_directory(e->mode) && !is_dot_or_dotdot(e->name)) {
      const uint32_t first = l.first_of_name[static_cast<size_t>(e - l.records.data())];
      const int16_t r = descend(path, depth, *e, first, opt, vol, walk);
      if (r == LS_ENDED) return r;
      if (r) status = 1;
      continue;
    }
    print_entry(*e, opt, columns);
  }
  chain.pop_back();
  std::printf("\n");
  return status;
}

// Lists the directory that `path` names, looked up from the root.
int16_t list_path(const char* path, const ls_options& opt, const volume& vol, walk_state& walk) {
  const size_t length = std::strlen(path);
  if (length > MAX_PATH_TEXT) {
    std::fprintf(stderr, "Path too long: %s\n", shown_err(path).c_str());
    return 1;
  }
  if (path[0] != '/') {
    std::fprintf(stderr, "Final path %s is not absolute\n", shown_err(path).c_str());
    return 1;
  }
  component_list components;
  cut_path(path, components);
  const size_t n = components.names.size();

  uint32_t inum = ROOT_INODE;
  inode_ptr dir;
  // -d shows a link itself; every listing of contents lists what the link leads to.
  const bool itself = opt.dir_itself;
  kx_status failure;
  switch (lookup_path(vol, components, !itself, dir, inum, failure)) {
    case LOOKUP_FOUND:
      break;
    case LOOKUP_MISSING:
    case LOOKUP_OVER_LIMITS:  // no limits are given
      dir.reset();  // reported as missing below
      break;
    case LOOKUP_LINK_LOOP:
      std::fprintf(stderr, LINK_LOOP_MESSAGE, shown_err(path).c_str());
      return 1;
    case LOOKUP_PATH_TOO_LONG:
      std::fprintf(stderr, "Path too long: %s\n", shown_err(path).c_str());
      return 1;
    case LOOKUP_FAILED:
      return ended(failure);
  }
  const bool link_itself = itself && dir && is_symbolic_link(dir->i_mode);
  if (!require_directory(dir.get(), path, n == 0 || link_itself)) return LS_ENDED;
  const std::string_view last = n == 0 ? std::string_view() : std::string_view(components.names.back());
  return list_directory(path, n, last, inum, std::move(dir), opt, vol, walk);
}

}  // namespace

int16_t do_ls(const char* path, const ls_options& opt, const volume& vol) {
  int16_t status = 0;
  auto walk = [&] {
    walk_state state;
    status = list_path(path, opt, vol, state);
  };
  if (opt.recursive) {
    on_walk_stack(walk);
  } else {
    walk();
  }
  return status;
}
