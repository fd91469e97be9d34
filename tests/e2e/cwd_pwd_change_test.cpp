/*
 * Runs the kxcwd executable against a floppy image and a partitioned disk image, then checks its
 * output, exit status and the session file it leaves. drives() builds both images once,
 * drive_env() names them next to a test's own session, and the kxcwd() helper joins the two into
 * one run. Two tables drive the bulk of the checks: changes lists moves that succeed and refusals
 * those that must leave the session bytes alone. The remaining tests cover how a session is
 * created, how other tools read it, which location wins, damaged files and parallel runs. Expected
 * paths depend on the directories made in floppy_image() and disk_image(), so images and tables
 * must change together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using session_test::file_with;
using session_test::own_session;
using session_test::vars_of;

// First field of the partition entries in disk_image(); the hd3 entry gets dos, so its refusal
// needs no file system on it.
constexpr uint8_t minix = 0x81;
constexpr uint8_t dos = 6;

// These texts are compared whole, spaces and newlines included. They must stay above the tables
// that use them, because globals of one source file are initialized in order of definition.
const std::string usage = "kxcwd <[drive:][path]>\n";
const std::string help =
    "kx: tools for reading Minix file systems\n"
    "Copyright (c) the kx contributors\n"
    "Version 1.01 (January, 1998)\n"
    "Usage:   kxcwd  [devname:]minixpath \n"
    "'devname' is according to Minix convention, e.g. hda3\n"
    "'minixpath' is a fully qualified Minix filename\n";
const std::string improper = "name2parms: Improper Minix device name format\n";
const std::string invalid = "kxcwd:normalize: invalid path\n";
const std::string not_absolute = "You must supply a fully qualified Minix filename\n";

// 18 levels of directories, 267 characters: past the 271 of a location under DOS, with
// "fd0:" and the final "/".
std::string deep_prefix() {
  // Each level is "/" plus 13 letters d and one letter from a to q, 15 characters, so 17 levels
  // give 255. floppy_image() makes its directories by the same formula, and the two must stay in
  // step.
  std::string p;
  for (int i = 0; i < 17; ++i) p += "/" + std::string(13, 'd') + static_cast<char>('a' + i);
  return p;
}
// 255 + 12 = 267 characters; with "fd0:" and the closing "/" the stored location has 272.
const std::string deep_267 = deep_prefix() + "/elevenchars";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Written into the image and expected back from kxcat, so both sides use this one string.
const std::string passwd_text = "root:x:0:0::/:/bin/sh\n";

// The floppy: a V2 file system with directories, a file and device files.
fx_bytes floppy_image() {
  // Directory 1 is the root, and fx_mkdir returns the number to pass as parent for the next level
  // down.
  fx_fs fs = fx_new_fs(2, 1440, 256);
  const uint16_t usr = fx_mkdir(fs, 1, "usr");
  fx_mkdir(fs, usr, "lib");
  fx_mkdir(fs, usr, "bin");
  const uint16_t home = fx_mkdir(fs, 1, "home");
  fx_mkdir(fs, home, "ast");
  const uint16_t etc = fx_mkdir(fs, 1, "etc");
  fx_file(fs, etc, "passwd", passwd_text);
  const uint16_t dev = fx_mkdir(fs, 1, "dev");
  // The octal modes make tty a character device and fd0 a block device, for the refusals of
  // entries that are neither directory nor regular file.
  fx_file(fs, dev, "tty", "", 020666);
  fx_file(fs, dev, "fd0", "", 060666);
  fx_mkdir(fs, 1, "a");
  const uint16_t c = fx_mkdir(fs, 1, "c");
  // One target, /c/0 to /c/15, for each of the 16 parallel runs.
  for (int i = 0; i < 16; ++i) fx_mkdir(fs, c, std::to_string(i));
  // d moves down one level per round, so the last two directories are made beneath the 17th level.
  uint16_t d = 1;
  for (int i = 0; i < 17; ++i) d = fx_mkdir(fs, d, std::string(13, 'd') + static_cast<char>('a' + i));
  fx_mkdir(fs, d, "tenletters");
  fx_mkdir(fs, d, "elevenchars");
  return fx_build(fs);
}

// The fixed disk: hd1 a V1 file system, hd2 a Minix partition whose sub-partition hd2a holds
// a V2 one, hd3 a DOS partition, hd4 a Minix partition whose superblock is not acceptable.
fx_bytes disk_image() {
  // Entries are type, first sector and length. hd1 covers sectors 63 to 2942, just enough for its
  // file system of 1440 blocks of 1 KiB; the images placed below must start at these same sectors.
  fx_bytes disk = fx_new_disk(12096, {{minix, 63, 2880}, {minix, 3000, 4000}, {dos, 7100, 100}, {minix, 7200, 2000}});
  fx_fs v1 = fx_new_fs(1, 1440);
  fx_mkdir(v1, 1, "usr");
  // With both /usr and /home/usr present, a path resolved from the wrong directory would still be
  // found, and only the reported location tells them apart.
  fx_mkdir(v1, fx_mkdir(v1, 1, "home"), "usr");
  fx_place(disk, 63, fx_build(v1));
  // The sub-partition's start counts from the beginning of the disk, as the fx_place at 3002
  // shows, and lies within hd2, sectors 3000 to 6999.
  fx_set_subparts(disk, 3000, {{minix, 3002, 2000}});
  fx_fs v2 = fx_new_fs(2, 1000);
  fx_mkdir(v2, fx_mkdir(v2, 1, "home"), "usr");
  fx_mkdir(v2, fx_mkdir(v2, 1, "usr"), "local");
  fx_place(disk, 3002, fx_build(v2));
  fx_fs bad = fx_new_fs(2, 1000);
  fx_bytes bad_image = fx_build(bad);
  // The superblock begins at byte 1024. Zeroing this one field leaves the partition type as it
  // was, so hd4 passes the check that stops hd3 and is refused later, with a different message.
  fx_put16(bad_image, 1024 + 4, 0);  // s_imap_blocks
  fx_place(disk, 7200, bad_image);
  return disk;
}

// Paths of the image files, not their contents.
struct images {
  std::string floppy, disk;
};

// A function-local static is initialized once even when several threads arrive together, which the
// parallel test relies on when it is the first to need the images.
const images& drives() {
  static const images built = [] {
    const std::string dir = fx_temp_dir();
    images i{dir + "/fd0.img", dir + "/disk.img"};
    fx_write_file(i.floppy, floppy_image());
    fx_write_file(i.disk, disk_image());
    return i;
  }();
  return built;
}

// The drive variables and KXSESSION are set last and replace entries of the same name in more;
// other entries, such as KXCWD, pass through to the tool.
tool_env drive_env(const own_session& s, tool_env more = {}) {
  more["KXFD0"] = drives().floppy;
  more["KXHD0"] = drives().disk;
  return s.env(more);
}

// Calls that need another tool, or a session chosen in another way, use run_tool directly.
tool_result kxcwd(const own_session& s, const std::vector<std::string>& args, tool_env more = {}) {
  return run_tool("kxcwd", args, drive_env(s, std::move(more)));
}

// A session holding other variables around KXCWD (when one is given).
std::vector<std::string> around(const std::optional<std::string>& kxcwd_value) {
  std::vector<std::string> vars = {"PATH=C:\\DOS;C:\\KX"};
  if (kxcwd_value) vars.push_back("KXCWD=" + *kxcwd_value);
  // PROMPT comes after KXCWD, so a new location of another length has to move it without damage.
  vars.push_back("PROMPT=$p$g");
  return vars;
}

// ---------------------------------------------------------------- changes that succeed

using maybe = std::optional<std::string>;

// location is the complete expected result, with device and closing "/".
struct cd_case {
  maybe kxcwd;  // KXCWD in the session before
  std::string arg;
  std::string location;
};

const cd_case changes[] = {
    {"fd0:/usr/", "/", "fd0:/"},
    {"fd0:/usr/", "hd1:", "hd1:/"},
    {"hd2a:/home", "usr", "hd2a:/home/usr/"},
    {"fd0:/home", "hd1:usr", "hd1:/home/usr/"},
    {"fd0:/", "/usr/lib/../bin", "fd0:/usr/bin/"},
    {"fd0:/", "/usr/./bin", "fd0:/usr/bin/"},
    {"fd0:/", "/a/./..", "fd0:/a/"},
    {"fd0:/", "/usr//bin", "fd0:/usr//bin/"},
    {"fd0:/", "//", "fd0://"},
    {"fd0:/", "/./", "fd0:/"},
    {"fd0:/", "/usr/..", "fd0:/"},
    {"fd0:/", "fd0:/etc/", "fd0:/etc/"},
    {std::nullopt, "fd0:/usr", "fd0:/usr/"},
    {std::nullopt, "fd0:usr", "fd0:/usr/"},
    {"/usr", "bin", "fd0:/usr/bin/"},
    {"hd1:", "usr", "hd1:/usr/"},
    {"fd0:/usr/bin/", "..", "fd0:/usr/"},
    {"fd0:/usr/bin", "../lib", "fd0:/usr/lib/"},
    {"hd2a:/usr/local/", "/", "hd2a:/"},
    {"fd0:/", deep_267, "fd0:" + deep_267 + "/"},
    // What the argument replaces is not held against it.
    {"abcdefghijk:/usr", "fd0:/etc", "fd0:/etc/"},
    {"fd0:/" + std::string(300, 'p'), "/usr", "fd0:/usr/"},
};

// Each case has a fresh session, so no result depends on the case before it.
TEST(kxcwd, stores_the_folded_location_for_later_tools) {
  for (const cd_case& c : changes) {
    const own_session s;
    s.write(file_with(around(c.kxcwd)));
    const tool_result r = kxcwd(s, {c.arg});
    EXPECT_EQ(r.status, 0) << c.arg << ": " << r.err;
    EXPECT_EQ(r.out, "cd to " + c.location + "\n") << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    // Replaced in place or added last; the other variables stay.
    std::vector<std::string> want = around(std::nullopt);
    // around() without a value gives PATH and PROMPT. A replaced KXCWD is expected between them,
    // at index 1, and a new one after PROMPT.
    want.insert(c.kxcwd ? want.begin() + 1 : want.end(), "KXCWD=" + c.location);
    EXPECT_EQ(vars_of(s.bytes()), want) << c.arg;
    // No drive is named here, so the location can only come from the session.
    const tool_result shown = run_tool("kxpwd", {}, s.env());
    EXPECT_EQ(shown.out, c.location + "\n") << c.arg;
  }
}

TEST(kxcwd, the_first_change_creates_a_private_session) {
  const own_session s;
  const tool_result r = kxcwd(s, {"fd0:/usr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vars_of(s.bytes()), std::vector<std::string>{"KXCWD=fd0:/usr/"});
  struct stat st {};
  ASSERT_EQ(stat(s.path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(kxcwd, a_refusal_creates_no_session) {
  const own_session s;
  EXPECT_EQ(kxcwd(s, {"/nonexistent"}).status, 1);
  EXPECT_EQ(kxcwd(s, {}).status, 1);
  // An empty directory also rules out a leftover lock file, which successful runs do leave beside
  // the session.
  EXPECT_TRUE(std::filesystem::is_empty(s.dir));
}

TEST(kxcwd, the_default_session_is_in_the_home_directory) {
  const own_session home;
  // The environment is built by hand because drive_env() would set KXSESSION again; home serves
  // only as a fresh directory.
  tool_env env = {{"KXSESSION", tool_unset}, {"HOME", home.dir}, {"KXFD0", drives().floppy}};
  EXPECT_EQ(run_tool("kxcwd", {"fd0:/etc"}, env).status, 0);
  EXPECT_EQ(run_tool("kxpwd", {}, env).out, "fd0:/etc/\n");
  EXPECT_EQ(vars_of(session_test::read_text(home.dir + "/.kxsession")), std::vector<std::string>{"KXCWD=fd0:/etc/"});
}

// Each command a new process: the location lasts from one to the next.
TEST(kxcwd, a_sequence_of_changes_in_new_processes) {
  const own_session s;
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"fd0:/usr", "fd0:/usr/"}, {"bin", "fd0:/usr/bin/"}, {"..", "fd0:/usr/"}, {"../home/ast", "fd0:/home/ast/"},
      {"hd2a:", "hd2a:/"},       {"usr/local", "hd2a:/usr/local/"}, {"/", "hd2a:/"},
  };
  // Order matters: "bin" works only from /usr, and "../home/ast" only from a directory directly
  // under the root.
  for (const auto& [arg, location] : steps) {
    EXPECT_EQ(kxcwd(s, {arg}).out, "cd to " + location + "\n") << arg;
    EXPECT_EQ(run_tool("kxpwd", {}, s.env()).out, location + "\n") << arg;
  }
}

// The tool's own KXCWD is the current location for that one command, and is what it replaces.
TEST(kxcwd, the_process_environment_wins_over_the_session) {
  const own_session s;
  s.write(file_with({"KXCWD=hd2a:/home/"}));
  // hd2a:/home/usr exists too, so using the session's location by mistake would succeed and show
  // up only in the text.
  const tool_result r = kxcwd(s, {"usr"}, {{"KXCWD", "fd0:/"}});
  EXPECT_EQ(r.out, "cd to fd0:/usr/\n") << r.err;
  EXPECT_EQ(run_tool("kxpwd", {}, s.env()).out, "fd0:/usr/\n");
}

TEST(kxcwd, later_tools_take_their_location_from_the_session) {
  const own_session s;
  ASSERT_EQ(kxcwd(s, {"hd2a:/home"}).status, 0);
  tool_result r = run_tool("kxsuper", {}, drive_env(s));
  EXPECT_EQ(r.status, 0) << r.err;
  // The match stops in the middle of the line, leaving the rest of the report to other tests.
  EXPECT_NE(r.out.find("Filesystem hd2a (disk  0x80"), std::string::npos) << r.out;
  r = run_tool("kxsuper", {}, drive_env(s, {{"KXCWD", "fd0:/"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Filesystem fd0 (disk  0x0"), std::string::npos) << r.out;

  ASSERT_EQ(kxcwd(s, {"fd0:/etc"}).status, 0);
  r = run_tool("kxcat", {"passwd"}, drive_env(s));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, passwd_text);
  r = run_tool("kxcat", {"../etc/passwd"}, drive_env(s));
  EXPECT_EQ(r.out, passwd_text) << r.err;
  // The command's own KXCWD wins: there is no passwd in /usr.
  r = run_tool("kxcat", {"passwd"}, drive_env(s, {{"KXCWD", "fd0:/usr/"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot locate Minix file '/usr/passwd'\n");

  // The argument names no device, so fd0 carries over from the change to /etc.
  ASSERT_EQ(kxcwd(s, {"/usr"}).status, 0);
  r = run_tool("kxls", {}, drive_env(s));
  EXPECT_EQ(r.status, 0) << r.err;
  // lib was made before bin in the image, so the listing is expected in name order.
  EXPECT_EQ(r.out, "bin\nlib\n\n");
  r = run_tool("kxls", {"../home"}, drive_env(s));
  EXPECT_EQ(r.out, "ast\n\n") << r.err;
  r = run_tool("kxls", {}, drive_env(s, {{"KXCWD", "fd0:/home/"}}));
  EXPECT_EQ(r.out, "ast\n\n") << r.err;
}

// ---------------------------------------------------------------- refusals

struct refusal {
  // Both streams are compared because refusals differ in where they report: an invalid path goes
  // to standard output, the others in the table to standard error. A current location that is not
  // absolute exits with 2 instead of 1.
  maybe kxcwd;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

// The quoted path is the joined one without its device: "nope/x" from fd0:/usr is reported as
// /usr/nope/x. A file followed by "/" or a further component counts as not found; not_dir is for a
// path that ends at a non-directory.
std::string no_such(const std::string& path) { return "No such Minix device or directory '" + path + "'\n"; }
std::string not_dir(const std::string& path) { return "Minix file '" + path + "' is not a directory\n"; }

// The path limit counts the joined path: 4090 characters, a "/" and "abcde" make 4096, one too
// many, while "/" with 4094 letters is 4095 and is looked up. The last case has a location of 4106
// characters and a path of 4102; it breaks both limits and must report the location.
const refusal refusals[] = {
    {"fd0:/", {}, "", usage, 1},
    {"fd0:/", {"/usr", "/etc"}, "", usage, 1},
    {"fd0:/", {""}, "", usage, 1},
    {"fd0:/", {"/nonexistent"}, "", no_such("/nonexistent"), 1},
    // Relative to the current path also on another device.
    {"hd2a:/usr/local/", {"fd0:home/ast"}, "", no_such("/usr/local/home/ast"), 1},
    {"fd0:/usr", {"nope/x"}, "", no_such("/usr/nope/x"), 1},
    {"fd0:/", {"/etc/passwd/x"}, "", no_such("/etc/passwd/x"), 1},
    {"fd0:/", {"/USR"}, "", no_such("/USR"), 1},
    {"fd0:/", {"/etc/passwd"}, "", not_dir("/etc/passwd"), 1},
    {"fd0:/etc", {"passwd/"}, "", no_such("/etc/passwd/"), 1},  // a "/" after a file
    {"fd0:/", {"/dev/tty"}, "", not_dir("/dev/tty"), 1},
    {"fd0:/", {"/dev/fd0"}, "", not_dir("/dev/fd0"), 1},
    {"fd0:/", {"/.."}, invalid, "", 1},
    {"fd0:/", {"/usr/../.."}, invalid, "", 1},
    {"fd0:/usr", {"../.."}, invalid, "", 1},
    {"fd0:usr", {"bin"}, "", not_absolute, 2},
    {"usr", {"bin"}, "", not_absolute, 2},
    {"fd0:/", {"xx1:/"}, "", improper, 1},
    {"fd0:/", {"FD0:/"}, "", improper, 1},
    {"fd0:/", {"hd0:/"}, "", "name2parms: Access to whole disk devices is not supported\n", 1},
    {"fd0:/", {"hd2d:/"}, "", "name2parms: No such partition\n", 1},
    {"fd0:/", {"abcdefghijk:/"}, "", improper, 1},
    {"abcdefghijk:/", {"usr"}, "", improper, 1},
    {std::nullopt, {"usr"}, "", improper, 1},
    {std::nullopt, {"/usr"}, "", improper, 1},
    {"fd0:/", {"hd3:/"}, "", "init_fs: Disk does not contain a minix file system\n", 1},
    {"fd0:/", {"hd4:/"}, "", "kxcwd: Disk does not contain a minix file system\n", 1},
    {"fd0:/", {"fd1:/"}, "", "init_fs:getfstype: Disk not ready\n", 1},
    {"fd0:/", {"/" + std::string(4095, 'a')}, "", "kxcwd: Minix path longer than 4095 characters\n", 1},
    {"fd0:/" + std::string(4089, 'p'), {"abcde"}, "", "kxcwd: Minix path longer than 4095 characters\n", 1},
    // At the limits the lookup is made, of every component.
    {"fd0:/", {"/" + std::string(4094, 'q')}, "", no_such("/" + std::string(4094, 'q')), 1},
    {"fd0:/", {repeat("/a", 2047)}, "", no_such(repeat("/a", 2047)), 1},
    {"fd0:/", {"fd0:/" + std::string(4101, 'x')}, "", "kxcwd: location longer than 4105 characters\n", 1},
};

TEST(kxcwd, refusals_leave_the_session_as_it_was) {
  for (const refusal& c : refusals) {
    // Arguments can run past 4000 characters, so the label is cut short.
    const std::string what = c.args.empty() ? "(none)" : c.args[0].substr(0, 40);
    const own_session s;
    // The 16 KiB of a new session's environment hold the longest locations.
    s.write(file_with(around(c.kxcwd), 1024));
    const std::string before = s.bytes();
    const tool_result r = kxcwd(s, c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(s.bytes(), before) << what;
  }
}

TEST(kxcwd, help_whatever_follows) {
  const own_session s;
  // Several arguments would otherwise bring the usage text and status 1, so "-?" has to be
  // recognized before they are counted.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-?"}, {"-?x"}, {"-?", "/usr"}, {"-?", "a", "b", "c"}}) {
    const tool_result r = kxcwd(s, args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(s.path));
}

TEST(kxcwd, a_damaged_session_is_reported_and_left_alone) {
  const std::string good = file_with(around("fd0:/"));
  std::string foreign = good;
  // 32 bytes of header and 17 paragraphs, one MCB and the 16 of the PSP, lead to the environment's
  // MCB; its owner starts at byte 1. The flip turns 0x2001 into 0x2000, so the size stays right
  // and only the ownership is wrong.
  foreign[32 + 17 * 16 + 1] ^= 1;  // the environment's MCB names another owner
  // A whole session here is 1344 bytes, so 1343 and 1345 test that the size must match exactly.
  const std::vector<std::string> damaged = {good.substr(0, good.size() - 1), good.substr(0, 100), "",
                                            good + '\0', "not a session at all\n", foreign};
  for (const std::string& bytes : damaged) {
    const own_session s;
    s.write(bytes);
    const tool_result r = kxcwd(s, {"fd0:/usr"});
    EXPECT_EQ(r.status, 1) << bytes.size();
    EXPECT_EQ(r.out, "Unable to find parent shell environment\n") << bytes.size();
    EXPECT_EQ(r.err, "") << bytes.size();
    EXPECT_EQ(s.bytes(), bytes) << bytes.size();
  }
}

// Many runs at once, each to its own directory: the session ends whole, with every other
// variable in its place and one of the locations.
TEST(kxcwd, concurrent_runs_leave_a_whole_session) {
  const own_session s;
  std::vector<std::string> vars;
  for (char c = 'A'; c <= 'Z'; ++c) vars.push_back(std::string(1, c) + "=" + std::string(20, c));
  // Index 13 lies between M and N, so variables on both sides show whether a rewrite disturbed its
  // neighbours. The check below uses the same index.
  vars.insert(vars.begin() + 13, "KXCWD=fd0:/");
  s.write(file_with(vars));
  std::vector<std::future<tool_result>> runs;
  for (int i = 0; i < 16; ++i) {
    // The async policy forces real threads; a deferred run would start only at get(), one after
    // the other. i is copied because the loop goes on changing it. The paths are absolute, so each
    // result is the same in whatever order the runs finish.
    runs.push_back(std::async(std::launch::async, [&s, i] { return kxcwd(s, {"/c/" + std::to_string(i)}); }));
  }
  std::vector<std::string> stored;
  for (int i = 0; i < 16; ++i) {
    // get() waits for its run, so the session is read only after all 16 have ended.
    const tool_result r = runs[i].get();
    EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out, "cd to fd0:/c/" + std::to_string(i) + "/\n");
    stored.push_back("KXCWD=fd0:/c/" + std::to_string(i) + "/");
  }
  const auto after = vars_of(s.bytes());
  ASSERT_TRUE(after.has_value());
  // Fatal, since the loop below indexes both lists by the same i.
  ASSERT_EQ(after->size(), vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    if (i == 13) {
      EXPECT_NE(std::find(stored.begin(), stored.end(), (*after)[i]), stored.end()) << (*after)[i];
    } else {
      EXPECT_EQ((*after)[i], vars[i]);
    }
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(s.dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // Nothing but the session and its lock may remain, so a temporary file left by a run fails here.
  // Sorting is needed because directory order is unspecified.
  EXPECT_EQ(files, (std::vector<std::string>{"session", "session.lock"}));
}

}  // namespace
