// kxcp's copy of whole trees: a walk over a source of directories, files and links, written
// on the host strictly below the target through directories the copy opened itself.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct copy_options {
  bool translate = false;  // -a
  bool preserve = false;   // -p
  bool recursive = false;  // -R
  bool verbose = false;    // -v
  bool as_root = false;    // owners and set-id bits are kept only then
  mode_t umask = 022;
  bool progress = false;   // standard error is a terminal
};

// What the source tells of one node.
struct node_meta {
  uint32_t ino = 0;
  uint16_t mode = 0;
  uint16_t nlinks = 1;
  uint32_t uid = 0, gid = 0;
  int64_t size = 0;
  int64_t atime = 0, mtime = 0;
};

struct source_entry {
  std::string name;  // the bytes as stored, up to the first NUL
  uint32_t ino = 0;
};

// The outcome of streaming a file's data.
struct data_result {
  bool read_failed = false;  // the file could not be read whole: nothing of it is kept
  int write_errno = 0;       // a write to the host failed
  std::string message;       // why the read failed, when the source has not said it yet
};

// The source side of a copy. Each call reports its own failures on standard error and then
// returns false (or read_failed).
struct tree_source {
  std::string name;  // tells sources apart: inode numbers are per file system
  std::function<bool(uint32_t ino, node_meta& out)> stat;
  std::function<bool(const node_meta& dir, std::vector<source_entry>& out)> list;
  // False with `reason` set, or empty when the reason has been reported already.
  std::function<bool(const node_meta& link, std::string& target, std::string& reason)> read_link;
  std::function<data_result(const node_meta& file, FILE* out)> read_data;
  // True once the image the source is read from has changed since it was opened, told of when
  // `tell` is set; null for a source that cannot change.
  std::function<bool(bool tell)> changed;
};
inline bool source_changed(const tree_source& src) { return src.changed && src.changed(true); }

// A directory of the target, opened by the copy (closed when the last holder lets go). A
// directory the copy made can be closed while it is still wanted, and is then opened again
// by its name from its parent.
struct host_dir;
using dir_ref = std::shared_ptr<host_dir>;
struct host_dir {
  int fd = -1;           // -1 while closed
  // Empty for a directory the user named: that one is never closed. The walk keeps the
  // parents of the directories it still uses.
  std::weak_ptr<host_dir> parent;
  std::string name;      // in `parent`
  size_t depth = 0;      // levels below the directory the user named
  dev_t dev = 0;         // what it was when first opened: a reopened name must be the same
  ino_t ino = 0;
  uint32_t link_dir = UINT32_MAX;  // its entry in tree_copy::link_dirs, once files were written in it
  explicit host_dir(int f) : fd(f) {}
  host_dir(const host_dir&) = delete;
  host_dir& operator=(const host_dir&) = delete;
  ~host_dir();
};

// A host directory that first names of files were written in, kept for the whole copy.
struct link_dir {
  std::weak_ptr<host_dir> dir;  // while anything keeps it open
  dir_ref held;                 // kept open while names of its files are still expected
  std::string host_path;        // of its files, up to their names: how they are reached once it is closed
  bool whole_path = false;      // host_path is the whole path of its one file, which is not named by it
  dev_t dev = 0;                // of its files
  uint32_t waiting = 0;         // its files with names still expected
};

// The first name written for a source inode: its later names are links to it. One is kept
// for every file copied, so it is small: the name lies in tree_copy::link_names.
struct link_origin {
  ino_t ino = 0;          // of the host's file
  uint32_t dir = 0;       // in tree_copy::link_dirs
  uint32_t name_at = 0;   // in tree_copy::link_names, ended by a NUL
  uint16_t left = 0;      // names still expected
};

// A source's inode: the source's place in tree_copy::sources above its inode number.
using inode_key = uint64_t;

struct progress_state {
  bool enabled = false;
  bool shown = false;
  double start = 0, last_draw = 0;
  uint64_t files = 0, bytes = 0;
};

// The reads of the files handed to workers, numbered in the order they were handed out; the
// workers make them at once, each followed by the question whether the image has changed. A
// change found after one read holds for every file after it in the walk's order: a file is
// kept once every read before it is done and none of them, nor its own, found one.
struct read_order {
  std::mutex m;
  std::condition_variable done;
  uint64_t handed = 0;      // reads handed out
  uint64_t done_below = 0;  // every read numbered below it is done
  std::set<uint64_t> done_above;
  uint64_t first_change = UINT64_MAX;  // the first read after which the image was found changed
};
uint64_t hand_out_read(read_order& r);
void read_done(read_order& r, uint64_t n, bool changed);
// Waits until every read numbered below `n` is done; true when one of them found a change.
bool change_found_below(read_order& r, uint64_t n);
// True when every read handed out is done.
bool reads_all_done(read_order& r);

struct ordered_work;
struct stop_workers {
  void operator()(ordered_work* w) const;
};

struct tree_copy {
  copy_options opt;
  int status = 0;
  std::vector<std::string> sources;  // the names of the sources met, for inode_key
  std::unordered_map<inode_key, link_origin> links;
  std::vector<link_dir> link_dirs;
  std::string link_names;
  std::unordered_set<inode_key> copied_dirs;
  std::vector<uint32_t> ancestors;  // directories on the path being copied
  std::vector<dir_ref> walk_dirs;   // their copies, outermost first
  progress_state progress;
  // The length of the source argument's path at the start of every Minix path of its copy:
  // off a terminal those bytes are shown as typed, the names below as shown_name shows them.
  size_t typed_length = 0;
  bool workers_tried = false;
  bool retiring = false;  // taking back what a worker did
  std::unordered_set<inode_key> in_flight;  // inodes of files handed out
  read_order reads;
  // Workers that write small files while the walk reads on; started at the first such file.
  // Last, so that what they leave is taken back while the rest still stands.
  std::unique_ptr<ordered_work, stop_workers> workers;
};

// Directories of the path being copied kept open, the innermost: those above them are
// closed and opened again from the nearest one open when the walk comes back to them.
constexpr size_t max_open_levels = 16;

// True for a name that can stand for one entry of a host directory.
bool usable_name(const std::string& name);
// The name with control characters shown as \ooo, for messages.
std::string shown_name(const std::string& name);
// A Minix path of the copy as standard error or standard output is to show it: on a terminal
// every byte that is not printable as "?", elsewhere as it always was.
std::string err_minix(const tree_copy& t, const std::string& path);
std::string out_minix(const tree_copy& t, const std::string& path);

// Opens a host directory given by the user (its path is the user's to follow).
dir_ref open_target_dir(const std::string& path, int& err);
// The descriptor of `dir`, opened again when it was closed; -1 with errno set when it cannot be.
int dir_fd(const tree_copy& t, const dir_ref& dir);

// Copies the node `m` of `src` as `name` in `parent` (shown as `host_path`); `minix_path`
// names it in messages. A directory is copied with everything below it.
void copy_node(tree_copy& t, const tree_source& src, const dir_ref& parent, const std::string& name,
               const std::string& host_path, const std::string& minix_path, const node_meta& m);
// Copies the contents of the directory `m` into the host directory `into`, which the copy
// merges into (its own times and mode are set with -p).
void copy_contents(tree_copy& t, const tree_source& src, const dir_ref& into, const std::string& host_path,
                   const std::string& minix_path, const node_meta& m);

// Streams the regular file `m` into `fd` (counted for the progress line); `sparse` (for a
// new regular file) leaves whole blocks of zeros as holes.
data_result stream_into(tree_copy& t, const tree_source& src, const node_meta& m, int fd, bool sparse);
// Gives the file or directory open as `fd`, which the copy made (`fresh`) or merges into,
// the owner, mode and times the options ask for; 0 or an errno value.
int apply_meta(const tree_copy& t, int fd, const node_meta& m, bool fresh);
// Counts a thing written, and names it with -v.
void note_written(tree_copy& t, const std::string& minix_path, const std::string& host_path);

// A message on standard error, clearing a progress line first; `failure` sets status 1.
void tree_message(tree_copy& t, bool failure, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Runs `step` once everything handed to workers before is taken back (at once when
// nothing is out): what a directory gets after its contents, and what is said in order.
void after_files(tree_copy& t, const std::function<void()>& step);
// Waits for the files handed to workers and takes back what they did.
void settle_workers(tree_copy& t);
// Ends the workers and clears the progress line at the end of the copy.
void end_progress(tree_copy& t);
double monotonic_seconds();
