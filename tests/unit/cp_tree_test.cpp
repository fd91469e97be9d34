// kxcp's tree copy against a host temp directory, with a source tree held in memory: what is
// written, what is skipped, and that nothing outside the target is ever touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/drive_numbers.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/host_files.h"
#include "tests/support/scoped_env.h"
#include "tools/common/report.h"
#include "tools/cp/tree.h"

namespace {

namespace fs = std::filesystem;

struct fake_node {
  node_meta m;
  std::vector<source_entry> entries;  // directories: in order, "." and ".." included
  std::string data;                   // files: contents; links: target
  bool fail = false;                  // reading it fails
  std::function<void()> midway;       // files: called when half the data has gone out
};

// A source tree in memory; inode 1 is the root.
struct fake_tree {
  std::map<uint32_t, fake_node> nodes;
  uint32_t next = 2;
  fake_tree() {
    fake_node root;
    root.m.ino = 1;
    root.m.mode = 040755;
    root.entries = {{".", 1}, {"..", 1}};
    nodes[1] = root;
  }
  uint32_t add(uint32_t dir, const std::string& name, uint16_t mode, const std::string& data = "") {
    const uint32_t ino = next++;
    fake_node n;
    n.m.ino = ino;
    n.m.mode = mode;
    n.m.size = static_cast<int64_t>(data.size());
    n.m.mtime = 1000000000 + ino;
    n.m.atime = 900000000 + ino;
    n.data = data;
    if ((mode & 0xF000) == 0x4000) n.entries = {{".", ino}, {"..", dir}};
    nodes[ino] = n;
    link(dir, name, ino);
    return ino;
  }
  void link(uint32_t dir, const std::string& name, uint32_t ino) {
    nodes[dir].entries.push_back({name, ino});
    if (nodes[ino].m.ino != 0 && dir != ino && name != "." && name != "..") ++links_made[ino];
    nodes[ino].m.nlinks = static_cast<uint16_t>(std::max(1, links_made[ino]));
  }
  std::map<uint32_t, int> links_made;
  std::map<uint32_t, int> reads;  // of each file's data, counted on the copy's workers too
  std::mutex reads_lock;

  tree_source source() {
    tree_source s;
    s.name = "fake";
    s.stat = [this](uint32_t ino, node_meta& out) {
      auto it = nodes.find(ino);
      if (it == nodes.end()) return false;
      out = it->second.m;
      return true;
    };
    s.list = [this](const node_meta& d, std::vector<source_entry>& out) {
      const fake_node& n = nodes.at(d.ino);
      if (n.fail) return false;
      out = n.entries;
      return true;
    };
    s.read_link = [this](const node_meta& l, std::string& target, std::string& reason) {
      target = nodes.at(l.ino).data;
      if (nodes.at(l.ino).fail) reason = "the link is damaged";
      return !nodes.at(l.ino).fail;
    };
    // As a Minix source does, it asks the image it reads from; here, the drives the test opened.
    s.changed = [](bool tell) { return tell ? image_disk_changed() : image_disk_seems_changed(); };
    s.read_data = [this](const node_meta& f, FILE* out) {
      data_result r;
      const fake_node& n = nodes.at(f.ino);
      // A failure comes after part of the data has gone out.
      {
        std::lock_guard<std::mutex> lock(reads_lock);
        ++reads[f.ino];
      }
      const std::string& d = n.data;
      const size_t half = d.size() / 2;
      if (half && std::fwrite(d.data(), 1, half, out) != half) r.write_errno = errno;
      if (n.midway) {
        std::fflush(out);
        n.midway();
      }
      const size_t rest = n.fail ? 0 : d.size() - half;
      if (rest && std::fwrite(d.data() + half, 1, rest, out) != rest) r.write_errno = errno;
      r.read_failed = n.fail;
      return r;
    };
    return s;
  }
};

struct copy_run {
  int status = 0;
  std::string out, err;
};

// Copies the fake tree's root into `target` (created as the copy when it does not exist).
copy_run run_copy(fake_tree& tree, const std::string& target, copy_options opt = {}) {
  copy_run r;
  tree_copy t;
  t.opt = opt;
  const tree_source src = tree.source();
  node_meta root;
  src.stat(1, root);
  const fs::path p(target);
  int err = 0;
  const dir_ref parent = open_target_dir(p.parent_path().string(), err);
  EXPECT_EQ(err, 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // As kxcp's main has the disk service's notices said.
  listen_to_disk_notices(print_disk_notice);
  copy_node(t, src, parent, p.filename().string(), target, "/", root);
  end_progress(t);
  listen_to_disk_notices(nullptr);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.status = t.status;
  return r;
}

// Built from the iterators and not from a C string, so NUL bytes inside a file are kept; the test
// of holes depends on that.
std::string read_all(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(tree_copy, writes_files_directories_links_and_hard_links) {
  fake_tree tree;
  const uint32_t etc = tree.add(1, "etc", 040755);
  tree.add(etc, "rc", 0100755, "#!/bin/sh\n");
  // Longer than the other files here, and with a different ending, so that a copy cut short would
  // show in the comparison.
  const uint32_t big = tree.add(1, "big", 0100644, std::string(300000, 'x') + "end");
  const uint32_t usr = tree.add(1, "usr", 040755);
  tree.link(usr, "big.link", big);
  tree.link(etc, "big.too", big);
  tree.add(1, "empty", 040700);
  tree.add(1, "sh", 0120777, "/bin/sh");
  tree.add(usr, "up", 0120777, "../etc");
  tree.add(1, "tty", 020644);
  tree.add(1, "disk", 060644);
  tree.add(usr, "pipe", 010644);
  tree.add(usr, "sock", 0140644);
  const std::string target = fx_temp_dir() + "/copy";
  const copy_run r = run_copy(tree, target);
  // The entries of usr are named before tty and disk, although they were added later, because the
  // walk goes down into usr before it goes on in the root.
  EXPECT_EQ(r.status, 0) << r.err;
  // Devices, FIFOs and sockets are named and left out, which alone is no failure.
  EXPECT_EQ(r.err,
            "not copied: FIFO /usr/pipe\nnot copied: socket /usr/sock\nnot copied: character device /tty\n"
            "not copied: block device /disk\n");
  EXPECT_EQ(names_below(target), (std::vector<std::string>{"big", "empty", "etc", "etc/big.too", "etc/rc", "sh",
                                                           "usr", "usr/big.link", "usr/up"}));
  EXPECT_EQ(read_all(target + "/etc/rc"), "#!/bin/sh\n");
  EXPECT_EQ(read_all(target + "/big"), std::string(300000, 'x') + "end");
  EXPECT_EQ(fs::read_symlink(target + "/sh").string(), "/bin/sh");
  EXPECT_EQ(fs::read_symlink(target + "/usr/up").string(), "../etc");
  const struct stat b = lstat_of(target + "/big");
  // The walk meets this inode first as etc/big.too, then as big and as usr/big.link; all three
  // must end as names of one host file.
  EXPECT_EQ(b.st_nlink, 3u);
  EXPECT_EQ(lstat_of(target + "/usr/big.link").st_ino, b.st_ino);
  EXPECT_EQ(lstat_of(target + "/etc/big.too").st_ino, b.st_ino);
  EXPECT_TRUE(S_ISDIR(lstat_of(target + "/empty").st_mode));
  EXPECT_EQ(r.out, "");
}

TEST(tree_copy, verbose_names_each_thing_written) {
  fake_tree tree;
  const uint32_t d = tree.add(1, "d", 040755);
  tree.add(d, "f", 0100644, "x");
  tree.add(1, "l", 0120777, "d/f");
  const std::string target = fx_temp_dir() + "/v";
  copy_options opt;
  opt.verbose = true;
  const copy_run r = run_copy(tree, target, opt);
  EXPECT_EQ(r.status, 0);
  // Each directory is named before what it holds, and the root appears as "/" with the target
  // itself.
  EXPECT_EQ(r.out, "/ -> " + target + "\n/d -> " + target + "/d\n/d/f -> " + target + "/d/f\n/l -> " + target +
                       "/l\n");
}

TEST(tree_copy, hostile_entries_are_skipped_and_nothing_outside_the_target_changes) {
  const std::string top = fx_temp_dir();
  const std::string outside = top + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  fake_tree tree;
  tree.add(1, "../x", 0100644, "escape 1");
  tree.add(1, "a/../../x", 0100644, "escape 2");
  tree.add(1, "", 0100644, "no name");
  tree.add(1, ".", 0100644, "a second dot");
  tree.add(1, "..", 040755);
  // A link out of the target, then a directory of the same name that would be written through it.
  tree.add(1, "a", 0120777, outside);
  // The first entry of a name wins, so the link is made and this directory is skipped with all it
  // holds. Were it merged into "a", x would land in `outside`.
  const uint32_t a = tree.add(1, "a", 040755);
  tree.add(a, "x", 0100644, "through the link");
  tree.add(1, "dup", 0100644, "first");
  tree.add(1, "dup", 0100644, "second");
  // A cycle: a directory that holds its own ancestor, and one listed under two names.
  const uint32_t loop = tree.add(1, "loop", 040755);
  // Inode 1 is the root, which is still being copied when the walk gets here; following the entry
  // would not end.
  tree.link(loop, "again", 1);
  tree.link(loop, "self", loop);
  // By now the copy of loop is finished, so this is not a cycle but a second name, which a host
  // directory cannot have. Hence the different message below.
  tree.link(1, "loop2", loop);
  // A link to itself is harmless to a copy that writes the target text and does not follow it.
  tree.add(1, "me", 0120777, "me");
  tree.add(1, "ok", 0100644, "kept");
  const std::string target = top + "/target";
  const copy_run r = run_copy(tree, target);
  // Skipped entries make the status 1 even though all the usable ones were copied.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kxcp: /: entry '../x' skipped: not a usable file name\n"
            "kxcp: /: entry 'a/../../x' skipped: not a usable file name\n"
            "kxcp: /: entry '' skipped: not a usable file name\n"
            "kxcp: /: entry '.' skipped: not a usable file name\n"
            "kxcp: /: entry '..' skipped: not a usable file name\n"
            "kxcp: /: entry 'a' skipped: a second entry of that name\n"
            "kxcp: /: entry 'dup' skipped: a second entry of that name\n"
            "kxcp: /loop/again: skipped: directory already on the path being copied\n"
            "kxcp: /loop/self: skipped: directory already on the path being copied\n"
            "kxcp: /loop2: skipped: directory already copied\n");
  // Both the names with slashes and the link "a" would have left something here or beside the
  // target.
  EXPECT_TRUE(names_below(outside).empty());
  EXPECT_EQ(names_below(top), (std::vector<std::string>{"outside", "target", "target/a", "target/dup",
                                                        "target/loop", "target/me", "target/ok"}));
  EXPECT_EQ(fs::read_symlink(target + "/a").string(), outside);
  EXPECT_EQ(fs::read_symlink(target + "/me").string(), "me");
  EXPECT_EQ(read_all(target + "/dup"), "first");
  EXPECT_EQ(read_all(target + "/ok"), "kept");
}

TEST(tree_copy, existing_files_and_links_are_replaced_and_directories_merged) {
  const std::string top = fx_temp_dir();
  const std::string outside = top + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  fx_write_text(outside + "/victim", "precious");
  const std::string target = top + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // Opening these names for writing would follow the links: f would overwrite the victim, dangling
  // would create outside/nothing, and files for d would land in `outside`.
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (target + "/f").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/nothing").c_str(), (target + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (target + "/d").c_str()), 0);
  // Longer than the new contents, so that writing over it without cutting it off would leave a
  // tail.
  fx_write_text(target + "/plain", "old contents that are longer");
  fx_write_text(target + "/was-file", "a file where a directory comes");
  ASSERT_EQ(mkdir((target + "/m").c_str(), 0755), 0);
  fx_write_text(target + "/m/extra", "stays");
  // Left empty on purpose: even a directory that could be removed is not replaced by a file.
  ASSERT_EQ(mkdir((target + "/was-dir").c_str(), 0755), 0);

  fake_tree tree;
  tree.add(1, "f", 0100644, "new f");
  tree.add(1, "dangling", 0100644, "new dangling");
  const uint32_t d = tree.add(1, "d", 040755);
  tree.add(d, "inside", 0100644, "in d");
  tree.add(1, "plain", 0100644, "new");
  const uint32_t wf = tree.add(1, "was-file", 040755);
  tree.add(wf, "g", 0100644, "g");
  const uint32_t m = tree.add(1, "m", 040755);
  tree.add(m, "new", 0100644, "merged in");
  tree.add(1, "was-dir", 0100644, "cannot replace a directory");
  const copy_run r = run_copy(tree, target);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /was-dir: not copied: '" + target + "/was-dir' is a directory\n");
  EXPECT_EQ(read_all(outside + "/victim"), "precious");
  EXPECT_EQ(names_below(outside), std::vector<std::string>{"victim"});
  // The link itself was replaced by a regular file, not the file it pointed to.
  EXPECT_TRUE(S_ISREG(lstat_of(target + "/f").st_mode));
  EXPECT_EQ(read_all(target + "/f"), "new f");
  EXPECT_EQ(read_all(target + "/dangling"), "new dangling");
  EXPECT_TRUE(S_ISDIR(lstat_of(target + "/d").st_mode));
  EXPECT_EQ(read_all(target + "/d/inside"), "in d");
  EXPECT_EQ(read_all(target + "/plain"), "new");
  EXPECT_EQ(read_all(target + "/was-file/g"), "g");
  // Merging adds to a directory that exists and leaves alone what the source does not have.
  EXPECT_EQ(read_all(target + "/m/extra"), "stays");
  EXPECT_EQ(read_all(target + "/m/new"), "merged in");
  EXPECT_TRUE(S_ISDIR(lstat_of(target + "/was-dir").st_mode));
  // No temporary is left behind.
  for (const std::string& n : names_below(target)) EXPECT_EQ(n.find(".kxcp-"), std::string::npos) << n;
}

TEST(tree_copy, modes_and_times) {
  fake_tree tree;
  // This directory has no write permission, so unless root copies, its mode can only be put on
  // once its contents are in place.
  const uint32_t d = tree.add(1, "d", 040555);
  const uint32_t f = tree.add(d, "f", 0104755, "set-id");
  const uint32_t g = tree.add(d, "g", 0100640, "group");
  const uint32_t l = tree.add(d, "l", 0120777, "f");
  tree.nodes[f].m.uid = 1234;
  tree.nodes[f].m.gid = 567;
  struct mode_case {
    bool preserve, as_root;
    mode_t umask;
    mode_t d, f, g;
  };
  // Without -p the umask is taken off: under 077, 0555 becomes 0500, 0755 becomes 0700 and 0640
  // becomes 0600. Under 022 these modes lose nothing. The source's 04755 keeps its set-id bit only
  // in the last row.
  const mode_case cases[] = {
      {false, false, 022, 0555, 0755, 0640},  // the source's bits less the umask, no set-id bits
      {false, false, 077, 0500, 0700, 0600},
      {true, false, 077, 0555, 0755, 0640},  // -p: the bits whatever the umask, set-id only as root
      {true, true, 077, 0555, 04755, 0640},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preserve << c.as_root << std::oct << c.umask);
    // Giving files to another owner needs root, so this row is left out for other users.
    if (c.as_root && geteuid() != 0) continue;
    copy_options opt;
    opt.preserve = c.preserve;
    opt.as_root = c.as_root;
    opt.umask = c.umask;
    const std::string target = fx_temp_dir() + "/t";
    const copy_run r = run_copy(tree, target, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of(target + "/d").st_mode & 07777, c.d);
    EXPECT_EQ(lstat_of(target + "/d/f").st_mode & 07777, c.f);
    EXPECT_EQ(lstat_of(target + "/d/g").st_mode & 07777, c.g);
    // Without -p no times are promised, so there is nothing more to compare.
    if (!c.preserve) continue;
    // Times of directories are set after their contents are written.
    for (uint32_t ino : {d, f, g, l}) {
      const std::string p = target + (ino == d ? "/d" : ino == f ? "/d/f" : ino == g ? "/d/g" : "/d/l");
      const struct stat st = lstat_of(p);
      // The expected times come from the inode number, so a time taken from a wrong inode would
      // not match. For the link they are those of the link itself, not of the file it names.
      EXPECT_EQ(st.st_mtime, tree.nodes[ino].m.mtime) << p;
      EXPECT_EQ(st.st_atime, tree.nodes[ino].m.atime) << p;
    }
    if (c.as_root) {
      EXPECT_EQ(lstat_of(target + "/d/f").st_uid, 1234u);
      EXPECT_EQ(lstat_of(target + "/d/f").st_gid, 567u);
    }
  }
}

TEST(tree_copy, a_failed_read_keeps_the_existing_file_and_the_rest_is_copied) {
  const std::string target = fx_temp_dir() + "/t";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  fx_write_text(target + "/bad", "the old bad");
  fake_tree tree;
  const uint32_t bad = tree.add(1, "bad", 0100644, "new bad data, never whole");
  const uint32_t fresh = tree.add(1, "fresh", 0100644, "also never whole");
  const uint32_t unreadable = tree.add(1, "unreadable", 040755);
  tree.add(unreadable, "x", 0100644, "x");
  const uint32_t badlink = tree.add(1, "badlink", 0120777, "t");
  tree.add(1, "good", 0100644, "good");
  // Set after the nodes were added; each kind of node fails in its own callback: the files while
  // data is read, the directory when listed, the link when its target is read.
  tree.nodes[bad].fail = tree.nodes[fresh].fail = tree.nodes[unreadable].fail = tree.nodes[badlink].fail = true;
  const copy_run r = run_copy(tree, target);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kxcp: /bad: not copied; the existing file is kept\n"
            "kxcp: /fresh: not copied\n"
            "kxcp: /unreadable: directory not read; its contents are not copied\n"
            "kxcp: /badlink: the link is damaged; not copied\n");
  // Half of the new data had gone out when the read failed, so the old file can only survive if
  // the new one was built elsewhere.
  EXPECT_EQ(read_all(target + "/bad"), "the old bad");
  EXPECT_FALSE(present(target + "/fresh"));
  EXPECT_EQ(read_all(target + "/good"), "good");
  // The unreadable directory exists but is empty: it is made before its listing fails, and x is
  // never reached. Neither fresh nor badlink leaves anything.
  EXPECT_EQ(names_below(target), (std::vector<std::string>{"bad", "good", "unreadable"}));
}

TEST(tree_copy, blocks_of_zeros_become_holes_and_the_bytes_stay) {
  fake_tree tree;
  const std::string mib(1 << 20, '\0');
  // Zeros at the start, at the end, in the middle and throughout. In "a" + mib + "b" they begin
  // one byte off a block boundary, and 4095 zeros with an "x" fill a 4096-byte block that is not
  // all zeros. The last two cases have no room for a hole.
  const std::vector<std::string> contents = {
      mib + "tail", "head" + mib, "a" + mib + "b", mib, std::string(4095, '\0') + "x" + mib, "", "short",
  };
  for (size_t i = 0; i < contents.size(); ++i) tree.add(1, "f" + std::to_string(i), 0100644, contents[i]);
  const std::string target = fx_temp_dir() + "/t";
  const copy_run r = run_copy(tree, target);
  EXPECT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string p = target + "/f" + std::to_string(i);
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of bytes.
    EXPECT_TRUE(read_all(p) == contents[i]) << p;
    if (contents[i].size() >= mib.size()) {
      // st_blocks counts units of 512 bytes. The limit of 256 KiB is a quarter of the zeros in
      // each of these files, which leaves room for real data blocks but not for zeros written out.
      EXPECT_LT(lstat_of(p).st_blocks * 512, 256 * 1024) << p;
    }
  }
}


// The copy with only 48 descriptors to use, fewer than the directories it must hold open.
copy_run run_copy_with_few_descriptors(fake_tree& tree, const std::string& target) {
  // Status -1 fails the caller's check for 0, and the text is shown as the error output.
  const copy_run not_limited{-1, "", "the descriptor limit could not be set"};
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return not_limited;
  rlimit low = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards without
  // privilege.
  low.rlim_cur = 48;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return not_limited;
  const copy_run r = run_copy(tree, target);
  // Put back before the caller reads the results and for the tests that follow in this process.
  setrlimit(RLIMIT_NOFILE, &old);
  return r;
}

TEST(tree_copy, directories_kept_open_for_hard_links_are_let_go_when_descriptors_run_out) {
  // Each directory holds a file of two names whose second name is not in the copy.
  fake_tree tree;
  for (int i = 0; i < 80; ++i) {
    const uint32_t d = tree.add(1, "d" + std::to_string(i), 040755);
    const uint32_t f = tree.add(d, "f", 0100644, "data " + std::to_string(i));
    // The count promises a second name that the walk will not find, so the copy has a reason to
    // hold on to each of the 80 directories, more than the 48 descriptors allow.
    tree.nodes[f].m.nlinks = 2;
  }
  const std::string target = fx_temp_dir() + "/t";
  const copy_run r = run_copy_with_few_descriptors(tree, target);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(read_all(target + "/d" + std::to_string(i) + "/f"), "data " + std::to_string(i));
}

TEST(tree_copy, names_in_messages_show_control_characters) {
  // Control characters become three octal digits: a line feed is 012 and DEL, 0x7f, is 177.
  EXPECT_EQ(shown_name("a\nb\x7f"), "a\\012b\\177");
  // A usable name is one plain component: not empty, no slash, and neither of the two dot entries.
  // Three dots are an ordinary name.
  for (const char* bad : {"", ".", "..", "/", "a/b", "../x"}) EXPECT_FALSE(usable_name(bad)) << bad;
  for (const char* good : {"a", "...", ".x", "a b", "\xc3\xa9"}) EXPECT_TRUE(usable_name(good)) << good;
}

// Whatever the link count says (a damaged one as well), the names of one inode after the first
// are links to its first copy: its data is read once. A directory of the first copy that is
// closed by then is reached by its path.
TEST(tree_copy, an_inode_met_again_is_linked_to_its_first_copy_whatever_its_count) {
  // The file really has four names, so each of these counts is wrong, three too low and one too
  // high.
  for (const uint16_t count : {1, 2, 3, 7}) {
    SCOPED_TRACE(count);
    fake_tree tree;
    const uint32_t a = tree.add(1, "a", 040755);
    const uint32_t f = tree.add(a, "f", 0100644, std::string(100000, 'f') + "end");
    tree.link(a, "f2", f);
    const uint32_t b = tree.add(1, "b", 040755);
    tree.link(b, "g", f);
    tree.link(1, "h", f);
    // Must follow the last link call, which sets the count from the names made.
    tree.nodes[f].m.nlinks = count;
    const std::string target = fx_temp_dir() + "/t";
    const copy_run r = run_copy(tree, target);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree.reads[f], 1);
    const struct stat first = lstat_of(target + "/a/f");
    // The host count comes from the links actually made: f, f2, g and h.
    EXPECT_EQ(first.st_nlink, 4u);
    for (const char* name : {"/a/f2", "/b/g", "/h"}) {
      EXPECT_EQ(lstat_of(target + name).st_ino, first.st_ino) << name;
      EXPECT_EQ(read_all(target + name), std::string(100000, 'f') + "end") << name;
    }
  }
}

TEST(tree_copy, later_names_are_linked_also_after_descriptors_ran_out) {
  // Each directory holds a file of two names whose second name comes last, in z.
  fake_tree tree;
  std::vector<uint32_t> files;
  for (int i = 0; i < 80; ++i) {
    const uint32_t d = tree.add(1, "d" + std::to_string(i), 040755);
    files.push_back(tree.add(d, "f", 0100644, "data " + std::to_string(i)));
  }
  const uint32_t z = tree.add(1, "z", 040755);
  // The walk reaches z last, after 80 directories have passed under a limit of 48 descriptors, so
  // the first copies cannot all be reached through directories still open.
  for (size_t i = 0; i < files.size(); ++i) tree.link(z, "f" + std::to_string(i), files[i]);
  const std::string target = fx_temp_dir() + "/t";
  const copy_run r = run_copy_with_few_descriptors(tree, target);
  EXPECT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string first = target + "/d" + std::to_string(i) + "/f";
    const std::string second = target + "/z/f" + std::to_string(i);
    EXPECT_EQ(lstat_of(second).st_ino, lstat_of(first).st_ino) << second;
    // One read for each file shows that the second name did not come from copying the data again.
    EXPECT_EQ(tree.reads[files[i]], 1) << first;
  }
}

// A signal that ends the copy while a file is being written takes its new file with it; the
// old file of that name stays, and the process ends by that signal. The files are too large
// to be read whole first, so that the signal comes while the new file is written.
TEST(tree_copy, a_signal_removes_the_new_file_and_ends_the_copy) {
  const std::string whole(2 << 20, 'w');
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(testing::Message() << strsignal(sig) << (replacing ? ", replacing" : ", new"));
      const std::string target = fx_temp_dir() + "/t";
      ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
      if (replacing) fx_write_text(target + "/f", "old");
      // The child tells the parent through this pipe that it is in the middle of the file, so the
      // signal is not sent on a guess about timing.
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      fake_tree tree;
      tree.add(1, "done", 0100644, whole);
      const uint32_t f = tree.add(1, "f", 0100644, std::string(2 << 20, 'n'));
      // Runs in the child, after half of f has gone out. It reports with one byte and then waits
      // forever, so that only the signal can end the copy at this point.
      tree.nodes[f].midway = [&] {
        if (write(ready[1], "r", 1) != 1) _exit(4);
        for (;;) pause();
      };
      // Text still buffered at the fork would exist in both processes and could be printed twice.
      std::fflush(nullptr);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        run_copy(tree, target);
        // Reached only if the copy returns; the parent then sees a normal exit with status 3 and
        // not a death by signal. _exit keeps the child from running the rest of the test program.
        _exit(3);
      }
      // With the parent's write end closed, a child that dies early makes the read return 0 and
      // the test fail, where it would otherwise hang.
      close(ready[1]);
      char c = 0;
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      close(ready[0]);
      std::vector<std::string> names = names_below(target);
      // The finished file and the unfinished one under its temporary name, and the old f when
      // there is one.
      EXPECT_EQ(names.size(), replacing ? 3u : 2u);
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("f.new-", 0) == 0; }));
      kill(pid, sig);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Dying by the signal itself, and not by an exit status, lets a calling shell see what ended
      // the copy.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      names = names_below(target);
      EXPECT_EQ(names, replacing ? (std::vector<std::string>{"done", "f"}) : std::vector<std::string>{"done"});
      // A file completed before the signal is kept whole; only the unfinished one is removed.
      EXPECT_EQ(read_all(target + "/done"), whole);
      if (replacing) {
        EXPECT_EQ(read_all(target + "/f"), "old");
      }
    }
  }
}

// An image that changes while a file is read (here: grows) may still have given every byte
// asked for; the file is not put in place, and nothing after it is. A file before it, read on
// another worker at the same time, may have been asked about after the change: it is then
// refused too, and the change is told with it.
TEST(tree_copy, an_image_that_changed_is_asked_about_before_each_rename) {
  const std::string image = fx_temp_dir() + "/fd0.img";
  fx_write_file(image, fx_bytes(1474560, 0));
  const scoped_env drive("KXFD0", image.c_str());
  forget_test_drives();
  ASSERT_EQ(bios_reset(0), 0);
  const std::string target = fx_temp_dir() + "/t";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  fx_write_text(target + "/f", "old");
  fake_tree tree;
  tree.add(1, "before", 0100644, "whole");
  const uint32_t f = tree.add(1, "f", 0100644, "new data");
  tree.nodes[f].midway = [&] { EXPECT_EQ(truncate(image.c_str(), 1474560 + 512), 0); };
  tree.add(1, "g", 0100644, "after");
  tree.add(1, "l", 0120777, "g");
  const copy_run r = run_copy(tree, target);
  forget_test_drives();
  EXPECT_EQ(r.status, 1);
  const std::string told = "kx: KXFD0: '" + image + "': image changed while being read\n";
  const std::string after = "kxcp: /f: not copied; the existing file is kept\n"
                            "kxcp: /g: not copied\n"
                            "kxcp: /l: not copied\n";
  if (r.err == told + "kxcp: /before: not copied\n" + after) {
    EXPECT_EQ(names_below(target), (std::vector<std::string>{"f"}));
  } else {
    EXPECT_EQ(r.err, told + after);
    EXPECT_EQ(names_below(target), (std::vector<std::string>{"before", "f"}));
    EXPECT_EQ(read_all(target + "/before"), "whole");
  }
  EXPECT_EQ(read_all(target + "/f"), "old");
}

// The host takes link targets of up to 4,095 bytes.
TEST(tree_copy, a_link_target_too_long_for_the_host_is_named_as_such) {
  fake_tree tree;
  // 4095 bytes and the closing NUL make 4096, the host's limit for a path, so the next link is the
  // shortest that fails.
  tree.add(1, "fits", 0120777, std::string(4095, 'a'));
  tree.add(1, "long", 0120777, std::string(4096, 'b'));
  tree.add(1, "longer", 0120777, std::string(10000, 'c'));
  tree.add(1, "after", 0100644, "after");
  const std::string target = fx_temp_dir() + "/t";
  const copy_run r = run_copy(tree, target);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kxcp: /long: not copied: the link's target is too long for the host (4096 bytes)\n"
            "kxcp: /longer: not copied: the link's target is too long for the host (10000 bytes)\n");
  // The file after the long links shows that the walk goes on past them.
  EXPECT_EQ(names_below(target), (std::vector<std::string>{"after", "fits"}));
  EXPECT_EQ(fs::read_symlink(target + "/fits").string(), std::string(4095, 'a'));
}

}  // namespace

// Small files are written on other threads while the walk reads on: what is said of each
// file, by the walk or by its writer, still comes out in the order of the walk, and so do the
// names -v prints.
TEST(tree_copy, messages_and_names_come_in_the_order_of_the_walk) {
  fake_tree tree;
  const uint32_t d = tree.add(1, "d", 040755);
  const std::string target = fx_temp_dir() + "/t";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // Made beforehand so that directories can be put in the way of some files below. As / and /d
  // exist already, the expected -v output has no line for them.
  ASSERT_EQ(mkdir((target + "/d").c_str(), 0755), 0);
  std::string want_err, want_out;
  for (int i = 0; i < 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", i);
    const std::string minix = std::string("/d/") + name, host = target + minix;
    const uint32_t f = tree.add(d, name, 0100644, "data of " + minix);
    // Files 5, 16, 27 and so on fail while being read; 3, 10, 17 and so on meet a directory on the
    // host. Number 38 fits both rules and takes this branch, so no directory is made for it.
    if (i % 11 == 5) {
      // The source says why it fails while it reads; the copy then says what became of it.
      tree.nodes[f].fail = true;
      // Captures the name by value, because the hook runs during the copy, long after this pass of
      // the loop has ended.
      tree.nodes[f].midway = [minix] { std::fprintf(stderr, "source: %s cannot be read\n", minix.c_str()); };
      want_err += "source: " + minix + " cannot be read\nkxcp: " + minix + ": not copied\n";
    } else if (i % 7 == 3) {
      ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
      want_err += "kxcp: " + minix + ": not copied: '" + host + "' is a directory\n";
    } else {
      want_out += minix + " -> " + host + "\n";
    }
  }
  copy_options opt;
  opt.verbose = true;
  const copy_run r = run_copy(tree, target, opt);
  EXPECT_EQ(r.status, 1);
  // Compared as whole texts, so a line out of order fails as surely as a missing one.
  EXPECT_EQ(r.err, want_err);
  EXPECT_EQ(r.out, want_out);
  EXPECT_EQ(read_all(target + "/d/f000"), "data of /d/f000");
  EXPECT_EQ(read_all(target + "/d/f299"), "data of /d/f299");
}
