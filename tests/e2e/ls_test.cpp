/*
 * Runs kxls as a program on small file systems built in memory, and compares its output, messages
 * and exit status with texts written out here. A builder such as tree() or odd_nodes() makes the
 * file system, write_image puts it in a file, and the environment names that file as a drive. Runs
 * that should succeed mostly go through expect_listings, while failing ones have tables of their
 * own with the message expected. The order in which a builder creates its nodes fixes both the
 * directory order and the inode numbers, so changing it changes the expected texts too.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ls_support.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using ls_test::date_text;
using ls_test::kxls;
using ls_test::kxls_on_terminal;
using ls_test::long_line;
using ls_test::write_image;

// A time far enough back that the date column shows the year, not the time of day, whatever day
// the tests run on.
const int32_t old_time = fx_utc(1997, 3, 5, 14, 7);
const std::string old_date = "Mar 05  1997";

// Sets the three times together, so that a listing shows the same date with -l, -lu and -lc.
void stamp(fx_fs& fs, uint16_t ino, int32_t t) {
  fx_node& n = fx_at(fs, ino);
  n.atime = n.mtime = n.ctime = t;
}

// /            . .. usr bin (a free slot) .hidden README core
// /usr         . .. fourteen_chars lib
// /usr/lib     . .. libc.a
// /bin         . .. sh
// /.hidden     . .. secret
fx_fs tree(int version = 2) {
  // Inode numbers follow the order of creation, starting after the root's 1; the listings with -i
  // rely on the numbers noted at the right.
  fx_fs fs = fx_new_fs(version);
  const uint16_t usr = fx_mkdir(fs, 1, "usr");  // 2
  const uint16_t bin = fx_mkdir(fs, 1, "bin");  // 3
  // Inode number 0 marks the slot as free. It still takes up its 16 bytes: the root has 8 slots
  // and a size of 128, but a total of 7.
  fx_link(fs, 1, "gone", 0);
  const uint16_t hidden = fx_mkdir(fs, 1, ".hidden");       // 4
  fx_file(fs, 1, "README", std::string(100, 'r'));          // 5
  fx_file(fs, 1, "core", "", 0100600);                      // 6
  // Fourteen characters fill the name field of a 16-byte slot completely, leaving no room for a
  // terminating null.
  fx_file(fs, usr, "fourteen_chars", "abc");                // 7
  fx_file(fs, hidden, "secret", "s");                       // 8
  fx_file(fs, bin, "sh", std::string(2000, 's'), 0104755);  // 9
  const uint16_t lib = fx_mkdir(fs, usr, "lib");            // 10
  fx_file(fs, lib, "libc.a", std::string(5000, 'l'));       // 11
  // Starts at 1 because there is no inode 0, and runs last so that the nodes created above are all
  // covered.
  for (uint16_t i = 1; i < fs.nodes.size(); ++i) stamp(fs, i, old_time);
  return fs;
}

// The long-format lines of the tree's entries, one after the other.
std::string tree_lines(std::initializer_list<const char*> names) {
  // The lines for "." and ".." are those of the root, so they fit a listing of "/" and no other
  // directory. Its 5 links are its own two plus the ".." of usr, bin and .hidden.
  static const std::map<std::string, std::string> lines = {
      {"README", long_line("-rw-r--r--", 1, "0", "0", 100, old_date, "README")},
      {"bin", long_line("drwxr-xr-x", 2, "0", "0", 48, old_date, "bin")},
      {"core", long_line("-rw-------", 1, "0", "0", 0, old_date, "core")},
      {"usr", long_line("drwxr-xr-x", 3, "0", "0", 64, old_date, "usr")},
      {".", long_line("drwxr-xr-x", 5, "0", "0", 128, old_date, ".")},
      {"..", long_line("drwxr-xr-x", 5, "0", "0", 128, old_date, "..")},
      {".hidden", long_line("drwxr-xr-x", 2, "0", "0", 48, old_date, ".hidden")},
      {"secret", long_line("-rw-r--r--", 1, "0", "0", 1, old_date, "secret")},
      {"sh", long_line("-rwsr-xr-x", 1, "0", "0", 2000, old_date, "sh")},
      {"fourteen_chars", long_line("-rw-r--r--", 1, "0", "0", 3, old_date, "fourteen_chars")},
      {"libc.a", long_line("-rw-r--r--", 1, "0", "0", 5000, old_date, "libc.a")},
  };
  std::string out;
  // at() throws on a name missing from the table, so a misspelt name cannot quietly shorten the
  // expected text.
  for (const char* name : names) out += lines.at(name);
  return out;
}

// With the default, the first location has to name its device; a bare "/b" is refused, as
// failures_that_end_the_run shows.
tool_env on_floppy(const std::string& image, const std::string& kxcwd = tool_unset) {
  return {{"KXFD0", image}, {"KXCWD", kxcwd}};
}

// A run expected to succeed: there is no field for a message or a status, since expect_listings
// requires an empty standard error and status 0.
struct listing_case {
  std::vector<std::string> args;
  std::string out;
};

void expect_listings(const tool_env& env, const std::vector<listing_case>& cases) {
  for (const auto& c : cases) {
    const tool_result r = kxls(c.args, env);
    // Joined into one string to label a failure, as the cases share one loop and could not be told
    // apart otherwise.
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.out, c.out) << args;
    EXPECT_EQ(r.err, "") << args;
    EXPECT_EQ(r.status, 0) << args;
  }
}

// ---------------------------------------------------------------- help and options

const std::string help_text =
    "kx: tools for reading Minix file systems\n"
    "Copyright (c) the kx contributors\n"
    "Version 1.01 (January, 1998)\n"
    "kxls [-acdfilnrstu1FRS] <[drive][:path]> \n"
    "'drive' is according to Minix convention, e.g. hda3\n"
    "'path'is a Minix directory name\n";

// The environment names no drive, so "-?" with "fd0:/" also shows that the help comes before a
// device is opened. It goes to standard output with status 0.
TEST(kxls, help_whatever_follows) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-?"}, {"-?l"}, {"-?", "fd0:/"}}) {
    const tool_result r = kxls(args, {});
    EXPECT_EQ(r.out, help_text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The options are checked before anything is listed, so standard output stays empty even where a
// good location follows. "?" asks for help only as the first letter: "-l?" is an error, "-?l" is
// not. Capitals count as letters of their own, so -L is unknown although -l exists.
TEST(kxls, unknown_option_letters) {
  const std::string image = write_image(tree());
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-l?"}, "Unknown option letter ?\n"},
      {{"-q", "fd0:/"}, "Unknown option letter q\n"},
      {{"-l", "-aXl", "fd0:/"}, "Unknown option letter X\n"},
      {{"-L"}, "Unknown option letter L\n"},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls(c.args, on_floppy(image));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(kxls, options_come_before_the_locations) {
  const std::string image = write_image(tree());
  // A lone "-" carries no letters and is passed over; it is not taken for a location, or there
  // would be two headers.
  const tool_result dash = kxls({"-", "fd0:/usr"}, on_floppy(image));
  EXPECT_EQ(dash.out, "fourteen_chars\nlib\n\n");
  EXPECT_EQ(dash.status, 0);
  // After a location "-l" is a relative location.
  const tool_result late = kxls({"fd0:/usr", "-l"}, on_floppy(image));
  // With no KXCWD the relative "-l" is looked up from the root of fd0, the device of the location
  // before it. Its header is printed before the lookup fails, so it stays in the output.
  EXPECT_EQ(late.out, "\nfd0:/usr:\n\nfourteen_chars\nlib\n\n\nfd0:/-l:\n\n");
  EXPECT_EQ(late.err, "Cannot locate Minix directory '/-l'\n");
  EXPECT_EQ(late.status, 1);
}

// ---------------------------------------------------------------- short layouts

TEST(kxls, one_name_per_line_on_a_pipe) {
  // A pipe gives the same layout as -1. The cases also cover the marks of -F, the eight-column
  // inode number of -i, and doubled or trailing slashes in a location, which make no difference.
  const std::string image = write_image(tree());
  expect_listings(on_floppy(image),
                  {
                      {{"fd0:/"}, "README\nbin\ncore\nusr\n\n"},
                      {{"-1", "fd0:/"}, "README\nbin\ncore\nusr\n\n"},
                      {{"-a", "fd0:/"}, ".\n..\n.hidden\nREADME\nbin\ncore\nusr\n\n"},
                      {{"-F", "fd0:/"}, "README\nbin/\ncore\nusr/\n\n"},
                      {{"-Fa", "fd0:/bin"}, "./\n../\nsh*\n\n"},
                      {{"-i", "fd0:/"}, "       5 README\n       3 bin\n       6 core\n       2 usr\n\n"},
                      {{"fd0:/.hidden"}, "secret\n\n"},
                      {{"fd0:/usr"}, "fourteen_chars\nlib\n\n"},
                      {{"fd0:/usr/"}, "fourteen_chars\nlib\n\n"},
                      {{"fd0://usr//lib/"}, "libc.a\n\n"},
                  });
}

// The columns appear only when standard output is a terminal, and -1 turns them off there. A row
// ends after its third cell, so usr, the fourth name of the root, starts a new one. In the last
// case fourteen_chars and lib are cells one and two, which makes sh the third and ends its row at
// once.
TEST(kxls, three_columns_on_a_terminal) {
  const std::string image = write_image(tree());
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"fd0:/"},
       "          README         "
       "          bin            "
       "          core           \n"
       "          usr            "
       "\n"},
      {{"-iF", "fd0:/"},
       "       5   README         "
       "       3   bin            /"
       "       6   core           \n"
       "       2   usr            /"
       "\n"},
      {{"-1", "fd0:/"}, "README\nbin\ncore\nusr\n\n"},
      {{"-1i", "fd0:/usr"}, "       7 fourteen_chars\n      10 lib\n\n"},
      // The cell count runs on from one directory to the next.
      {{"-R", "fd0:/usr"},
       "          fourteen_chars \n/usr/lib:\n"
       "          libc.a         "
       "\n\n"},
      {{"fd0:/usr", "fd0:/bin"},
       "\nfd0:/usr:\n\n"
       "          fourteen_chars "
       "          lib            "
       "\n\nfd0:/bin:\n\n"
       "          sh             \n"
       "\n"},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls_on_terminal(c.args, on_floppy(image));
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// ---------------------------------------------------------------- long format

TEST(kxls, long_listing) {
  const std::string image = write_image(tree());
  // One line written out, to pin the columns.
  const tool_result r = kxls({"-l", "fd0:/usr"}, on_floppy(image));
  // The total is 4 for two lines shown, because "." and ".." count. In the cases below -s gives
  // whole kilobytes, rounded down: 5000 bytes are 4K and 2000 bytes are 1K.
  EXPECT_EQ(r.out,
            "total 4\n"
            "-rw-r--r--   1 0        0                3 Mar 05  1997 fourteen_chars\n"
            "drwxr-xr-x   2 0        0               48 Mar 05  1997 lib\n"
            "\n");
  // The total counts every used slot, shown or not; the free slot is neither shown nor counted.
  expect_listings(
      on_floppy(image),
      {
          {{"-l", "fd0:/"}, "total 7\n" + tree_lines({"README", "bin", "core", "usr"}) + "\n"},
          {{"-la", "fd0:/"}, "total 7\n" + tree_lines({".", "..", ".hidden", "README", "bin", "core", "usr"}) + "\n"},
          {{"-lai", "fd0:/bin"},
           "total 3\n"
           "       3 drwxr-xr-x   2 0        0               48 Mar 05  1997 .\n"
           "       1 drwxr-xr-x   5 0        0              128 Mar 05  1997 ..\n"
           "       9 -rwsr-xr-x   1 0        0             2000 Mar 05  1997 sh\n"
           "\n"},
          {{"-lF", "fd0:/bin"}, "total 3\n" + long_line("-rwsr-xr-x", 1, "0", "0", 2000, old_date, "sh*") + "\n"},
          {{"-ls", "fd0:/usr/lib"}, "total 3\n-rw-r--r--   1 0        0                4K Mar 05  1997 libc.a\n\n"},
          {{"-l", "-s", "fd0:/bin"}, "total 3\n-rwsr-xr-x   1 0        0                1K Mar 05  1997 sh\n\n"},
      });
}

// Modes, link counts, device nodes, sizes, dates and owner names as they are stored.
fx_fs odd_nodes() {
  fx_fs fs = fx_new_fs(2);
  // Creates an entry in the root, stamps it and returns its inode number, so that the lines below
  // can change single fields afterwards. A later stamp overrides the one made here.
  auto node = [&](const std::string& name, uint16_t mode, const std::string& data = "") {
    const uint16_t ino = fx_file(fs, 1, name, data, mode);
    stamp(fs, ino, old_time);
    return ino;
  };
  node("chr", 020666);
  node("blk", 060640);
  node("fifo", 010644);
  // Setuid without an execute bit: the listing is expected to show "-rwsr--r--" and, with -F, the
  // mark "*".
  node("suid", 0104644);
  node("sgid", 0102750);
  // A symlink's data is its target, so the size shown is the length of "target", 6.
  node("link", 0120777, "target");
  const uint16_t many = node("many", 0100644, "m");
  // More than one byte can hold, and as wide as the links column, which has three digits.
  fx_at(fs, many).nlinks = 300;
  const uint16_t future = node("future", 0100644);
  // A year not before the current one shows the time of day, "Jul 04 16:00". The date lies just
  // within signed 32-bit seconds, which end in January 2038.
  stamp(fs, future, fx_utc(2037, 7, 4, 16, 0));
  const uint16_t epoch = node("epoch", 0100644);
  stamp(fs, epoch, fx_utc(1970, 1, 2, 3, 4));
  const uint16_t huge = node("huge", 0100644);
  fx_at(fs, huge).raw_zones = true;
  fx_at(fs, huge).size_given = true;
  // The largest signed 32-bit size, set by hand with no data of that length behind it. The listing
  // shows it as the inode has it; with -s it becomes 2147483647 / 1024, rounded down to 2097151K.
  fx_at(fs, huge).size = 2147483647;
  const uint16_t owned = node("owned", 0100640, "owned");
  // These two numbers have entries in the tables of owner_files; the other nodes keep owner and
  // group 0.
  fx_at(fs, owned).uid = 1000;
  fx_at(fs, owned).gid = 100;
  const uint16_t sticky = fx_mkdir(fs, 1, "tmp", 041777);
  // fx_mkdir does not go through the node helper, so this directory and the root are stamped
  // separately.
  stamp(fs, sticky, old_time);
  stamp(fs, 1, old_time);
  return fs;
}

TEST(kxls, modes_links_sizes_and_dates) {
  const std::string image = write_image(odd_nodes());
  const std::string d = old_date;
  const tool_result r = kxls({"-lF", "fd0:/"}, on_floppy(image));
  // The total of 14 is the twelve entries below plus "." and "..". The lines come in byte order of
  // the names, and the mark of -F stands between a link's name and its arrow.
  EXPECT_EQ(r.out, "total 14\n" + long_line("brw-r-----", 1, "0", "0", 0, d, "blk") +
                       long_line("crw-rw-rw-", 1, "0", "0", 0, d, "chr") +
                       long_line("-rw-r--r--", 1, "0", "0", 0, "Jan 02  1970", "epoch") +
                       long_line("prw-r--r--", 1, "0", "0", 0, d, "fifo|") +
                       long_line("-rw-r--r--", 1, "0", "0", 0, "Jul 04 16:00", "future") +
                       long_line("-rw-r--r--", 1, "0", "0", 2147483647, d, "huge") +
                       long_line("lrwxrwxrwx", 1, "0", "0", 6, d, "link@ -> target") +
                       long_line("-rw-r--r--", 300, "0", "0", 1, d, "many") +
                       long_line("-rw-r-----", 1, "1000", "100", 5, d, "owned") +
                       long_line("-rwxr-s---", 1, "0", "0", 0, d, "sgid*") +
                       long_line("-rwsr--r--", 1, "0", "0", 0, d, "suid*") +
                       long_line("drwxrwxrwt", 2, "0", "0", 32, d, "tmp/") + "\n");
  EXPECT_EQ(r.err, "");
  const tool_result k = kxls({"-ls", "fd0:/"}, on_floppy(image));
  // Looks for this one line only, since the rest of the listing is compared in full above.
  EXPECT_NE(k.out.find("-rw-r--r--   1 0        0          2097151K Mar 05  1997 huge\n"), std::string::npos) << k.out;
}

// The three times lie in different years, so a date shows which field it came from. When -u and -c
// are both given, -u wins in either order.
TEST(kxls, times_shown_by_u_and_c) {
  fx_fs fs = fx_new_fs(2);
  const uint16_t f = fx_file(fs, 1, "f", "x");
  fx_at(fs, f).atime = fx_utc(1990, 1, 2);
  fx_at(fs, f).mtime = fx_utc(1991, 2, 3);
  fx_at(fs, f).ctime = fx_utc(1992, 3, 4);
  const std::string image = write_image(fs);
  const auto line = [](const std::string& date) {
    return "total 3\n" + long_line("-rw-r--r--", 1, "0", "0", 1, date, "f") + "\n";
  };
  expect_listings(on_floppy(image), {
                                        {{"-l", "fd0:/"}, line("Feb 03  1991")},
                                        {{"-lu", "fd0:/"}, line("Jan 02  1990")},
                                        {{"-lc", "fd0:/"}, line("Mar 04  1992")},
                                        {{"-lcu", "fd0:/"}, line("Jan 02  1990")},
                                        {{"-luc", "fd0:/"}, line("Jan 02  1990")},
                                    });
  // Dates are shown in local time.
  tool_env eastern = on_floppy(image);
  // EST5 is five hours behind UTC, so midnight of February 3 falls at 19:00 on February 2.
  eastern["TZ"] = "EST5";
  expect_listings(eastern, {{{"-l", "fd0:/"}, line("Feb 02  1991")}});
}

// ---------------------------------------------------------------- owner names

struct owner_files {
  // Initialized before the constructor's body runs, which writes both tables into it. Every
  // instance has a directory of its own.
  std::string dir = fx_temp_dir();
  owner_files() {
    fx_write_text(dir + "/passwd", "root:x:0:0:root:/:/bin/sh\nthelongestname:x:1000:100::/home:/bin/sh\n");
    fx_write_text(dir + "/group", "wheel:x:0:\nusers::100:ast\n");
  }
};

// The tables can come from KXPASSWD and KXGROUP, from the current directory or from a directory in
// PATH. Where none is found, or with -n, the numbers are shown with no message and status 0.
TEST(kxls, owner_and_group_names) {
  const std::string image = write_image(odd_nodes());
  const owner_files files;
  // The name has fourteen characters in a column of eight: it is printed whole and pushes the rest
  // of the line to the right.
  const std::string named = long_line("-rw-r-----", 1, "thelongestname", "users", 5, old_date, "owned");
  const std::string numbers = long_line("-rw-r-----", 1, "1000", "100", 5, old_date, "owned");
  const std::string root_named = long_line("-rw-r--r--", 300, "root", "wheel", 1, old_date, "many");
  // An empty `cwd` means the empty directory of the kxls helper, where no tables can be found by
  // accident.
  struct run {
    tool_env env;
    std::string cwd;
    std::vector<std::string> args;
    bool names;
  };
  tool_env by_variable = on_floppy(image);
  by_variable["KXPASSWD"] = files.dir + "/passwd";
  by_variable["KXGROUP"] = files.dir + "/group";
  tool_env along_path = on_floppy(image);
  // The tables lie in the last directory of the list, so the names appear only if the search gets
  // that far.
  along_path["PATH"] = "/usr/bin:/bin:" + files.dir;
  // Copied after both variables were set, then pointed at files that do not exist.
  tool_env missing = by_variable;
  missing["KXPASSWD"] = files.dir + "/none";
  missing["KXGROUP"] = files.dir + "/none";
  const run runs[] = {
      {by_variable, "", {"-l", "fd0:/"}, true},
      {on_floppy(image), files.dir, {"-l", "fd0:/"}, true},
      {along_path, "", {"-l", "fd0:/"}, true},
      {by_variable, "", {"-ln", "fd0:/"}, false},
      {on_floppy(image), "", {"-l", "fd0:/"}, false},
      // A named file that is missing is not replaced by the one in the current directory.
      {missing, files.dir, {"-l", "fd0:/"}, false},
  };
  for (const auto& c : runs) {
    const tool_result r = kxls(c.args, c.env, c.cwd);
    // `owned` and `many` have different owners, so with names on both an ordinary user and root
    // are checked. Without names the line with the bare numbers must appear.
    EXPECT_NE(r.out.find(c.names ? named : numbers), std::string::npos) << r.out;
    if (c.names) {
      EXPECT_NE(r.out.find(root_named), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// ---------------------------------------------------------------- orders

// Directory order c a d b; each key orders the four differently.
fx_fs ordered(int version) {
  fx_fs fs = fx_new_fs(version);
  const struct {
    const char* name;
    int size, atime, mtime, ctime;
  } files[] = {{"c", 40, 3, 1, 4}, {"a", 30, 2, 4, 2}, {"d", 10, 1, 2, 3}, {"b", 20, 4, 3, 1}};
  for (const auto& f : files) {
    const uint16_t ino = fx_file(fs, 1, f.name, std::string(static_cast<size_t>(f.size), 'x'));
    // Each number is a rank from 1 to 4, turned into days after old_time. By mtime, for example, c
    // is 1, d is 2, b is 3 and a is 4.
    fx_at(fs, ino).atime = old_time + 86400 * f.atime;
    fx_at(fs, ino).mtime = old_time + 86400 * f.mtime;
    fx_at(fs, ino).ctime = old_time + 86400 * f.ctime;
  }
  return fs;
}

TEST(kxls, orders) {
  const std::string image = write_image(ordered(2));
  // Sizes and times sort upwards, smallest and oldest first, and -r turns that round. -f overrides
  // the sort letters and -r, and -S wins over -t. -u and -c pick the time that -t sorts by;
  // without -t the order stays by name.
  expect_listings(on_floppy(image), {
                                        {{"fd0:/"}, "a\nb\nc\nd\n\n"},
                                        {{"-r", "fd0:/"}, "d\nc\nb\na\n\n"},
                                        {{"-f", "fd0:/"}, "c\na\nd\nb\n\n"},
                                        {{"-fr", "fd0:/"}, "c\na\nd\nb\n\n"},
                                        {{"-fSt", "fd0:/"}, "c\na\nd\nb\n\n"},
                                        {{"-S", "fd0:/"}, "d\nb\na\nc\n\n"},
                                        {{"-Sr", "fd0:/"}, "c\na\nb\nd\n\n"},
                                        {{"-tS", "fd0:/"}, "d\nb\na\nc\n\n"},
                                        {{"-t", "fd0:/"}, "c\nd\nb\na\n\n"},
                                        {{"-tr", "fd0:/"}, "a\nb\nd\nc\n\n"},
                                        {{"-tu", "fd0:/"}, "d\na\nc\nb\n\n"},
                                        {{"-ut", "fd0:/"}, "d\na\nc\nb\n\n"},
                                        {{"-tc", "fd0:/"}, "b\na\nd\nc\n\n"},
                                        {{"-tcu", "fd0:/"}, "d\na\nc\nb\n\n"},
                                        {{"-u", "fd0:/"}, "a\nb\nc\nd\n\n"},
                                        {{"-c", "fd0:/"}, "a\nb\nc\nd\n\n"},
                                        {{"-af", "fd0:/"}, ".\n..\nc\na\nd\nb\n\n"},
                                    });
}

// A V1 inode has one time: -t, -tu and -tc agree.
TEST(kxls, orders_by_time_on_v1) {
  // The same files as in the test above, where -tu and -tc gave orders of their own. Here both
  // give the order of mtime.
  const std::string image = write_image(ordered(1));
  expect_listings(on_floppy(image), {
                                        {{"-t", "fd0:/"}, "c\nd\nb\na\n\n"},
                                        {{"-tu", "fd0:/"}, "c\nd\nb\na\n\n"},
                                        {{"-tc", "fd0:/"}, "c\nd\nb\na\n\n"},
                                    });
}

// ---------------------------------------------------------------- recursion and -d

TEST(kxls, recursion) {
  // A subdirectory's listing appears at the place its name has in the sort order, instead of the
  // name. .hidden is entered without -a although its name starts with a dot. Each listing ends
  // with an empty line, so several follow one another where nested directories end together.
  const std::string image = write_image(tree());
  expect_listings(
      on_floppy(image),
      {
          {{"-R", "fd0:/"},
           "\n/.hidden:\nsecret\n\nREADME\n\n/bin:\nsh\n\ncore\n\n/usr:\nfourteen_chars\n\n/usr/lib:\nlibc.a\n\n\n\n"},
          {{"-R", "fd0:/usr/"}, "fourteen_chars\n\n/usr/lib:\nlibc.a\n\n\n"},
          {{"-R", "fd0:/usr"}, "fourteen_chars\n\n/usr/lib:\nlibc.a\n\n\n"},
          {{"-lR", "fd0:/"},
           "total 7\n\n/.hidden:\ntotal 3\n" + tree_lines({"secret"}) + "\n" + tree_lines({"README"}) +
               "\n/bin:\ntotal 3\n" + tree_lines({"sh"}) + "\n" + tree_lines({"core"}) + "\n/usr:\ntotal 4\n" +
               tree_lines({"fourteen_chars"}) + "\n/usr/lib:\ntotal 3\n" + tree_lines({"libc.a"}) + "\n\n\n"},
          {{"-Rf", "fd0:/"},
           "\n/usr:\nfourteen_chars\n\n/usr/lib:\nlibc.a\n\n\n\n/bin:\nsh\n\n\n/.hidden:\nsecret\n\nREADME\ncore\n\n"},
          {{"-Rr", "fd0:/usr"}, "\n/usr/lib:\nlibc.a\n\nfourteen_chars\n\n"},
      });
}

// With -d the entry shown is the directory under the last part of its path, and -R adds nothing. A
// hidden directory still needs -a to be printed, but the total of 1 counts it regardless. The root
// is named "/", so the mark of -F makes it "//".
TEST(kxls, directory_itself) {
  const std::string image = write_image(tree());
  expect_listings(
      on_floppy(image),
      {
          {{"-ld", "fd0:/usr"}, "total 1\n" + long_line("drwxr-xr-x", 3, "0", "0", 64, old_date, "usr") + "\n"},
          {{"-ldi", "fd0:/usr/lib/"},
           "total 1\n      10 " + long_line("drwxr-xr-x", 2, "0", "0", 48, old_date, "lib") + "\n"},
          {{"-d", "fd0:/"}, "/\n\n"},
          {{"-ldF", "fd0:/"}, "total 1\n" + long_line("drwxr-xr-x", 5, "0", "0", 128, old_date, "//") + "\n"},
          {{"-d", "fd0:/.hidden"}, "\n"},
          {{"-ld", "fd0:/.hidden"}, "total 1\n\n"},
          {{"-da", "fd0:/.hidden"}, ".hidden\n\n"},
          {{"-dR", "fd0:/usr"}, "usr\n\n"},
          {{"-dRl", "fd0:/"}, "total 1\n" + long_line("drwxr-xr-x", 5, "0", "0", 128, old_date, "/") + "\n"},
      });
}

// ---------------------------------------------------------------- locations

struct two_drives {
  // Two drives for the tests of locations: a V2 file system on fd0, and a V1 one in a partition of
  // the hard disk, reached as hd1. Both have a directory b, whose single file tells which device
  // was read.
  std::string floppy;
  std::string disk;
  two_drives() {
    fx_fs f = fx_new_fs(2);
    const uint16_t fb = fx_mkdir(f, 1, "b");
    fx_file(f, fb, "b_on_fd", "");
    fx_file(f, 1, "on_fd", "");
    floppy = write_image(f);
    fx_fs h = fx_new_fs(1);
    const uint16_t a = fx_mkdir(h, 1, "a");
    fx_file(h, a, "a_on_hd", "");
    const uint16_t b = fx_mkdir(h, 1, "b");
    fx_file(h, b, "b_on_hd", "");
    fx_bytes d = fx_new_disk(8192, {{0x81, 64, 2880}});
    // The file system has to be placed where the partition made above starts, so the two 64s must
    // stay equal.
    fx_place(d, 64, fx_build(h));
    disk = write_image(d);
  }
  // Both drives are set whatever the case, so a wrong choice of device shows up as another drive's
  // files and not as a missing image.
  tool_env env(const std::string& kxcwd = tool_unset) const {
    return {{"KXFD0", floppy}, {"KXHD0", disk}, {"KXCWD", kxcwd}};
  }
};

// Headers appear once there are two or more locations, and show the full location: "a" under KXCWD
// "hd1:/" becomes "hd1:/a". A device without a path, as in "fd0:", means the directory of KXCWD
// when that is on the same device, and the root otherwise.
TEST(kxls, locations_and_headers) {
  const two_drives drives;
  const struct {
    std::string kxcwd;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"hd1:/a/", {}, "a_on_hd\n\n"},
      {"hd1:/a", {}, "a_on_hd\n\n"},
      {"hd1:/", {"a"}, "a_on_hd\n\n"},
      {"hd1:/", {"fd0:"}, "b\non_fd\n\n"},
      {"fd0:/", {"hd1:b"}, "b_on_hd\n\n"},
      {tool_unset, {"hd1:a"}, "a_on_hd\n\n"},
      {tool_unset, {"hd1:"}, "a\nb\n\n"},
      {"", {"fd0:/b"}, "b_on_fd\n\n"},
      {"hd1:/", {"a", "b"}, "\nhd1:/a:\n\na_on_hd\n\n\nhd1:/b:\n\nb_on_hd\n\n"},
      {"hd1:/", {"/a", "/b"}, "\nhd1:/a:\n\na_on_hd\n\n\nhd1:/b:\n\nb_on_hd\n\n"},
      // A location without a device stays on the device set up last.
      {"fd0:/",
       {"hd1:/a", "/b", "fd0:/b", "/"},
       "\nhd1:/a:\n\na_on_hd\n\n\nhd1:/b:\n\nb_on_hd\n\n\nfd0:/b:\n\nb_on_fd\n\n\nfd0:/:\n\nb\non_fd\n\n"},
      {"fd0:/b/", {"fd0:", "hd1:/"}, "\nfd0:/b/:\n\nb_on_fd\n\n\nhd1:/:\n\na\nb\n\n"},
      {"hd1:/",
       {"-l", "hd1:/a", "x"},
       "\nhd1:/a:\n\ntotal 3\n" + long_line("-rw-r--r--", 1, "0", "0", 0, "Jan 01  1970", "a_on_hd") +
           "\n\nhd1:/x:\n\n"},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls(c.args, drives.env(c.kxcwd));
    EXPECT_EQ(r.out, c.out) << c.kxcwd;
    // The number of arguments picks out the failing case: the last row is the only one with three.
    // A new row with three arguments would be expected to fail on '/x' as well.
    if (c.args.size() == 3) {
      EXPECT_EQ(r.err, "Cannot locate Minix directory '/x'\n");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.err, "") << c.kxcwd;
      EXPECT_EQ(r.status, 0) << c.kxcwd;
    }
  }
}

// ---------------------------------------------------------------- messages

TEST(kxls, locations_that_cannot_be_listed) {
  // Unlike the failures of the next test, these cost only the location concerned: where "/b"
  // follows, it is still listed. The status is 1 all the same.
  const two_drives drives;
  // One character more than a path (4,095) or a location (9 + 1 + 4,095) holds.
  const std::string long_path = "/" + std::string(4095, 'p');
  // Neither part is too long by itself; joined with a slash they make 1 + 4000 + 1 + 95 = 4097
  // characters.
  const std::string combined = "/" + std::string(4000, 'c') + "/" + std::string(95, 'q');
  const std::string long_location = "fd0:/" + std::string(4101, 'l');
  const struct {
    std::string kxcwd;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"hd1:a", {}, "", "Final path a/ is not absolute\n"},
      {"hd1:a", {"x", "/b"}, "\nhd1:a/x:\n\n\nhd1:/b:\n\nb_on_hd\n\n", "Final path a/x is not absolute\n"},
      {"fd0:/", {"fd0:" + long_path, "/b"}, "\nfd0:/b:\n\nb_on_fd\n\n", "Path too long: " + long_path + "\n"},
      {"fd0:/" + std::string(4000, 'c'), {std::string(95, 'q')}, "", "Path too long: " + combined + "\n"},
      {"fd0:/", {long_location, "/b"}, "\nfd0:/b:\n\nb_on_fd\n\n", "Location too long: " + long_location + "\n"},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls(c.args, drives.env(c.kxcwd));
    EXPECT_EQ(r.out, c.out) << c.kxcwd;
    EXPECT_EQ(r.err, c.err) << c.kxcwd;
    EXPECT_EQ(r.status, 1) << c.kxcwd;
  }
}

// Here the first failure stops the run: after "/nope" the remaining "/" gets neither a header nor
// a listing.
TEST(kxls, failures_that_end_the_run) {
  const two_drives drives;
  fx_fs no_inodes = fx_new_fs(2);
  fx_bytes sb_bad = fx_build(no_inodes);
  // The superblock starts at byte 1024, and this count is its first field. The rest of it stays as
  // built, so the image fails on the missing inodes alone.
  fx_put16(sb_bad, 1024, 0);  // s_ninodes
  const std::string bad_super = write_image(sb_bad);
  // All zeros, so there is no magic number to recognize. The message then begins with "init_fs:"
  // and not with "kxls:" as for the superblock without inodes.
  const std::string blank = write_image(fx_bytes(1440 * 1024, 0));
  const struct {
    tool_env env;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {drives.env(), {}, "", "name2parms: Improper Minix device name format\n"},
      {drives.env(), {"/b"}, "", "name2parms: Improper Minix device name format\n"},
      {drives.env(), {"averylongdevice:/"}, "", "name2parms: Improper Minix device name format\n"},
      {drives.env("averylongdevice:/"), {}, "", "name2parms: Improper Minix device name format\n"},
      {drives.env(), {"hd0:/"}, "", "name2parms: Access to whole disk devices is not supported\n"},
      {drives.env("fd0:/"), {"/nope"}, "", "Cannot locate Minix directory '/nope'\n"},
      {drives.env("fd0:/"), {"/on_fd"}, "", "Minix file '/on_fd' is not a directory\n"},
      // A "/" after a file: no such directory.
      {drives.env("fd0:/"), {"/on_fd/"}, "", "Cannot locate Minix directory '/on_fd/'\n"},
      {drives.env("fd0:/"), {"-d", "/on_fd/"}, "", "Cannot locate Minix directory '/on_fd/'\n"},
      // What was listed before the failure stays printed.
      {drives.env("fd0:/"),
       {"/b", "/nope", "/"},
       "\nfd0:/b:\n\nb_on_fd\n\n\nfd0:/nope:\n\n",
       "Cannot locate Minix directory '/nope'\n"},
      {{{"KXFD0", bad_super}}, {"fd0:/"}, "", "kxls: Disk does not contain a minix file system\n"},
      {{{"KXFD0", blank}}, {"fd0:/"}, "", "init_fs: Disk does not contain a minix file system\n"},
  };
  // Output is compared as well as the message, since a case may have listed earlier locations
  // before it failed.
  for (const auto& c : cases) {
    const tool_result r = kxls(c.args, c.env);
    EXPECT_EQ(r.out, c.out) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1) << c.err;
  }
}

// ---------------------------------------------------------------- damaged trees under -R

TEST(kxls, recursion_stops_at_a_directory_cycle) {
  fx_fs fs = fx_new_fs(2);
  const uint16_t a = fx_mkdir(fs, 1, "a");
  fx_file(fs, a, "f", "");
  // Through x the root is listed once as /a/x, and its entry a leads back to the directory the run
  // started from. That one gets a message in place of a listing.
  fx_link(fs, a, "x", 1);  // back to the root
  fx_link(fs, a, "y", a);  // to itself
  const std::string image = write_image(fs);
  const tool_result r = kxls({"-R", "fd0:/a"}, on_floppy(image));
  EXPECT_EQ(r.out, "f\n\n/a/x:\n\n\n");
  // The second message shows that the listing goes on after the first loop; the loops show up in
  // the status of 1.
  EXPECT_EQ(r.err, "Directory loop at /a/x/a\nDirectory loop at /a/y\n");
  EXPECT_EQ(r.status, 1);
}

// Two ways back at every level would double the work per level without the check.
TEST(kxls, recursion_through_a_branching_cycle_ends) {
  fx_fs fs = fx_new_fs(2);
  const uint16_t a = fx_mkdir(fs, 1, "a");
  const uint16_t b = fx_mkdir(fs, a, "b");
  // Three names for the directory above b. Each is reported once and none is entered, so the
  // output ends at /a/b.
  for (const char* name : {"p", "q", "r"}) fx_link(fs, b, name, a);
  const std::string image = write_image(fs);
  const tool_result r = kxls({"-R", "fd0:/"}, on_floppy(image));
  EXPECT_EQ(r.out, "\n/a:\n\n/a/b:\n\n\n\n");
  EXPECT_EQ(r.err, "Directory loop at /a/b/p\nDirectory loop at /a/b/q\nDirectory loop at /a/b/r\n");
  EXPECT_EQ(r.status, 1);
}

TEST(kxls, recursion_stops_where_the_path_grows_too_long) {
  fx_fs fs = fx_new_fs(3, 1440, 128);
  // At level 67 the path has 67 * 61 = 4,087 characters, within the limit of 4,095; level 68 would
  // make it 4,148.
  const std::string name(60, 'n');  // every level adds 61 characters
  uint16_t dir = 1;
  std::string path;
  for (int level = 1; level <= 68; ++level) {
    dir = fx_mkdir(fs, dir, name);
    path += "/" + name;
    // A file in the deepest directory that can still be listed, to prove that the listing gets
    // that far.
    if (level == 67) fx_file(fs, dir, "leaf", "");
  }
  // Sorts after the long name, so it is reached only if the listing carries on once the path was
  // refused.
  fx_file(fs, 1, "zzz", "");
  const std::string image = write_image(fs);
  const tool_result r = kxls({"-R", "fd0:/"}, on_floppy(image));
  const std::string level67 = path.substr(0, 67 * 61);
  EXPECT_EQ(r.err, "Path too long: " + path + "\n");
  EXPECT_NE(r.out.find("\n" + level67 + ":\nleaf\n\n"), std::string::npos);
  // The refused directory must not leave a header behind.
  EXPECT_EQ(r.out.find(path + ":"), std::string::npos);
  // The last six characters: zzz on its line, the end of the root's listing, so the failure below
  // did not cut it short.
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "\nzzz\n\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
