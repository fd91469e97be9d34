// What no failure may cost. kxcp never writes over the image of a drive, by any name, and a
// copy that fails leaves the old DOS file as it was; links are replaced, devices and FIFOs
// written directly. A write to standard output that fails is a failure in every tool. kxcwd
// keeps a session reached through a link a link, its owner its owner, its mode 0600, and takes
// no lock through a link; what it cannot do to the session it says with the file and why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/e2e/cat_cp_support.h"
#include "tests/support/corpus.h"

namespace {

using namespace cat_cp_test;
namespace fs = std::filesystem;

const std::string& file_data() {
  static const std::string s = [] {
    std::string t;
    for (int i = 0; t.size() < 3000; ++i) t += "line " + std::to_string(i) + " of the file\n";
    return t;
  }();
  return s;
}

// A V2 floppy: /file (3000 bytes), /bad whose third block lies past the end of the disk, and
// the directory /dir.
fx_bytes floppy_image() {
  fx_fs f = fx_new_fs(2);
  fx_file(f, 1, "file", file_data());
  const uint16_t bad = fx_file(f, 1, "bad", file_data());
  fx_mkdir(f, 1, "dir");
  fx_bytes img = fx_build(f);
  // Zone index 2 is the third block, counted from 0. The patch goes into the built image, so it
  // has to follow fx_build. Two good blocks stand before the broken one, so the copy of /bad fails
  // part way through the file and not at its start.
  fx_set_zone(f, img, bad, 2, 50000);
  return img;
}

// A fixed disk whose first primary holds the floppy's file system.
fx_bytes disk_image() {
  const fx_bytes fs = floppy_image();
  // The partition starts at sector 63 and the disk ends exactly where it does: the size is 63 plus
  // the file system's length in 512-byte sectors. The same start is passed to fx_place below, and
  // the two must stay equal or the table would point beside the file system.
  fx_bytes d = fx_new_disk(63 + static_cast<uint32_t>(fs.size() / 512), {{0x81, 63, static_cast<uint32_t>(fs.size() / 512)}});
  fx_place(d, 63, fs);
  return d;
}

// Hashes the whole content, so that a test can compare an image before and after a run without
// keeping a copy of it.
std::string sha_of(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return sha256_hex(std::string(b.begin(), b.end()));
}

// Sorted because directory_iterator promises no order, and the tests compare with lists written in
// sorted order. Names that start with a dot are listed too, so a temporary file left behind by a
// tool breaks the comparison.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link is reported as a link and not as what it leads to; the checks
// that a link survived or was replaced depend on this. The result holds type and permission bits
// together, for example S_IFREG | 0604. A missing path gives 0, which is no file type, so S_ISREG,
// S_ISLNK and the like are all false for it.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string replaced(std::string s, const std::string& token, const std::string& by) {
  // The search goes on behind the inserted text, so a replacement that itself contains the token
  // is not expanded again and the loop ends. The token must not be empty, since an empty one is
  // found at every position.
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + by.size())) s.replace(at, token.size(), by);
  return s;
}

// A directory holding the floppy image x.img (KXFD0) and the disk image disk.img (KXHD0).
struct workplace {
  // Must stay ahead of floppy and disk: members are initialised in the order of declaration, and
  // both paths are built from this one.
  std::string dir = fx_temp_dir();
  std::string floppy = dir + "/x.img";
  std::string disk = dir + "/disk.img";
  tool_env env;
  workplace() {
    fx_write_file(floppy, floppy_image());
    fx_write_file(disk, disk_image());
    env = {{"KXFD0", floppy}, {"KXHD0", disk}};
  }
};

const std::string past_disk = "minix_to_dos:readdisk: Trying to read beyond limits of disk\n";
const std::string not_written = "Nothing was written to DOS file '@T'\n";

// Takes the variable that names the drive, since the message has to blame the drive whose image
// the target is, which need not be the drive being read. "@T" is left in place for the test to
// fill in with the target.
std::string drive_refusal(const std::string& var) {
  return "Cannot open DOS file '@T' due to\nIt is the image of drive " + var + ", which kx only reads\n";
}

// One copy: what is there before (made by `make`, which returns the DOS file argument), and
// what must hold after. "@T" in the message stands for the argument.
struct copy_case {
  const char* what;
  std::vector<std::string> args;  // before the DOS file
  // Runs against a fresh workplace before the tool does, so it both prepares the old file or link
  // and chooses the target. The returned text is passed to kxcp as it is, relative or absolute.
  std::function<std::string(const workplace&)> make;
  int status;
  std::string err;
  // May be null when the status, the messages and the unchanged images already say all there is to
  // check.
  std::function<void(const workplace&, const std::string& target)> check;
};

// The mode is set with chmod because a mode given at creation is cut down by the umask. ASSERT_EQ
// needs a function that returns void, which is why this is a helper, while the lambdas that return
// a string use EXPECT_EQ. A failed assertion leaves this helper but not the calling test.
void write_text(const std::string& path, const std::string& text, mode_t mode) {
  fx_write_text(path, text);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The table is built on the first call and then shared. Its lambdas keep nothing between runs;
// whatever they need comes in as the workplace and the target, so the cases do not depend on their
// order.
const std::vector<copy_case>& copy_cases() {
  static const std::vector<copy_case> all = {
      {"onto the image it reads", {"fd0:/file"}, [](const workplace& w) { return w.floppy; }, 1,
       drive_refusal("KXFD0"),
       [](const workplace& w, const std::string&) {
         // The listing is exact, so it also shows that no temporary file was left beside the
         // image.
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "x.img"}));
       }},
      {"onto a hard link of the image", {"fd0:/file"},
       [](const workplace& w) {
         // A hard link has another name but the same inode, so comparing paths would not recognise
         // the image here.
         EXPECT_EQ(link(w.floppy.c_str(), (w.dir + "/hard.img").c_str()), 0);
         return w.dir + "/hard.img";
       },
       1, drive_refusal("KXFD0"), nullptr},
      {"onto a symbolic link to the image", {"fd0:/file"},
       [](const workplace& w) {
         // The link text is relative and is resolved from the link's own directory, so it leads to
         // the floppy image beside it. The check then demands that the link itself is still a
         // link, as a refusal must not replace it either.
         EXPECT_EQ(symlink("x.img", (w.dir + "/soft.img").c_str()), 0);
         return w.dir + "/soft.img";
       },
       1, drive_refusal("KXFD0"),
       [](const workplace&, const std::string& target) { EXPECT_TRUE(S_ISLNK(mode_of(target))); }},
      {"onto the image of another drive", {"fd0:/file"}, [](const workplace& w) { return w.disk; }, 1,
       drive_refusal("KXHD0"), nullptr},
      {"onto its own image, read through a partition", {"hd1:/file"}, [](const workplace& w) { return w.disk; }, 1,
       drive_refusal("KXHD0"), nullptr},
      {"a failed copy over an old file", {"fd0:/bad"},
       [](const workplace& w) {
         write_text(w.dir + "/old.txt", "the old contents\n", 0640);
         return w.dir + "/old.txt";
       },
       1, past_disk + not_written,
       [](const workplace& w, const std::string& target) {
         EXPECT_EQ(read_text(target), "the old contents\n");
         // The mask drops the file type and keeps the permission, set-ID and sticky bits.
         EXPECT_EQ(mode_of(target) & 07777, 0640u);
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "old.txt", "x.img"}));
       }},
      {"a failed translated copy over an old file", {"-a", "fd0:/bad"},
       [](const workplace& w) {
         write_text(w.dir + "/old.txt", "the old contents\n", 0600);
         // It works because the test runs kxcp with the workplace as its working directory. The
         // expected message then names "old.txt" as typed, while the check below has to use the
         // full path, since the test process itself runs elsewhere.
         return "old.txt";  // relative to the working directory
       },
       1, past_disk + not_written,
       [](const workplace& w, const std::string&) {
         EXPECT_EQ(read_text(w.dir + "/old.txt"), "the old contents\n");
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "old.txt", "x.img"}));
       }},
      {"a failed copy to a new name", {"fd0:/bad"}, [](const workplace& w) { return w.dir + "/new.txt"; }, 1,
       past_disk + not_written,
       [](const workplace& w, const std::string&) {
         // The new name must be absent: a copy that breaks off after two good blocks may not leave
         // a short file that looks like a result.
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "x.img"}));
       }},
      {"a whole copy over an old file keeps its mode", {"fd0:/file"},
       [](const workplace& w) {
         // Mode 0604 is one that a newly created file would hardly get by default, so finding it
         // afterwards shows that it was carried over from the old file.
         write_text(w.dir + "/old.txt", "the old contents\n", 0604);
         return w.dir + "/old.txt";
       },
       0, "",
       [](const workplace& w, const std::string& target) {
         EXPECT_EQ(read_text(target), file_data());
         EXPECT_EQ(mode_of(target), S_IFREG | 0604u);
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "old.txt", "x.img"}));
       }},
      {"a whole copy over a symbolic link replaces the link", {"fd0:/file"},
       [](const workplace& w) {
         write_text(w.dir + "/other.txt", "other\n", 0644);
         EXPECT_EQ(symlink("other.txt", (w.dir + "/link.txt").c_str()), 0);
         return w.dir + "/link.txt";
       },
       0, "",
       [](const workplace& w, const std::string& target) {
         EXPECT_TRUE(S_ISREG(mode_of(target)));
         EXPECT_EQ(read_text(target), file_data());
         // Had the copy been written through the link, this file would hold the copied data
         // instead.
         EXPECT_EQ(read_text(w.dir + "/other.txt"), "other\n");
       }},
      {"a whole copy over a link that leads nowhere", {"fd0:/file"},
       [](const workplace& w) {
         EXPECT_EQ(symlink("absent.txt", (w.dir + "/link.txt").c_str()), 0);
         return w.dir + "/link.txt";
       },
       0, "",
       [](const workplace& w, const std::string& target) {
         EXPECT_TRUE(S_ISREG(mode_of(target)));
         EXPECT_EQ(read_text(target), file_data());
         // The name absent.txt must not appear: writing through the dangling link would have
         // created it.
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "link.txt", "x.img"}));
       }},
      {"a failed copy over a symbolic link", {"fd0:/bad"},
       [](const workplace& w) {
         write_text(w.dir + "/other.txt", "other\n", 0644);
         EXPECT_EQ(symlink("other.txt", (w.dir + "/link.txt").c_str()), 0);
         return w.dir + "/link.txt";
       },
       1, past_disk + not_written,
       [](const workplace& w, const std::string& target) {
         // The link may be replaced only once the copy is whole, so after a failure both the link
         // and the file it leads to are as before.
         EXPECT_TRUE(S_ISLNK(mode_of(target)));
         EXPECT_EQ(read_text(w.dir + "/other.txt"), "other\n");
         EXPECT_EQ(names_in(w.dir), (std::vector<std::string>{"disk.img", "link.txt", "other.txt", "x.img"}));
       }},
      {"a directory", {"fd0:/file"},
       [](const workplace& w) {
         EXPECT_EQ(mkdir((w.dir + "/d").c_str(), 0755), 0);
         return w.dir + "/d";
       },
       1, "Cannot open DOS file '@T' due to\nIs a directory\n",
       [](const workplace& w, const std::string& target) { EXPECT_TRUE(fs::is_empty(target)) << w.dir; }},
      {"a link to a directory", {"fd0:/file"},
       [](const workplace& w) {
         EXPECT_EQ(mkdir((w.dir + "/d").c_str(), 0755), 0);
         // The refusal has to look at what the link leads to. Judged as a mere link it would be
         // replaced like the links in the cases above.
         EXPECT_EQ(symlink("d", (w.dir + "/to_d").c_str()), 0);
         return w.dir + "/to_d";
       },
       1, "Cannot open DOS file '@T' due to\nIs a directory\n",
       [](const workplace&, const std::string& target) { EXPECT_TRUE(S_ISLNK(mode_of(target))); }},
      {"a directory that does not exist", {"fd0:/file"}, [](const workplace& w) { return w.dir + "/no/new.txt"; },
       1, "Cannot open DOS file '@T' due to\nNo such file or directory\n", nullptr},
      {"a character device is written directly", {"fd0:/file"}, [](const workplace&) { return "/dev/null"; }, 0, "",
       [](const workplace&, const std::string& target) { EXPECT_TRUE(S_ISCHR(mode_of(target))); }},
  };
  return all;
}

// Each case gets its own workplace, so what one leaves behind cannot help or harm the next. Both
// images are hashed before `make` runs and again after the tool, in successful cases as well as
// failing ones, and that covers images reached by another name too.
TEST(kxcp_target, every_case_keeps_what_it_must) {
  for (const copy_case& c : copy_cases()) {
    SCOPED_TRACE(c.what);
    const workplace w;
    const std::string floppy_sha = sha_of(w.floppy), disk_sha = sha_of(w.disk);
    const std::string target = c.make(w);
    std::vector<std::string> args = c.args;
    args.push_back(target);
    // The last argument is the directory that a relative target is resolved in.
    const tool_result r = run_tool("kxcp", args, w.env, "", 30, w.dir);
    EXPECT_EQ(r.status, c.status);
    // The whole of standard error is compared, so an additional message fails the case just as a
    // missing one does.
    EXPECT_EQ(r.err, replaced(c.err, "@T", target));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sha_of(w.floppy), floppy_sha);
    EXPECT_EQ(sha_of(w.disk), disk_sha);
    if (c.check) c.check(w, target);
  }
}

// ---------------------------------------------------------------- loop devices

// A read-only loop device over `file`, where the machine allows one (root, losetup, a free
// device); detached at the end.
struct loop_device {
  std::string node;  // empty when none could be attached
  std::string why;   // then: what losetup said
  // Does not fail when no device can be had: it leaves node empty and puts the reason in why, so
  // the test can skip with that text. The device is attached read-only, so nothing can reach the
  // file through it.
  explicit loop_device(const std::string& file) {
    if (geteuid() != 0) {
      why = "attaching a loop device needs root";
      return;
    }
    // losetup looks for a free device itself (-f) and prints its name (--show). Standard error is
    // joined to the same pipe, so one read yields either the device name or the complaint.
    std::FILE* p = popen(("losetup -r -f --show '" + file + "' 2>&1").c_str(), "r");
    if (!p) {
      why = "losetup cannot be run";
      return;
    }
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose waits for losetup and gives its wait status, so it comes after the output has been
    // read to its end.
    const int status = pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Both conditions are needed: the command must have succeeded, and the text must start with
    // /dev/, because the destructor passes it to losetup -d. rfind with position 0 is a test for a
    // prefix.
    if (status == 0 && out.rfind("/dev/", 0) == 0) {
      node = out;
    } else {
      why = "losetup -r -f --show: " + out;
    }
  }
  // Detaches only what the constructor attached. Without this each run would use up one of the
  // machine's loop devices.
  ~loop_device() {
    if (!node.empty()) std::system(("losetup -d " + node).c_str());
  }
  // Not copyable, because two objects with the same node would both detach it, and the second
  // could hit a device that has been given to someone else in between.
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
};

// A directory holding x.img, a floppy with /file, /x.img (a file of the image's own name)
// and /dir/y, and a read-only loop device over it.
struct loop_place {
  std::string dir = fx_temp_dir();
  std::string image = dir + "/x.img";
  // A pointer, because the device can be attached only after the constructor body has written the
  // image, which is later than the members are initialised.
  std::unique_ptr<loop_device> loop;
  loop_place() {
    fx_fs f = fx_new_fs(2);
    fx_file(f, 1, "file", file_data());
    fx_file(f, 1, "x.img", "a file named as the image\n");
    // fx_mkdir returns the new directory's number, which serves here as the parent of y; the 1 in
    // the other calls is the root.
    fx_file(f, fx_mkdir(f, 1, "dir"), "y", "y\n");
    fx_write_file(image, fx_build(f));
    loop = std::make_unique<loop_device>(image);
  }
};

// "@T" stands for the target, "@D" for the directory, "@L" for the loop device.
struct loop_case {
  const char* what;
  // Chooses which side of the pair is the drive and which is the target. The block device and the
  // file behind it differ in path and in inode, so kxcp has to follow the device to its backing
  // file, whichever way round they are given.
  bool drive_is_the_file;  // KXFD0 names the file, not the loop device
  std::vector<std::string> args;  // before the target
  std::function<std::string(const loop_place&)> make;
  int status;
  std::string err;
  std::function<void(const loop_place&, const std::string& target)> check;
};

// With -p or -R kxcp reports in another form than drive_refusal: the tool and the path on the
// Minix disk come first, then the host file, all on one line.
std::string tree_refusal(const std::string& minix, const std::string& host) {
  return "kxcp: " + minix + ": cannot open '" + host + "': It is the image of drive KXFD0, which kx only reads\n";
}

// The lambdas may use p.loop->node freely, since the test skips before it calls any of them when
// no device was attached.
const std::vector<loop_case>& loop_cases() {
  static const std::vector<loop_case> all = {
      {"onto the file behind the loop device", false, {"fd0:/file"}, [](const loop_place& p) { return p.image; }, 1,
       drive_refusal("KXFD0"),
       [](const loop_place& p, const std::string&) { EXPECT_EQ(names_in(p.dir), std::vector<std::string>{"x.img"}); }},
      {"onto a hard link of that file", false, {"fd0:/file"},
       [](const loop_place& p) {
         EXPECT_EQ(link(p.image.c_str(), (p.dir + "/hard.img").c_str()), 0);
         return p.dir + "/hard.img";
       },
       1, drive_refusal("KXFD0"), nullptr},
      {"onto a symbolic link to that file", false, {"fd0:/file"},
       [](const loop_place& p) {
         EXPECT_EQ(symlink("x.img", (p.dir + "/soft.img").c_str()), 0);
         return p.dir + "/soft.img";
       },
       1, drive_refusal("KXFD0"),
       [](const loop_place&, const std::string& target) { EXPECT_TRUE(S_ISLNK(mode_of(target))); }},
      {"-p onto that file", false, {"-p", "fd0:/file"}, [](const loop_place& p) { return p.image; }, 1,
       tree_refusal("/file", "@T"), nullptr},
      {"-R into its directory, where a file of the disk has its name", false, {"-R", "fd0:/"},
       [](const loop_place& p) { return p.dir; }, 1,
       "kxcp: /x.img: not copied: '@D/x.img' is the image of drive KXFD0, which kx only reads\n",
       [](const loop_place& p, const std::string&) {
         // One refused file does not stop the tree: the status is 1, yet /file and /dir/y must
         // have arrived whole. The x.img listed here is the image itself, whose hash the test
         // compares.
         EXPECT_EQ(names_in(p.dir), (std::vector<std::string>{"dir", "file", "x.img"}));
         EXPECT_EQ(read_text(p.dir + "/file"), file_data());
         EXPECT_EQ(read_text(p.dir + "/dir/y"), "y\n");
       }},
      {"onto the loop device, the drive being the file behind it", true, {"fd0:/file"},
       [](const loop_place& p) { return p.loop->node; }, 1, drive_refusal("KXFD0"), nullptr},
      {"-p onto the loop device, the drive being the file behind it", true, {"-p", "fd0:/file"},
       [](const loop_place& p) { return p.loop->node; }, 1, tree_refusal("/file", "@T"), nullptr},
      {"elsewhere: read through the loop device, the copy is whole", false, {"fd0:/file"},
       [](const loop_place& p) { return p.dir + "/new.txt"; }, 0, "",
       [](const loop_place&, const std::string& target) { EXPECT_EQ(read_text(target), file_data()); }},
  };
  return all;
}

TEST(kxcp_target, the_file_behind_a_loop_device_is_its_drive_image) {
  for (const loop_case& c : loop_cases()) {
    SCOPED_TRACE(c.what);
    const loop_place p;
    // GTEST_SKIP returns from the test, so a machine without a loop device skips at the first case
    // and runs none of them.
    if (p.loop->node.empty()) GTEST_SKIP() << "no loop device: " << p.loop->why;
    const std::string sha = sha_of(p.image);
    const std::string target = c.make(p);
    std::vector<std::string> args = c.args;
    args.push_back(target);
    // Exactly one of the two names is the drive. In the cases where KXFD0 names the file, the
    // target is the loop device, and the other way round.
    const tool_env env = {{"KXFD0", c.drive_is_the_file ? p.image : p.loop->node}, {"KXCWD", tool_unset}};
    const tool_result r = run_tool("kxcp", args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, replaced(replaced(replaced(c.err, "@T", target), "@D", p.dir), "@L", p.loop->node));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sha_of(p.image), sha);
    if (c.check) c.check(p, target);
  }
}

// Standard output named by /dev/stdout is written where it leads, a pipe or a file; when it
// leads to the image, nothing is opened.
TEST(kxcp_target, dev_stdout_is_the_descriptor_it_names) {
  const workplace w;
  const std::string sha = sha_of(w.floppy);
  tool_result r = run_tool("kxcp", {"fd0:/file", "/dev/stdout"}, w.env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file_data());

  const std::string out = w.dir + "/out.txt";
  fx_write_text(out, "");
  // Here descriptor 1 is a regular file, where the run before had a pipe. Treating the name
  // /dev/stdout like any other link would put a new file in its place and leave out.txt empty.
  r = run_to_file("kxcp", {"fd0:/file", "/dev/stdout"}, w.env, out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(out), file_data());
  // kxcp replaces links elsewhere, so this makes sure that the system's own /dev/stdout was not
  // replaced, which a run as root would have the right to do.
  EXPECT_TRUE(S_ISLNK(mode_of("/dev/stdout")));

  // Now standard output is the floppy image under a name that does not show it. The hash below can
  // hold only if run_to_file opens the file without truncating it.
  r = run_to_file("kxcp", {"fd0:/file", "/dev/stdout"}, w.env, w.floppy);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, replaced(drive_refusal("KXFD0"), "@T", "/dev/stdout"));
  EXPECT_EQ(sha_of(w.floppy), sha);
}

TEST(kxcp_target, a_fifo_is_written_directly) {
  const workplace w;
  const std::string fifo = w.dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // The reader needs its own thread because opening a FIFO for reading waits until someone opens
  // it for writing, and the other way round. Its loop ends when read returns 0, after the writer
  // has closed its end.
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
  });
  const tool_result r = run_tool("kxcp", {"fd0:/file", fifo}, w.env);
  // `got` is filled by the thread without a lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, file_data());
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
}

// root copying over a user's file leaves it the user's.
TEST(kxcp_target, the_owner_of_an_old_file_is_kept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
  const workplace w;
  const std::string old = w.dir + "/old.txt";
  write_text(old, "old\n", 0640);
  // The two numbers differ from each other and from root's 0, so a lost owner, a lost group and a
  // swap of the two would each show.
  ASSERT_EQ(chown(old.c_str(), 1234, 2345), 0);
  const tool_result r = run_tool("kxcp", {"fd0:/file", old}, w.env);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_text(old), file_data());
}

// ---------------------------------------------------------------- standard output

struct output_case {
  std::string tool;
  std::vector<std::string> args;
  tool_env env;
};

TEST(standard_output, a_failed_write_fails_every_tool) {
  const workplace w;
  // A disk without partitions, given as a second drive to the kxsuper -a case alone.
  const fx_bytes empty_disk = fx_new_disk(64, {});
  const std::string second = w.dir + "/second.img";
  fx_write_file(second, empty_disk);
  const std::vector<output_case> cases = {
      {"kxls", {"-lR", "fd0:/"}, {}},
      {"kxls", {"fd0:/"}, {}},
      {"kxls", {"-?"}, {}},
      {"kxsuper", {"fd0:"}, {}},
      {"kxsuper", {"-a"}, {{"KXHD5", second}}},
      {"kxpwd", {}, {{"KXCWD", "fd0:/dir/"}}},
      {"kxpwd", {"-?"}, {}},
      {"kxcwd", {"fd0:/dir"}, {}},
      {"kxcwd", {"-?"}, {}},
      {"kxcat", {"fd0:/file"}, {}},
      {"kxcat", {"-?"}, {}},
      {"kxcp", {"-?"}, {}},
  };
  for (const output_case& c : cases) {
    std::string what = c.tool;
    for (const std::string& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    tool_env env = w.env;
    // The case's variables are laid over a fresh copy of the workplace's, so KXHD5 or KXCWD set
    // for one case does not reach the next.
    for (const auto& [k, v] : c.env) env[k] = v;
    // Every write to /dev/full fails with "No space left on device". A program that buffers its
    // output may meet that error only when it flushes at the end, so checking the single print
    // calls would not be enough.
    const tool_result full = run_to_file(c.tool, c.args, env, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Cannot write standard output due to\nNo space left on device\n");
    // The same run that can write ends well.
    const tool_result fine = run_to_file(c.tool, c.args, env, "/dev/null");
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.err, "");
  }
}

// A tool that fails for another reason keeps its status and message; a closed standard
// output that nothing was written to is no failure.
TEST(standard_output, other_failures_and_unused_output_are_as_they_were) {
  const workplace w;
  // Without any variables kxpwd still has something to print, so the failing output is what it
  // reports.
  tool_result r = run_to_file("kxpwd", {}, {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write standard output due to\nNo space left on device\n");
  r = run_to_file("kxcat", {"fd0:/nothing"}, w.env, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot locate Minix file '/nothing'\n");
  const std::string out = w.dir + "/copy.txt";
  // The data goes to the named file and nothing to standard output, so the full device must not
  // turn this good copy into a failure.
  r = run_to_file("kxcp", {"fd0:/file", out}, w.env, "/dev/full");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(out), file_data());
}

// ---------------------------------------------------------------- the session

std::string bytes_of(const std::string& path) { return read_text(path); }

// A session made by kxcwd at `path`, holding fd0:/ as the location.
void make_session(const workplace& w, const std::string& path) {
  tool_env env = w.env;
  env["KXSESSION"] = path;
  const tool_result r = run_tool("kxcwd", {"fd0:/"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Reads the location back through kxpwd, so the checks need not know how a session is stored. The
// text ends in a slash and a newline, as in "fd0:/dir/\n". The status is not looked at; a failed
// run shows as output that does not match.
std::string location_in(const workplace& w, const std::string& session) {
  tool_env env = w.env;
  env["KXSESSION"] = session;
  return run_tool("kxpwd", {}, env).out;
}

const std::string not_saved = "set_master_env:: Unable to save parent shell environment: ";
const std::string not_found = "Unable to find parent shell environment: ";

// One kxcwd fd0:/dir with the session at `@S` = dir/s, made by `make` (which returns what
// KXSESSION names); "@S" and "@D" in the texts stand for that file and the directory.
struct session_case {
  const char* what;
  // The returned name is what KXSESSION is set to. It may be a link to `s` or a path below it,
  // while the check always gets `s` itself.
  std::function<std::string(const workplace&, const std::string& s)> make;
  int status;
  std::string out;
  std::string err;
  std::function<void(const workplace&, const std::string& s, const std::string& before)> check;
};

const std::vector<session_case>& session_cases() {
  static const std::vector<session_case> all = {
      {"a lock that is a link leading nowhere",
       [](const workplace& w, const std::string& s) {
         make_session(w, s);
         std::filesystem::remove(s + ".lock");
         // Creating the lock with a plain open would follow this link and make the file
         // "elsewhere"; the check looks for exactly that file.
         EXPECT_EQ(symlink("elsewhere", (s + ".lock").c_str()), 0);
         return s;
       },
       1, "", not_saved + "@S.lock: Not a regular file\n",
       [](const workplace& w, const std::string& s, const std::string& before) {
         EXPECT_EQ(bytes_of(s), before);
         EXPECT_FALSE(exists(w.dir + "/elsewhere"));
       }},
      {"a lock that is a FIFO",
       [](const workplace& w, const std::string& s) {
         make_session(w, s);
         std::filesystem::remove(s + ".lock");
         // Opening a FIFO for reading or for writing alone can wait for the other end, so the lock
         // has to be refused by its type without hanging the tool.
         EXPECT_EQ(mkfifo((s + ".lock").c_str(), 0600), 0);
         return s;
       },
       1, "", not_saved + "@S.lock: Not a regular file\n",
       [](const workplace&, const std::string& s, const std::string& before) { EXPECT_EQ(bytes_of(s), before); }},
      {"a session named through a link stays behind the link",
       [](const workplace& w, const std::string& s) {
         make_session(w, s);
         EXPECT_EQ(mkdir((w.dir + "/links").c_str(), 0755), 0);
         // Seen from the directory links, "../s" is the session in the workplace. Keeping the link
         // in a directory of its own lets the check list that directory and find a lock or
         // temporary file made beside the link.
         EXPECT_EQ(symlink("../s", (w.dir + "/links/mine").c_str()), 0);
         return w.dir + "/links/mine";
       },
       0, "cd to fd0:/dir/\n", "",
       [](const workplace& w, const std::string& s, const std::string&) {
         EXPECT_TRUE(S_ISLNK(mode_of(w.dir + "/links/mine")));
         EXPECT_EQ(location_in(w, s), "fd0:/dir/\n");
         EXPECT_EQ(location_in(w, w.dir + "/links/mine"), "fd0:/dir/\n");
         // One lock for every name of the session: the target's.
         EXPECT_EQ(names_in(w.dir + "/links"), std::vector<std::string>{"mine"});
       }},
      {"a link that leads nowhere yet makes the session where it leads",
       [](const workplace& w, const std::string&) {
         EXPECT_EQ(symlink("s", (w.dir + "/mine").c_str()), 0);
         return w.dir + "/mine";
       },
       0, "cd to fd0:/dir/\n", "",
       [](const workplace& w, const std::string& s, const std::string&) {
         EXPECT_TRUE(S_ISLNK(mode_of(w.dir + "/mine")));
         // The whole mode is compared. The session is new here, so 0600 has to come from kxcwd and
         // not from an older file.
         EXPECT_EQ(mode_of(s), S_IFREG | 0600u);
         EXPECT_EQ(location_in(w, s), "fd0:/dir/\n");
       }},
      {"a session of mode 4777 becomes 0600",
       [](const workplace& w, const std::string& s) {
         make_session(w, s);
         // The leading 4 is the set-user-ID bit. The check compares all mode bits, so that bit has
         // to go as well as the rights of group and others.
         EXPECT_EQ(chmod(s.c_str(), 04777), 0);
         return s;
       },
       0, "cd to fd0:/dir/\n", "",
       [](const workplace& w, const std::string& s, const std::string&) {
         EXPECT_EQ(mode_of(s), S_IFREG | 0600u);
         EXPECT_EQ(location_in(w, s), "fd0:/dir/\n");
       }},
      {"a session in a directory that does not exist", [](const workplace&, const std::string& s) { return s + "/no/s"; },
       1, "", not_saved + "@S/no/s.lock: No such file or directory\n",
       [](const workplace&, const std::string& s, const std::string&) { EXPECT_FALSE(exists(s)); }},
      {"a session that cannot be opened",
       [](const workplace& w, const std::string& s) {
         // A link to itself can never be resolved, which gives the "Too many levels" error. The
         // session leads to it by one more link, and the message names that inner link, not the
         // session. The text is expected on standard output, with standard error empty, unlike the
         // save errors above.
         EXPECT_EQ(symlink("loop", (w.dir + "/loop").c_str()), 0);
         EXPECT_EQ(symlink("loop", s.c_str()), 0);
         return s;
       },
       1, not_found + "@D/loop: Too many levels of symbolic links\n", "",
       [](const workplace&, const std::string& s, const std::string&) { EXPECT_TRUE(S_ISLNK(mode_of(s))); }},
  };
  return all;
}

TEST(session, every_case_keeps_what_it_must) {
  for (const session_case& c : session_cases()) {
    SCOPED_TRACE(c.what);
    const workplace w;
    const std::string s = w.dir + "/s";
    const std::string named = c.make(w, s);
    // Taken after `make`, so it is the state that kxcwd finds. It is empty when no session can be
    // found at `s`.
    const std::string before = exists(s) ? bytes_of(s) : "";
    tool_env env = w.env;
    env["KXSESSION"] = named;
    const tool_result r = run_tool("kxcwd", {"fd0:/dir"}, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, replaced(replaced(c.out, "@S", s), "@D", w.dir));
    EXPECT_EQ(r.err, replaced(replaced(c.err, "@S", s), "@D", w.dir));
    if (c.check) c.check(w, s, before);
    // Holds for good and failed runs alike: no name with ".new-" in it may stay in the workplace.
    // The name is printed when one does.
    for (const std::string& name : names_in(w.dir)) EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
  }
}

// root changing a user's location leaves the session the user's.
TEST(session, root_keeps_the_owner_of_a_session) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
  const workplace w;
  const std::string s = w.dir + "/s";
  make_session(w, s);
  // The session is handed over after it was made, so kxcwd finds a file that belongs to someone
  // other than its caller. With mode 0600, a session that became root's would be closed to its
  // user.
  ASSERT_EQ(chown(s.c_str(), 1234, 2345), 0);
  tool_env env = w.env;
  env["KXSESSION"] = s;
  const tool_result r = run_tool("kxcwd", {"fd0:/dir"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(location_in(w, s), "fd0:/dir/\n");
}

}  // namespace
