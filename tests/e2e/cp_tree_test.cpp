// kxcp -R, -p, -v and several sources end to end: every corpus file system copied whole and
// compared with its manifest, hostile images that try to write outside the target, and
// failures that stop one file and not the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/corpus.h"
#include "tests/support/host_files.h"

namespace {

using namespace cat_cp_test;
namespace fs = std::filesystem;

// Runs kxcp with nothing on standard input and hands back its status, out and err, which the tests
// compare mostly as exact text. A run that needs a terminal or another user goes through
// run_tool_with_terminal_stderr or run_tool_as instead.
tool_result cp(const std::vector<std::string>& args, const tool_env& env) { return run_tool("kxcp", args, env, "", 120); }

// Splits at newlines and drops them. A final newline does not add an empty element, so "a\nb\n"
// gives {"a", "b"}, while an empty line in the middle is kept and an empty text gives an empty
// list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // A last line without a newline has been stored by now. Leaving here also matters for
    // termination: npos + 1 wraps to 0, and the loop would start again from the beginning of the
    // text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Takes its argument by value, so the caller's list keeps its own order. Expected names go through
// here because they are compared directly with what names_below returns, which comes in sorted
// order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------- the corpus, whole

class tree_corpus : public testing::TestWithParam<corpus_case> {};

// Copies the file system twice, once byte for byte and once with -a, then walks the manifest
// twice: first for what lstat shows, then for contents. Both copies must have the same names and
// the same messages, but modes, owners, times and link counts are checked on the plain copy alone.
TEST_P(tree_corpus, copied_whole_with_times_modes_links_and_hard_links) {
  const corpus_fs cfs = corpus_case_fs(GetParam());
  const tool_env env = {{cfs.var, cfs.image}, {"KXCWD", tool_unset}};
  const std::string dir = fx_temp_dir();
  const std::string out = dir + "/plain", text = dir + "/text";
  // The source is the root, so its entries land directly below `out`, and a manifest path such as
  // "/doc/x" can be appended to `out` as it stands.
  const tool_result r = cp({"-R", "-p", cfs.device + ":/", out}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const tool_result ra = cp({"-Rpa", cfs.device + ":/", text}, env);
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(ra.err, r.err);

  const std::vector<corpus_record> records = corpus_records(GetParam().fs);
  // An ordinary user cannot give files away, so owners are compared only when running as root. For
  // the same reason the set-user and set-group bits are masked out of the expected mode otherwise:
  // 04755 is then expected as 0755.
  const bool root = geteuid() == 0;
  std::vector<std::string> expected_names, expected_err;
  std::map<unsigned, ino_t> host_ino;  // disk inode -> host inode of the copy
  // Owners, modes and times first: reading the copies later would move their access times.
  for (const corpus_record& rec : records) {
    SCOPED_TRACE(rec.path);
    // Device nodes and FIFOs are left out of the copy with one line each on standard error. That
    // is not a failure: the status was already required to be 0 above.
    if (rec.type == "chr" || rec.type == "blk" || rec.type == "fifo") {
      const char* word = rec.type == "chr" ? "character device" : rec.type == "blk" ? "block device" : "FIFO";
      expected_err.push_back(std::string("not copied: ") + word + " " + rec.path);
      EXPECT_FALSE(present(out + rec.path));
      continue;
    }
    // Drops the leading slash to get the form names_below uses, "/doc/x" becoming "doc/x". The
    // root is left out because it is `out` itself, not a name below it.
    if (rec.path != "/") expected_names.push_back(rec.path.substr(1));
    const struct stat st = lstat_of(out + rec.path);
    EXPECT_EQ(st.st_mtime, rec.mtime);
    // lstat_of looks at the link and not at what it leads to. For a link the modification time and
    // the type are enough here; its target is compared in the second pass.
    if (rec.type == "symlink") {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      continue;
    }
    EXPECT_EQ(st.st_atime, rec.atime);
    EXPECT_EQ(st.st_mode & 07777, rec.mode & (root ? 07777u : 01777u));
    if (root) {
      EXPECT_EQ(st.st_uid, rec.uid);
      EXPECT_EQ(st.st_gid, rec.gid);
    }
    if (rec.type == "dir") {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    ASSERT_EQ(rec.type, "file");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // One host file for every group of names of one disk inode.
    auto [it, fresh] = host_ino.emplace(rec.ino, st.st_ino);
    // emplace keeps the entry that is already there, so for the first name of a disk inode this
    // compares a number with itself, and for each later name it compares with the host inode of
    // the first.
    EXPECT_EQ(it->second, st.st_ino) << "not linked to the other names of inode " << rec.ino;
    EXPECT_EQ(st.st_nlink, fresh ? st.st_nlink : rec.nlink);
    EXPECT_EQ(static_cast<unsigned>(st.st_nlink), rec.nlink);
  }
  // Compared as sorted lists because the order in which the tool meets the special files need not
  // be the manifest's order. The -a run is covered too, since its messages were required to equal
  // these.
  EXPECT_EQ(sorted(lines_of(r.err)), sorted(expected_err));
  EXPECT_EQ(names_below(out), sorted(expected_names));
  EXPECT_EQ(names_below(text), sorted(expected_names));
  int files = 0;
  for (const corpus_record& rec : records) {
    SCOPED_TRACE(rec.path);
    if (rec.type == "symlink") {
      EXPECT_EQ(fs::read_symlink(out + rec.path).string(), rec.extra);
      EXPECT_EQ(fs::read_symlink(text + rec.path).string(), rec.extra);
    }
    if (rec.type != "file") continue;
    ++files;
    const std::string data = read_text(out + rec.path);
    EXPECT_EQ(static_cast<long long>(data.size()), rec.size);
    EXPECT_EQ(sha256_hex(data), rec.extra);
    // With -a a file that is not empty ends in one added 0x1a byte after the translated text,
    // while an empty file stays empty. The expected text is made from the plain copy, whose digest
    // has just been checked against the manifest.
    const std::string want = rec.size == 0 ? std::string() : translated(data) + '\x1a';
    EXPECT_TRUE(read_text(text + rec.path) == want);
  }
  // Keeps the test from passing on a manifest that lists next to nothing, where the loops above
  // would have little to compare.
  EXPECT_GT(files, 10);
}

// Every file system of the corpus as written, the other Minix formats, and big-endian twins.
std::vector<corpus_case> corpus_cases() {
  std::vector<corpus_case> v;
  for (const corpus_fs& f : corpus_filesystems()) v.push_back({f.name, false});
  for (const std::vector<corpus_case>& more : {corpus_variant_cases(), corpus_big_endian_cases()}) {
    v.insert(v.end(), more.begin(), more.end());
  }
  return v;
}

// The name generator must give a different name for each case, since googletest refuses duplicate
// parameter names within a suite.
INSTANTIATE_TEST_SUITE_P(corpus, tree_corpus, testing::ValuesIn(corpus_cases()),
                         [](const testing::TestParamInfo<corpus_case>& i) { return corpus_case_name(i.param); });

TEST(kxcp_tree, a_source_that_is_a_link_is_copied_as_what_it_leads_to) {
  // On the V2 floppy /usr is a link to src; inside the tree links stay links.
  const corpus_fs& cfs = corpus_find("v2-floppy--whole");
  const tool_env env = {{cfs.var, cfs.image}, {"KXCWD", tool_unset}};
  const std::string dir = fx_temp_dir();
  // The target exists and there are two sources, so each goes in under the last part of the path
  // as typed, "usr" and "link-to-big", not under the name of what the link leads to.
  const tool_result r = cp({"-R", "fd0:/usr", "fd0:/doc/link-to-big", dir}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(lstat_of(dir + "/usr").st_mode));
  EXPECT_TRUE(S_ISREG(lstat_of(dir + "/link-to-big").st_mode));
  std::vector<std::string> src_names;
  for (const corpus_record& rec : corpus_records(cfs.name)) {
    // "/src/" is five characters long, so "/src/x" becomes "usr/x", its place in the copy. Special
    // files are left out because kxcp does not copy them.
    if (rec.path.rfind("/src/", 0) == 0 && rec.type != "fifo" && rec.type != "chr" && rec.type != "blk") {
      src_names.push_back("usr/" + rec.path.substr(5));
    }
    if (rec.path == "/data/numbers.txt") {
      EXPECT_EQ(sha256_hex(read_text(dir + "/link-to-big")), rec.extra);
    }
  }
  src_names.push_back("link-to-big");
  src_names.push_back("usr");
  EXPECT_EQ(names_below(dir), sorted(src_names));
}

// ---------------------------------------------------------------- built images

struct image {
  // The file system is put together in memory through `f`, and `path` stays empty until an image
  // is written. Tests that damage the built bytes or need a certain file name skip build() and set
  // `path` themselves.
  fx_fs f = fx_new_fs(2, 1440, 128);
  std::string path;
  // Made anew on each call, so it must be called after `path` is set. KXCWD is unset to keep a
  // value from the surrounding environment out of the run.
  tool_env env() const { return {{"KXFD0", path}, {"KXCWD", tool_unset}}; }
  // Writes `f` as it is at this moment; entries added later do not reach the image.
  void build() { path = write_image(fx_build(f)); }
};

// The order of these calls is the order of the directory entries: "src" comes before "notes" in
// /usr, and the verbose test relies on it. Inode 1 is the root.
image small_tree() {
  image im;
  const uint16_t etc = fx_mkdir(im.f, 1, "etc");
  const uint16_t usr = fx_mkdir(im.f, 1, "usr");
  const uint16_t src = fx_mkdir(im.f, usr, "src");
  fx_file(im.f, etc, "rc", "#!/bin/sh\n", 0100755);
  fx_file(im.f, usr, "notes", "a\nb\n");
  fx_file(im.f, src, "main.c", "int main;\n");
  fx_file(im.f, 1, "big", std::string(300 * 1024, 'b'));
  im.build();
  return im;
}

TEST(kxcp_tree, several_sources_go_into_an_existing_directory) {
  const image im = small_tree();
  const std::string dir = fx_temp_dir();
  tool_result r = cp({"fd0:/etc/rc", "fd0:/usr/notes", dir}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(names_below(dir), (std::vector<std::string>{"notes", "rc"}));
  EXPECT_EQ(read_text(dir + "/notes"), "a\nb\n");
  // Without -R a directory is refused as today; a missing file is reported; the rest is copied.
  const std::string d2 = fx_temp_dir();
  // The two bad sources come first on purpose: /etc/rc arriving in the target shows that the run
  // went on past them, while the status still reports the failure.
  r = cp({"fd0:/usr", "fd0:/nothing", "fd0:/etc/rc", d2}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Minix file '/usr' is not a regular file\nCannot locate Minix file '/nothing'\n");
  EXPECT_EQ(names_below(d2), std::vector<std::string>{"rc"});
  // Several sources need a directory to go into.
  r = cp({"fd0:/etc/rc", "fd0:/usr/notes", d2 + "/rc"}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp [-a] <[drive][:path]> <path>\n");
  // The refused target is the file the run before it wrote, and it must keep its contents.
  EXPECT_EQ(read_text(d2 + "/rc"), "#!/bin/sh\n");
}

TEST(kxcp_tree, into_an_existing_directory_or_as_a_new_one) {
  const image im = small_tree();
  const std::string dir = fx_temp_dir();
  // An existing directory: the tree goes in under its own name.
  tool_result r = cp({"-R", "fd0:/usr", dir}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_below(dir), (std::vector<std::string>{"usr", "usr/notes", "usr/src", "usr/src/main.c"}));
  // A new name: it becomes the copy.
  r = cp({"-R", "fd0:/usr", dir + "/copy"}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_below(dir + "/copy"), (std::vector<std::string>{"notes", "src", "src/main.c"}));
  // The root, and a path ending in "..", name the directory itself: its contents go in.
  const std::string d2 = fx_temp_dir();
  r = cp({"-R", "fd0:/usr/..", d2}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing named ".." or "usr/.." is made: the path is resolved to the root, and the root's
  // entries go straight into the target.
  EXPECT_EQ(names_below(d2), (std::vector<std::string>{"big", "etc", "etc/rc", "usr", "usr/notes", "usr/src",
                                                       "usr/src/main.c"}));
  // -R of a file is a copy of the file.
  r = cp({"-R", "fd0:/etc/rc", dir + "/rc.copy"}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir + "/rc.copy"), "#!/bin/sh\n");
}

TEST(kxcp_tree, verbose_lists_each_thing_written) {
  const image im = small_tree();
  const std::string dir = fx_temp_dir();
  tool_result r = cp({"-Rv", "fd0:/usr", dir + "/u"}, im.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each directory is listed before what it holds, and entries follow their order on the disk, not
  // the alphabet: "src" with its contents comes before "notes".
  EXPECT_EQ(r.out, "/usr -> " + dir + "/u\n/usr/src -> " + dir + "/u/src\n/usr/src/main.c -> " + dir +
                       "/u/src/main.c\n/usr/notes -> " + dir + "/u/notes\n");
  r = cp({"-v", "fd0:/etc/rc", dir}, im.env());
  EXPECT_EQ(r.out, "/etc/rc -> " + dir + "/rc\n");
  // Without -v nothing is written on standard output.
  r = cp({"-R", "fd0:/usr", dir + "/w"}, im.env());
  EXPECT_EQ(r.out + r.err, "");
}

TEST(kxcp_tree, a_progress_line_only_on_a_terminal_and_cleared_at_the_end) {
  const image im = small_tree();
  const std::string dir = fx_temp_dir();
  const std::string fifo = dir + "/fifo";
  // A FIFO read slowly keeps the copy running for more than a second.
  auto slow_copy = [&](bool terminal) {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until its other end is opened too, and running the tool blocks this
    // thread until the tool ends, so the reading has to happen in a second thread.
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY);
      // The file's 300 KiB do not fit into a FIFO of the usual 64 KiB, so the tool fills it and
      // then waits here. Afterwards each read takes at most 16 KiB, which means at least 19 reads
      // with 20 ms after each.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      char buf[16384];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        received.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(fd);
    });
    const tool_result r = terminal ? run_tool_with_terminal_stderr("kxcp", {"-p", "fd0:/big", fifo}, im.env())
                                   : cp({"-p", "fd0:/big", fifo}, im.env());
    // Must come before `received` is looked at, as the thread appends to it until the tool closes
    // its end of the FIFO and read returns 0.
    reader.join();
    unlink(fifo.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received.size(), 300u * 1024);
    return r.err;
  };
  const std::string shown = slow_copy(true);
  EXPECT_NE(shown.find(" files, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s\r"), std::string::npos) << shown;
  EXPECT_GE(shown.size(), 8u);
  // Carriage return and the terminal's erase-to-end-of-line sequence, four characters together:
  // the progress line is wiped and the cursor left at the start of an empty line.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  // The same slow copy with standard error captured without a terminal, so the silence is not due
  // to the copy being too quick.
  EXPECT_EQ(slow_copy(false), "");
}

// ---------------------------------------------------------------- names of one inode

std::string image_sha(const image& im) { return sha256_hex(read_text(im.path)); }

// One inode under four names: in a directory (twice), in a second one copied after the first
// is left, and in the root. Whatever the disk's link count says, even 1, the copy is one host
// file of four names.
TEST(kxcp_tree, an_inode_met_again_is_linked_to_its_first_copy_whatever_its_count) {
  struct names_case {
    uint16_t count;
    bool translate;
  };
  // The true number of names is four, so the counts are too low twice, right once and too high
  // once. The -a case repeats the lowest count, where trusting it would give separate files.
  const names_case cases[] = {{1, false}, {2, false}, {4, false}, {9, false}, {1, true}};
  const std::string data = byte_pattern(300 * 1024, 3);
  for (const names_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "link count " << c.count << (c.translate ? ", -a" : ""));
    image im;
    const uint16_t a = fx_mkdir(im.f, 1, "a");
    const uint16_t f = fx_file(im.f, a, "f", data);
    fx_at(im.f, f).nlinks = c.count;
    fx_link(im.f, a, "f2", f);
    // The inner call makes the directory "b" first and its inode number is passed on, so "g" lands
    // inside it.
    fx_link(im.f, fx_mkdir(im.f, 1, "b"), "g", f);
    fx_link(im.f, 1, "h", f);
    im.build();
    const std::string sha = image_sha(im);
    const std::string target = fx_temp_dir() + "/t";
    const tool_result r = cp({c.translate ? "-Ra" : "-R", "fd0:/", target}, im.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(names_below(target), (std::vector<std::string>{"a", "a/f", "a/f2", "b", "b/g", "h"}));
    const struct stat first = lstat_of(target + "/a/f");
    // The host's own count: four names and no further one, such as a leftover temporary name.
    EXPECT_EQ(first.st_nlink, 4u);
    for (const char* name : {"/a/f", "/a/f2", "/b/g", "/h"}) {
      EXPECT_EQ(lstat_of(target + name).st_ino, first.st_ino) << name;
      EXPECT_TRUE(read_text(target + name) == (c.translate ? translated(data) + '\x1a' : data)) << name;
    }
    EXPECT_EQ(image_sha(im), sha);
  }
}

// ---------------------------------------------------------------- link targets

// Blocks of 4 KiB hold link targets the host cannot take: 4,095 bytes is the most it takes.
TEST(kxcp_tree, a_link_target_too_long_for_the_host_is_named_and_the_rest_is_copied) {
  image im;
  im.f = fx_new_fs(3, 360, 64);
  im.f.block_size = 4096;
  fx_symlink(im.f, 1, "fits", std::string(4095, 'a'));
  fx_symlink(im.f, 1, "long", std::string(4096, 'b'));
  // Placed after the link that fails, so its presence in the copy shows that the run carried on.
  fx_file(im.f, 1, "after", "after\n");
  im.build();
  const std::string sha = image_sha(im);
  const std::string target = fx_temp_dir() + "/t";
  const tool_result r = cp({"-R", "fd0:/", target}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /long: not copied: the link's target is too long for the host (4096 bytes)\n");
  EXPECT_EQ(names_below(target), (std::vector<std::string>{"after", "fits"}));
  EXPECT_EQ(fs::read_symlink(target + "/fits").string(), std::string(4095, 'a'));
  EXPECT_EQ(read_text(target + "/after"), "after\n");
  EXPECT_EQ(image_sha(im), sha);
}

// ---------------------------------------------------------------- hostile images

TEST(kxcp_tree, a_hostile_image_writes_nothing_outside_the_target) {
  const std::string top = fx_temp_dir();
  const std::string outside = top + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  image im;
  fx_fs& f = im.f;
  // Appended to the target this would be top/x, beside "outside", which is why the names below
  // `top` are compared as a whole further down.
  fx_file(f, 1, "../x", "up one");
  fx_file(f, 1, "a/../../x", "up two");
  // The inner call runs first and gives the same inode a usable name, "ok". The bad name is
  // skipped, yet the file still arrives under the good one.
  fx_link(f, 1, "", fx_file(f, 1, "ok", "kept"));
  fx_link(f, 1, ".", fx_file(f, 1, "plain", "p"));
  fx_link(f, 1, "..", 1);
  // Mode 0120777 makes this a symbolic link whose content, the path of `outside`, is its target.
  // The directory of the same name made next holds "x": merging the two entries would write
  // outside/x. The first entry of a name wins, so the directory is skipped.
  fx_file(f, 1, "a", outside, 0120777);
  const uint16_t a = fx_mkdir(f, 1, "a");
  fx_file(f, a, "x", "through the link");
  fx_file(f, 1, "dup", "first");
  fx_file(f, 1, "dup", "second");
  const uint16_t loop = fx_mkdir(f, 1, "loop");
  // Two cycles, one back to the root and one to the directory itself. Each is cut when the
  // directory is found among those being copied at that moment, and "loop" is still created,
  // empty.
  fx_link(f, loop, "root", 1);
  fx_link(f, loop, "self", loop);
  // A link to itself can be copied because links are recreated and not followed.
  fx_file(f, 1, "me", "me", 0120777);
  im.build();
  const std::string target = top + "/target";
  const tool_result r = cp({"-R", "fd0:/", target}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kxcp: /: entry '../x' skipped: not a usable file name\n"
            "kxcp: /: entry 'a/../../x' skipped: not a usable file name\n"
            "kxcp: /: entry '' skipped: not a usable file name\n"
            "kxcp: /: entry '.' skipped: not a usable file name\n"
            "kxcp: /: entry '..' skipped: not a usable file name\n"
            "kxcp: /: entry 'a' skipped: a second entry of that name\n"
            "kxcp: /: entry 'dup' skipped: a second entry of that name\n"
            "kxcp: /loop/root: skipped: directory already on the path being copied\n"
            "kxcp: /loop/self: skipped: directory already on the path being copied\n");
  EXPECT_TRUE(names_below(outside).empty());
  EXPECT_EQ(names_below(top), (std::vector<std::string>{"outside", "target", "target/a", "target/dup",
                                                        "target/loop", "target/me", "target/ok", "target/plain"}));
  EXPECT_EQ(fs::read_symlink(target + "/a").string(), outside);
  EXPECT_EQ(fs::read_symlink(target + "/me").string(), "me");
  EXPECT_EQ(read_text(target + "/dup"), "first");
  // The same again into the copy: the link "a" is replaced, never written through.
  const tool_result again = cp({"-R", "fd0:/", target}, im.env());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, r.err);
  EXPECT_TRUE(names_below(outside).empty());
}

// ---------------------------------------------------------------- failures

TEST(kxcp_tree, the_image_of_a_drive_is_never_replaced) {
  image im;
  fx_file(im.f, 1, "fd0.img", "a file named as the image");
  fx_file(im.f, 1, "other", "other");
  const fx_bytes bytes = fx_build(im.f);
  const std::string dir = fx_temp_dir();
  // The image is put into the target directory under the name of a file it contains, so copying
  // the tree there would replace the image being read. The three runs reach it as an entry of a
  // tree, as the target of a tree and as the target of a single file.
  im.path = dir + "/fd0.img";
  fx_write_file(im.path, bytes);
  tool_result r = cp({"-R", "fd0:/", dir}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /fd0.img: not copied: '" + im.path + "' is the image of drive KXFD0, which kx only reads\n");
  EXPECT_EQ(read_text(dir + "/other"), "other");
  r = cp({"-R", "fd0:/", im.path}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /: cannot replace '" + im.path + "', which is not a directory, by a directory\n");
  r = cp({"-p", "fd0:/other", im.path}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /other: cannot open '" + im.path + "': It is the image of drive KXFD0, which kx only reads\n");
  EXPECT_TRUE(fx_read_file(im.path) == bytes);
}

TEST(kxcp_tree, a_full_device_is_reported) {
  const image im = small_tree();
  // On Linux every write to /dev/full fails with "No space left on device", which gives a full
  // disk without filling one.
  const tool_result r = cp({"-p", "fd0:/big", "/dev/full"}, im.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /big: cannot write '/dev/full': No space left on device\n");
  struct stat st {};
  ASSERT_EQ(stat("/dev/full", &st), 0);
  // The device node must still be there: a run as root could otherwise remove it as a failed
  // output or put a regular file in its place.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(kxcp_tree, a_damaged_zone_stops_that_file_and_the_rest_is_copied) {
  image im;
  const uint16_t bad = fx_file(im.f, 1, "bad", std::string(5000, 'x'));
  fx_file(im.f, 1, "good", "good\n");
  const uint16_t link = fx_file(im.f, 1, "badlink", "target", 0120777);
  fx_bytes img = fx_build(im.f);
  // 5000 bytes take five blocks of 1 KiB, so index 2 covers bytes 2048 to 3071 and two blocks can
  // be read before the failure. The damage is done to the built bytes, after fx_build has laid out
  // the zones.
  fx_set_zone(im.f, img, bad, 2, 50000);  // the third block lies past the end of the disk
  fx_set_size(im.f, img, link, 5000);     // more than a link's one block
  im.path = write_image(img);
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/bad", "old bad\n");
  const tool_result r = cp({"-R", "fd0:/", dir}, im.env());
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> err = lines_of(r.err);
  // Fatal because the three lines are indexed next.
  ASSERT_EQ(err.size(), 3u) << r.err;
  EXPECT_EQ(err[0].rfind("minix_to_dos:readdisk: ", 0), 0u) << r.err;
  EXPECT_EQ(err[1], "kxcp: /bad: not copied; the existing file is kept");
  EXPECT_EQ(err[2], "kxcp: /badlink: Symbolic link is damaged: impossible size or no data zone; not copied");
  EXPECT_EQ(read_text(dir + "/bad"), "old bad\n");
  EXPECT_EQ(read_text(dir + "/good"), "good\n");
  // The exact list also shows that neither the damaged link nor an unfinished new file was left
  // behind.
  EXPECT_EQ(names_below(dir), (std::vector<std::string>{"bad", "good"}));
}

TEST(kxcp_tree, a_read_only_directory_is_reported_and_the_rest_is_copied) {
  image im;
  const uint16_t a = fx_mkdir(im.f, 1, "a");
  const uint16_t b = fx_mkdir(im.f, 1, "b");
  fx_file(im.f, a, "f1", "one");
  fx_file(im.f, b, "f2", "two");
  fx_file(im.f, 1, "c", "three");
  im.build();
  const std::string top = fx_temp_dir();
  const std::string target = top + "/t";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // "b" exists before the copy and can be entered but not written to, so the tree is merged into
  // it and creating f2 fails. "a" does not exist and is made by the tool.
  ASSERT_EQ(mkdir((target + "/b").c_str(), 0555), 0);
  const std::vector<std::string> args = {"-R", "fd0:/", target};
  // root passes over permissions: the copy then runs as an ordinary user.
  tool_result r;
  if (geteuid() == 0) {
    // User 65534 must be able to pass through `top`, create names in the target, and reach and
    // read the image. "b" is not handed over: it still belongs to root with mode 0555, which is
    // what makes f2 fail.
    ASSERT_EQ(chmod(top.c_str(), 0777), 0);
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(im.path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(fs::path(im.path).parent_path().c_str(), 0755), 0);
    r = run_tool_as(65534, 65534, "kxcp", args, im.env());
  } else {
    r = cp(args, im.env());
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcp: /b/f2: cannot create '" + target + "/b/f2': Permission denied\n");
  EXPECT_EQ(read_text(target + "/a/f1"), "one");
  EXPECT_EQ(read_text(target + "/c"), "three");
  EXPECT_FALSE(present(target + "/b/f2"));
}

}  // namespace
