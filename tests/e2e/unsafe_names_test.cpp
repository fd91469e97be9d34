// Names from an image are data: on a terminal every byte that is not printable is shown as
// "?" (in every listing format and heading, in kxcp -v and in messages), columns as wide as
// what is shown; through a pipe the bytes are written as they always were. And the hints
// that follow a failure at a terminal, which a pipe never gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/ls_support.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/unsafe_names.h"

namespace {

// Runs the kx tools on small images built here and compares output, messages and exit status with
// exact expected text, once as a terminal sees it and once as a pipe receives it. The helpers down
// to only_printable_or_line_end turn the unsafe_names() table into the text that kxls or kxcp
// should write, so one table serves both forms of a name. The image paths sit in function-local
// statics: the first caller builds the images and later tests reuse the files, which therefore
// must not be changed by a test. Tools find an image through environment variables such as KXFD0,
// and the hint tests depend as much on the variables left unset as on those set.
const std::string& unsafe_image() {
  static const std::string path = [] {
    fx_fs fs = unsafe_names_fs();
    return ls_test::write_image(fs);
  }();
  return path;
}

struct locale_case {
  const char* name;
  // Chooses between the shown_utf8 and shown_c forms of a name, and decides whether bytes from
  // 0x80 up are acceptable in terminal output.
  bool utf8;
};
// The order matters: tests that run in a single locale take locales[0] and compare with shown_c,
// so "C" has to stay first.
const locale_case locales[] = {{"C", false}, {"C.UTF-8", true}};

// KXCWD is marked tool_unset so that a current location in the environment of whoever runs the
// tests has no influence; a test that needs one puts it into the returned map itself.
tool_env env_in(const locale_case& l) { return {{"KXFD0", unsafe_image()}, {"KXCWD", tool_unset}, {"LC_ALL", l.name}}; }

std::string shown(const unsafe_name& n, bool utf8) { return utf8 ? n.shown_utf8 : n.shown_c; }

// Columns of a shown name: one a character, two for the CJK ones among the names.
size_t columns(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of a UTF-8 character: below 0x80 one byte, below 0xe0 two,
    // below 0xf0 three, otherwise four. This presumes well-formed input, which holds for shown
    // names but not for raw ones: a stray continuation byte such as 0x80 would be taken for the
    // start of a two-byte character.
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // Width is decided by lead byte alone: 0xe4 covers U+4000 to U+4FFF and 0xe6 U+6000 to U+6FFF.
    // The three bytes e4 b8 ad thus add 2 columns, while a two-byte accented letter adds 1. A wide
    // character with another lead byte counts as 1, so adding such a name to the table means
    // extending this line.
    width += len == 3 && c == 0xe4 ? 2 : len == 3 && c == 0xe6 ? 2 : 1;
    i += len;
  }
  return width;
}

// An empty octal field in the table means that the \ooo form does not differ from the name, so the
// name itself is returned.
std::string octal(const unsafe_name& n) { return n.octal.empty() ? n.name : n.octal; }

// What `kxls -1` (recursive with `recursive`) writes of the root, each name as `show` gives it.
template <class Show>
std::string one_a_line(Show show, bool recursive) {
  std::string out;
  for (const unsafe_name& n : unsafe_names()) {
    // In a recursive listing the directory has no line of its own: a heading with its path and the
    // one name inside it stand at its place in the order. A file a followed by a directory d
    // holding i gives "a", an empty line, "/d:", "i" and an empty line.
    if (recursive && n.directory) {
      out += "\n/" + show(n) + ":\n" + show(unsafe_inner_name()) + "\n\n";
    } else {
      out += show(n) + "\n";
    }
  }
  // The extra line end is the empty line that closes the listing of the root, after the last name
  // or after the last directory's own empty line.
  return out + "\n";
}

// The total, sizes, link counts and dates are written out rather than computed, so they have to
// agree with the image that unsafe_names_fs() builds; a change of its contents may need new
// figures here. Through a pipe the names are raw and utf8 makes no difference.
std::string long_format(bool utf8, bool on_terminal) {
  std::string out = "total 20\n";
  for (const unsafe_name& n : unsafe_names()) {
    const std::string name = on_terminal ? shown(n, utf8) : n.name;
    out += n.directory ? ls_test::long_line("drwxr-xr-x", 2, "0", "0", 96, "Jan 01  1970", name)
                       : ls_test::long_line("-rw-r--r--", 1, "0", "0", 5, "Jan 01  1970", name);
  }
  return out + "\n";
}

// Expects each entry to take 25 columns: ten blanks, then the name filled up to 15. The fill is
// reckoned in columns and not in bytes, since a multibyte name would otherwise push the next
// column out of line.
std::string three_columns(bool utf8) {
  std::string out;
  size_t col = 0;
  for (const unsafe_name& n : unsafe_names()) {
    const std::string s = shown(n, utf8);
    // A name 4 columns wide is followed by 11 blanks, one of 15 or more by none. The comparison
    // comes first because the subtraction is unsigned and would wrap to a huge count for a longer
    // name.
    out += std::string(10, ' ') + s + std::string(columns(s) < 15 ? 15 - columns(s) : 0, ' ');
    if (++col % 3 == 0) out += "\n";
  }
  // Ends a row left incomplete; when the number of names is a multiple of three, the last row is
  // ended already and this gives an empty line.
  return out + "\n";
}

// A check that does not rest on the table: should a control byte slip into an expected string as
// well, the comparison would pass but this would not. In a UTF-8 locale bytes from 0x80 up are let
// through undecoded, and the exact comparison made beside it has to cover them.
bool only_printable_or_line_end(const std::string& s, bool utf8) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') continue;
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80 && !utf8) return false;
  }
  return true;
}

TEST(unsafe_names, every_listing_format_shows_them_safely_on_a_terminal_and_as_they_are_in_a_pipe) {
  const std::string dir = "/" + unsafe_directory().name;
  for (const locale_case& l : locales) {
    SCOPED_TRACE(l.name);
    const auto on_term = [&](const unsafe_name& n) { return shown(n, l.utf8); };
    const auto raw = [](const unsafe_name& n) { return n.name; };
    struct format_case {
      std::vector<std::string> args;
      // The whole of standard output for the two ways of running the same arguments.
      std::string terminal, pipe;
    };
    // Rebuilt for each locale, because the terminal texts depend on it. Without a format option
    // the layout changes too: three columns on a terminal, one name a line in a pipe. The case
    // with two locations uses shown_c of the inner name in both locales, while the recursive one
    // goes through shown(), so that name needs the same shown form in either locale.
    const std::vector<format_case> cases = {
        {{"-1", "fd0:/"}, one_a_line(on_term, false), one_a_line(raw, false)},
        {{"fd0:/"}, three_columns(l.utf8), one_a_line(raw, false)},
        {{"-l", "fd0:/"}, long_format(l.utf8, true), long_format(l.utf8, false)},
        {{"-1R", "fd0:/"}, one_a_line(on_term, true), one_a_line(raw, true)},
        {{"-1d", "fd0:" + dir}, shown(unsafe_directory(), l.utf8) + "\n\n", unsafe_directory().name + "\n\n"},
        // Two locations: each headed by its device and path.
        {{"-1", "fd0:" + dir, "fd0:/"},
         "\nfd0:/" + shown(unsafe_directory(), l.utf8) + ":\n\n" + unsafe_inner_name().shown_c + "\n\n" +
             "\nfd0:/:\n\n" + one_a_line(on_term, false),
         "\nfd0:" + dir + ":\n\n" + unsafe_inner_name().name + "\n\n" + "\nfd0:/:\n\n" + one_a_line(raw, false)},
    };
    for (const format_case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      // The exit status must be 0 in both runs; an unprintable name changes what is displayed and
      // is no error.
      const tool_result t = ls_test::kxls_on_terminal(c.args, env_in(l));
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(t.out, c.terminal);
      EXPECT_TRUE(only_printable_or_line_end(t.out, l.utf8));
      const tool_result p = ls_test::kxls(c.args, env_in(l));
      EXPECT_EQ(p.status, 0) << p.err;
      EXPECT_EQ(p.out, c.pipe);
    }
  }
}

TEST(unsafe_names, kxcp_v_shows_both_sides_safely_on_a_terminal_and_as_before_in_a_pipe) {
  for (const locale_case& l : locales) {
    SCOPED_TRACE(l.name);
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(terminal ? "terminal" : "pipe");
      // Taken inside the loop, so that each run makes its own copy. Since the copy does not exist
      // beforehand, the root becomes "copy" itself, and the first line expected is "/ -> " and
      // that path.
      const std::string dest = fx_temp_dir() + "/copy";
      const std::vector<std::string> args = {"-Rv", "fd0:/", dest};
      const tool_result r = terminal ? run_tool_on_terminal("kxcp", args, env_in(l)) : run_tool("kxcp", args, env_in(l));
      EXPECT_EQ(r.status, 0) << r.err;
      // The Minix side shows control characters as \ooo off a terminal, the host side the
      // name it made, byte for byte.
      const auto line = [&](const std::string& minix, const std::string& minix_octal, const std::string& minix_shown) {
        // On a terminal both sides carry the same shown form, as in "/tab?here -> .../tab?here".
        // Off a terminal the two sides differ: \ooo on the left, the raw bytes on the right.
        return terminal ? "/" + minix_shown + " -> " + dest + "/" + minix_shown + "\n"
                        : "/" + minix_octal + " -> " + dest + "/" + minix + "\n";
      };
      std::string want = "/ -> " + dest + "\n";
      const unsafe_name& in = unsafe_inner_name();
      // The lines are expected in table order, with the entry inside a directory directly after
      // the directory, as the copy descends into it before going on to the next name.
      for (const unsafe_name& n : unsafe_names()) {
        want += line(n.name, octal(n), shown(n, l.utf8));
        if (n.directory) {
          want += line(n.name + "/" + in.name, octal(n) + "/" + octal(in), shown(n, l.utf8) + "/" + in.shown_c);
        }
      }
      EXPECT_EQ(r.out, want);
      if (terminal) {
        EXPECT_TRUE(only_printable_or_line_end(r.out, l.utf8));
      }
      // The files have the names of the disk.
      struct stat st {};
      // Looks up the raw names, so a "?" or \ooo that got from the display into the created file
      // name would be caught. The test runs after terminal and pipe copies alike.
      for (const unsafe_name& n : unsafe_names()) EXPECT_EQ(lstat((dest + "/" + n.name).c_str(), &st), 0) << n.shown_c;
    }
  }
}

TEST(unsafe_names, kxcp_v_off_a_terminal_shows_the_typed_path_as_typed) {
  // The source argument as given, the names below it with control characters as \ooo.
  const unsafe_name& d = unsafe_directory();
  const unsafe_name& in = unsafe_inner_name();
  const std::string dest = fx_temp_dir() + "/copy";
  const tool_result r = run_tool("kxcp", {"-Rv", "fd0:/" + d.name, dest}, env_in(locales[0]));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/" + d.name + " -> " + dest + "\n/" + d.name + "/" + octal(in) + " -> " + dest + "/" + in.name + "\n");
}

TEST(unsafe_names, messages_quote_them_safely_on_a_terminal_and_as_they_are_in_a_pipe) {
  std::string esc, tab, nl;
  for (const unsafe_name& n : unsafe_names()) {
    // rfind with position 0 can match only at the start, which makes it a test for a prefix. If
    // the table lost one of these names, the string would stay empty and the cases below, which
    // spell out the shown forms, would fail.
    if (n.name.rfind("esc", 0) == 0) esc = n.name;
    if (n.name.rfind("tab", 0) == 0) tab = n.name;
    if (n.name.rfind("new", 0) == 0) nl = n.name;
  }
  const std::string dir = unsafe_directory().name;
  const std::string dir_shown = unsafe_directory().shown_c;
  const std::string out = fx_temp_dir() + "/out";
  struct message_case {
    std::string tool;
    std::vector<std::string> args;
    std::string pipe, terminal;
  };
  // The terminal text is the same message with the name in shown form, followed by a hint line
  // where there is one. The path that cannot be located has none. Its name holds a line end, which
  // splits the message in a pipe but becomes "?" on a terminal, keeping the message on one line.
  const std::vector<message_case> cases = {
      {"kxls", {"fd0:/" + esc}, "Minix file '/" + esc + "' is not a directory\n",
       "Minix file '/esc?[31mRED' is not a directory\n"
       "kx: hint: /esc?[31mRED is a file: print it with kxcat, or list its directory, /\n"},
      {"kxcat", {"fd0:/" + dir}, "Minix file '/" + dir + "' is not a regular file\n",
       "Minix file '/" + dir_shown + "' is not a regular file\nkx: hint: /" + dir_shown +
           " is a directory: list it with kxls\n"},
      {"kxcat", {"fd0:/" + nl + "/x"}, "Cannot locate Minix file '/" + nl + "/x'\n",
       "Cannot locate Minix file '/new?line/x'\n"},
      {"kxcwd", {"fd0:/" + tab}, "Minix file '/" + tab + "' is not a directory\n",
       "Minix file '/tab?here' is not a directory\nkx: hint: /tab?here is a file: kxcwd needs a directory, such as /\n"},
      {"kxcp", {"fd0:/" + dir, out}, "Minix file '/" + dir + "' is not a regular file\n",
       "Minix file '/" + dir_shown + "' is not a regular file\nkx: hint: /" + dir_shown +
           " is a directory: copy it with kxcp -R, or list it with kxls\n"},
      {"kxls", {"-R", "fd0:/" + dir + "/" + unsafe_inner_name().name},
       "Minix file '/" + dir + "/" + unsafe_inner_name().name + "' is not a directory\n",
       "Minix file '/" + dir_shown + "/inner?[1m' is not a directory\nkx: hint: /" + dir_shown +
           "/inner?[1m is a file: print it with kxcat, or list its directory, /" + dir_shown + "\n"},
  };
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.pipe);
    // The C locale, because the expected terminal texts are built from shown_c or spelled out in
    // that form.
    const tool_env env = env_in(locales[0]);
    const tool_result p = run_tool(c.tool, c.args, env);
    EXPECT_EQ(p.err, c.pipe);
    EXPECT_EQ(p.status, 1);
    // Here standard error is the terminal; that is where the messages and hints go.
    const tool_result t = run_tool_with_terminal_stderr(c.tool, c.args, env);
    EXPECT_EQ(t.err, c.terminal);
    EXPECT_EQ(t.status, 1);
  }
}

TEST(unsafe_names, the_location_tools_show_them_safely_on_a_terminal) {
  const unsafe_name& d = unsafe_directory();
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    tool_env env = env_in(locales[0]);
    // Points KXSESSION into a temporary directory, so that the run does not depend on a value
    // inherited from the environment.
    env["KXSESSION"] = fx_temp_dir() + "/session";
    const std::vector<std::string> args = {"fd0:/" + d.name};
    const tool_result cwd = terminal ? run_tool_on_terminal("kxcwd", args, env) : run_tool("kxcwd", args, env);
    EXPECT_EQ(cwd.status, 0) << cwd.err;
    EXPECT_EQ(cwd.out, "cd to fd0:/" + (terminal ? d.shown_c : d.name) + "/\n");
    // Given by hand in raw form, with the closing slash that kxcwd has just printed. kxpwd is
    // therefore tested on the unprintable bytes themselves, whatever kxcwd did with them.
    env["KXCWD"] = "fd0:/" + d.name + "/";
    const tool_result pwd = terminal ? run_tool_on_terminal("kxpwd", {}, env) : run_tool("kxpwd", {}, env);
    EXPECT_EQ(pwd.status, 0);
    EXPECT_EQ(pwd.out, "fd0:/" + (terminal ? d.shown_c : d.name) + "/\n");
  }
}

// ------------------------------------------------------------------ hints

// A floppy with /etc/rc; a disk whose first primary holds three sub-partitions, the second a
// file system; a bare file system too large for a floppy; the floppy cut short, once inside
// its superblock's neighbours and once before the data of /etc/rc, which is moved near the
// end of the disk.
struct hint_images {
  std::string floppy, disk, bare, floppy_3k, floppy_cut;
};

// Builds all the images on first use and returns the same paths afterwards. The bytes of the one
// small file system serve for the floppy, the disk and both cut images, so /etc/rc is found under
// the same path in each place that can be read.
const hint_images& images() {
  static const hint_images im = [] {
    hint_images h;
    fx_fs f = fx_new_fs(2);
    // Inode 1 is the root directory of a Minix file system.
    const uint16_t etc = fx_mkdir(f, 1, "etc");
    // The inode number is kept because the zone of this file is changed further down.
    const uint16_t rc = fx_file(f, etc, "rc", "rc\n");
    const fx_bytes fs = fx_build(f);
    h.floppy = fx_temp_dir() + "/floppy.img";
    fx_write_file(h.floppy, fs);
    // Starts and lengths are in sectors: the first primary covers 63 up to 9063, the second 10000
    // up to 13000, so they do not overlap. 0x81 is the Minix partition type.
    fx_bytes disk = fx_new_disk(20000, {{0x81, 63, 9000}, {0x81, 10000, 3000}});
    // The starts are counted from the beginning of the disk, not of the primary: 64, 3000 and
    // 6000, each 2900 long, end at 2964, 5900 and 8900, all within the first primary. Sector 63 is
    // left to the table of sub-partitions.
    fx_set_subparts(disk, 63, {{0x81, 64, 2900}, {0x81, 3000, 2900}, {0x81, 6000, 2900}});
    // Sector 63 gets no file system on purpose: hd1 then fails to open and draws the hint that it
    // holds hd1a ... hd1c. Sector 10000 is the start of the second primary.
    for (const uint32_t start : {64u, 3000u, 6000u, 10000u}) fx_place(disk, start, fs);
    h.disk = fx_temp_dir() + "/disk.img";
    fx_write_file(h.disk, disk);
    fx_fs big = fx_new_fs(2, 4000);
    h.bare = fx_temp_dir() + "/bare.img";
    fx_write_file(h.bare, fx_build(big));
    h.floppy_3k = fx_temp_dir() + "/floppy-3k.img";
    // Leaves 3072 bytes, six sectors, so that kxls fails while opening the file system. The other
    // cut image opens and fails later, when kxcat reads the data of the file; the two expected
    // messages differ accordingly.
    fx_write_file(h.floppy_3k, fx_bytes(fs.begin(), fs.begin() + 3072));
    fx_bytes moved = fs;
    // At 1024 bytes a zone, zone 1400 begins at byte 1433600, beyond the 1300000 bytes that are
    // kept below. The front of the image, with the inodes and directories, is untouched, so the
    // path is still found and the failure comes at the file's data.
    const uint32_t far_zone = 1400;
    fx_set_zone(f, moved, rc, 0, far_zone);
    moved.resize(1300000);
    h.floppy_cut = fx_temp_dir() + "/floppy-cut.img";
    fx_write_file(h.floppy_cut, moved);
    return h;
  }();
  return im;
}

TEST(hints, on_a_terminal_one_line_after_the_message_and_nothing_through_a_pipe) {
  const hint_images& im = images();
  const std::string dir = fx_temp_dir();
  struct hint_case {
    std::string tool;
    std::vector<std::string> args;
    tool_env env;
    // The message is the complete standard error of the piped run; the hint is the text between
    // "kx: hint: " and the line end. kxpwd without a location has an empty message: it reports by
    // its status, and the hint is then the sole line on the terminal.
    std::string message, hint;
  };
  // The plain environment of most cases: a good floppy and nothing else, so that the failure comes
  // from the arguments.
  const tool_env floppy = {{"KXFD0", im.floppy}};
  const std::string error_4_hint =
      "Error number 4 is a sector that the image does not hold: the file ends before the disk it holds does (cut "
      "short in copying or unpacking, a damaged container, a partition reaching past its end); compare its size "
      "with the disk's";
  // The env of a case names just the variables it sets; the loop below unsets the others. The
  // numbers in the device hints follow from hd1 ... hd4 on the first disk and hd6 ... hd9 on the
  // second: partition 2 of the second disk is 5 + 2, hd7, and the variable for it is KXHD5.
  const std::vector<hint_case> cases = {
      // a drive whose variable is not set
      {"kxls", {"hd1:"}, {}, "name2parms:get_part: Illegal disk number\n", "set KXHD0 to a disk image or device"},
      {"kxcat", {"hd7:/etc/rc"}, {{"KXHD0", im.disk}}, "name2parms:get_part: Illegal disk number\n",
       "set KXHD5 to a disk image or device"},
      {"kxls", {"fd1:"}, floppy, "init_fs:getfstype: Disk not ready\n", "set KXFD1 to a floppy image or device"},
      {"kxsuper", {"fd0:"}, {}, "kxsuper:getfstype: Disk not ready\n", "set KXFD0 to a floppy image or device"},
      {"kxsuper", {"-a"}, {{"KXHD0", im.disk}}, "kxsuper:get_part: Illegal disk number\n",
       "the scan ended at the second disk, which is absent (KXHD5 is not set): every file system of the first is "
       "reported above"},
      {"kxsuper", {"-a"}, {}, "kxsuper:get_part: Illegal disk number\n", "set KXHD0 to a disk image or device"},
      // no current location
      {"kxls", {"/etc"}, floppy, "name2parms: Improper Minix device name format\n",
       "name a device, as in fd0:/etc, or set one with kxcwd"},
      {"kxcat", {"etc/rc"}, floppy, "name2parms: Improper Minix device name format\n",
       "name a device, as in fd0:/etc, or set one with kxcwd"},
      {"kxcwd", {"/etc"}, floppy, "name2parms: Improper Minix device name format\n",
       "name a device, as in fd0:/etc, or set one with kxcwd"},
      {"kxsuper", {}, floppy, "Device name must be in environment or on command line\n",
       "name a device, as in fd0:/etc, or set one with kxcwd"},
      {"kxsuper", {"fd0"}, floppy, "Invalid device name on command line\n", "write the device with its colon, as in fd0:"},
      {"kxpwd", {}, floppy, "", "no tool takes fd0:/ by itself: name a device, as in fd0:/etc, or set one with kxcwd"},
      // a device named in Linux's convention, or in capitals
      {"kxls", {"hda3:"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "hda3 is Linux's name of partition 3 of the first disk: kx calls it hd3"},
      {"kxcat", {"sdb2:/etc/rc"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "sdb2 is Linux's name of partition 2 of the second disk: kx calls it hd7"},
      {"kxsuper", {"/dev/hda1:"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "/dev/hda1 is Linux's name of partition 1 of the first disk: kx calls it hd1"},
      {"kxls", {"hda:"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "hda is a whole disk in Linux's names: kx names its partitions hd1 ... hd4"},
      {"kxls", {"hdb5:"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "hdb5 is a Linux name: kx names the partitions hd6 ... hd9 and their sub-partitions hd6a ... hd9d"},
      {"kxcwd", {"hdc1:"}, {{"KXHD0", im.disk}}, "name2parms: Improper Minix device name format\n",
       "hdc1 is a Linux name: kx reads the first two fixed disks, hd1 ... hd4 (KXHD0) and hd6 ... hd9 (KXHD5)"},
      {"kxls", {"FD0:"}, floppy, "name2parms: Improper Minix device name format\n",
       "device names are written in lower case: fd0"},
      // an option the tool does not have
      {"kxls", {"-h"}, floppy, "Unknown option letter h\n", "-h is no option of kxls: see kxls --help"},
      {"kxls", {"-lx", "fd0:/"}, floppy, "Unknown option letter x\n", "-x is no option of kxls: see kxls --help"},
      {"kxcat", {"-x"}, floppy, "kxcat [-a] <[drive][:path]>\n", "-x is no option of kxcat: see kxcat --help"},
      {"kxcat", {}, floppy, "kxcat [-a] <[drive][:path]>\n", "see kxcat --help"},
      {"kxcp", {"-x", "fd0:/etc/rc", "out"}, floppy, "kxcp [-a] <[drive][:path]> <path>\n",
       "-x is no option of kxcp: see kxcp --help"},
      {"kxcp", {"-RR", "fd0:/", "out"}, floppy, "kxcp [-a] <[drive][:path]> <path>\n", "see kxcp --help"},
      {"kxsuper", {"-x"}, floppy, "Invalid device name on command line\n", "-x is no option of kxsuper: see kxsuper --help"},
      {"kxcwd", {"-x"}, {{"KXFD0", im.floppy}, {"KXCWD", "fd0:/"}}, "No such Minix device or directory '/-x'\n",
       "-x is no option of kxcwd: see kxcwd --help"},
      // a sector past the end of the image
      {"kxls", {"fd0:/"}, {{"KXFD0", im.floppy_3k}}, "init_fs:getfstype: Error number 4\n", error_4_hint},
      {"kxcat", {"fd0:/etc/rc"}, {{"KXFD0", im.floppy_cut}}, "minix_to_dos:readdisk: Error number 4\n", error_4_hint},
      // a bare file system given as a disk, a partitioned disk as a floppy
      {"kxls", {"hd1:"}, {{"KXHD0", im.bare}}, "name2parms:get_part: Disk partitioning is corrupted\n",
       "this is a bare file system: give it as KXFD0"},
      {"kxsuper", {"-a"}, {{"KXHD0", im.bare}}, "kxsuper:get_part: Disk partitioning is corrupted\n",
       "this is a bare file system: give it as KXFD0"},
      {"kxls", {"fd0:"}, {{"KXFD0", im.disk}}, "init_fs: Disk does not contain a minix file system\n",
       "this is a partitioned disk: give it as KXHD0"},
      {"kxsuper", {"fd0:"}, {{"KXFD0", im.disk}}, "kxsuper: Disk does not contain a minix file system\n",
       "this is a partitioned disk: give it as KXHD0"},
      // a slot with sub-partitions
      {"kxls", {"hd1:"}, {{"KXHD0", im.disk}}, "init_fs: Disk does not contain a minix file system\n",
       "hd1 holds sub-partitions: hd1a ... hd1c"},
      {"kxsuper", {"hd1:"}, {{"KXHD0", im.disk}}, "kxsuper: Disk does not contain a minix file system\n",
       "hd1 holds sub-partitions: hd1a ... hd1c"},
      // a file where a directory is needed, and the reverse
      {"kxls", {"fd0:/etc/rc"}, floppy, "Minix file '/etc/rc' is not a directory\n",
       "/etc/rc is a file: print it with kxcat, or list its directory, /etc"},
      {"kxcwd", {"fd0:/etc/rc"}, floppy, "Minix file '/etc/rc' is not a directory\n",
       "/etc/rc is a file: kxcwd needs a directory, such as /etc"},
      {"kxcat", {"fd0:/etc"}, floppy, "Minix file '/etc' is not a regular file\n", "/etc is a directory: list it with kxls"},
      {"kxcp", {"fd0:/etc", dir + "/x"}, floppy, "Minix file '/etc' is not a regular file\n",
       "/etc is a directory: copy it with kxcp -R, or list it with kxls"},
      {"kxcp", {"-v", "fd0:/etc", dir}, floppy, "Minix file '/etc' is not a regular file\n",
       "/etc is a directory: copy it with kxcp -R, or list it with kxls"},
      {"kxcp", {"fd0:/etc/rc", "fd0:/etc/rc", im.floppy}, floppy, "kxcp [-a] <[drive][:path]> <path>\n",
       im.floppy + " is not a directory: several sources are copied into an existing directory"},
      {"kxcp", {"fd0:/etc/rc", dir}, floppy, "Cannot open DOS file '" + dir + "' due to\nIs a directory\n",
       dir + " is a directory: name the file to write in it, as in " + dir + "/rc"},
  };
  for (const hint_case& c : cases) {
    SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
    tool_env env = c.env;
    // Variables that the case leaves out are explicitly unset, since an image or location
    // inherited from the tester's environment would turn a "not set" case into a different
    // failure. The copy made above is needed because the cases are const.
    for (const char* var : {"KXFD0", "KXFD1", "KXHD0", "KXHD5", "KXCWD"}) {
      if (!env.count(var)) env[var] = tool_unset;
    }
    const tool_result p = run_tool(c.tool, c.args, env);
    EXPECT_EQ(p.err, c.message);
    EXPECT_EQ(p.status, 1);
    const tool_result t = run_tool_with_terminal_stderr(c.tool, c.args, env);
    // An exact comparison, so a second hint or a changed message fails as well as a missing hint.
    EXPECT_EQ(t.err, c.message + "kx: hint: " + c.hint + "\n");
    EXPECT_EQ(t.status, 1);
    // Standard output has to be the same in both runs: a hint belongs to standard error and must
    // not get into the data a script reads.
    EXPECT_EQ(t.out, p.out);
  }
}

}  // namespace
