/*
 * Checks the text ls prints for an entry: mode strings and marks, dates, long lines, columns and
 * single names. Entries are built in memory by entry(), and printed() runs a callable and returns
 * what it wrote to stdout, which is compared with literal text. The Format fixture makes the
 * results independent of the machine by fixing the time zone, the clock and the owner-table
 * variables. The column count and the owner tables are globals that outlast a test, so the fixture
 * clears them around each one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/fixture.h"
#include "tools/ls/format.h"
#include "tools/ls/owners.h"

namespace {

// 15 March 1998 12:00:00 UTC.
constexpr std::time_t march_1998 = 889963200;
std::time_t fixed_now = march_1998;
// format_date is handed the current time, but print_long is not, so SetUp installs this function
// in ls_clock to keep the dates in long lines from depending on the day the tests run.
std::time_t fixed_clock() { return fixed_now; }

struct scoped_tz {
  std::string old;
  bool had;
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone at once, since not every conversion function rereads
  // TZ by itself.
  explicit scoped_tz(const char* tz) {
    const char* v = std::getenv("TZ");
    had = v != nullptr;
    if (had) old = v;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Objects may be nested: DateIsLocalTime puts one inside the fixture's own, and its end brings
  // back UTC, not the zone of the machine.
  ~scoped_tz() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

class Format : public testing::Test {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the zone holds for the
  // whole test.
  scoped_tz tz{"UTC"};
  void SetUp() override {
    fixed_now = march_1998;
    ls_clock = fixed_clock;
    column_count = 0;
    unsetenv("KXPASSWD");
    unsetenv("KXGROUP");
  }
  void TearDown() override {
    column_count = 0;
    close_passwd();
    close_group();
  }
};

// Fields not set here are zero, so uid and gid print as 0 when no table names them. The three
// times are equal; a test of which one is shown must set them apart. A name too long for the field
// is cut, with its terminator kept.
ls_entry entry(const char* name, uint16_t mode, int32_t size = 0, int32_t mtime = march_1998) {
  ls_entry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.mode = mode;
  e.links = 1;
  e.size = size;
  e.atime = e.mtime = e.ctime = mtime;
  e.ino = 1;
  return e;
}

// Google Test allows one capture of stdout at a time, so the callable must not start another or
// call printed() itself.
template <class F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

std::string mark_of(uint16_t mode) {
  return printed([&] { print_mark(mode); });
}

// The top four bits give the type and the low twelve the permissions. 0x89A4 is a regular file,
// 0x800 for set-user-id and 0644: the s appears although the owner has no execute bit, and set-id
// alone earns the star. The sticky bit shows as t but earns no mark, as 0x8200 against 0x8201
// shows.
TEST_F(Format, ModeTextAndMark) {
  const struct {
    uint16_t mode;
    const char* text;
    const char* mark;
  } cases[] = {
      {0x41ED, "drwxr-xr-x", "/"}, {0x89A4, "-rwsr--r--", "*"}, {0x21B6, "crw-rw-rw-", ""},
      {0x61B0, "brw-rw----", ""},  {0x81A4, "-rw-r--r--", ""},  {0x81ED, "-rwxr-xr-x", "*"},
      {0x8040, "---x------", "*"}, {0x8008, "------x---", "*"}, {0x8001, "---------x", "*"},
      {0x8800, "---s------", "*"}, {0x8840, "---s------", "*"}, {0x8400, "------s---", "*"},
      {0x85A0, "-rw-r-s---", "*"}, {0x8200, "---------t", ""},  {0x8201, "---------t", "*"},
      {0x43FF, "drwxrwxrwt", "/"}, {0x4000, "d---------", "/"}, {0x1000 | 0644, "prw-r--r--", "|"},
      {0xA1FF, "lrwxrwxrwx", "@"}, {0xC1ED, "srwxr-xr-x", "="}, {0x0000, "----------", ""},
      {0xFFFF, "-rwsrwsrwt", "*"}, {0x2049, "c--x--x--x", "*"}, {0x6C00, "b--s--s---", "*"},
      // Links, FIFOs and sockets keep their own mark whatever their execute and set-id bits.
      {0xAC49, "l--s--s--x", "@"}, {0xA000, "l---------", "@"}, {0x1FFF, "prwsrwsrwt", "|"},
      {0xC000, "s---------", "="}, {0xCC00, "s--s--s---", "="},
      // The remaining types are shown as they always were.
      {0x3049, "---x--x--x", "*"}, {0x5000, "----------", ""}, {0x7001, "---------x", "*"},
      {0x9000, "----------", ""},  {0xB1ED, "-rwxr-xr-x", "*"}, {0xD000, "----------", ""},
      {0xE040, "---x------", "*"},
  };
  for (const auto& c : cases) {
    // Ten characters and the terminator.
    char out[11];
    mode_string(out, c.mode);
    EXPECT_STREQ(out, c.text) << std::hex << c.mode;
    EXPECT_EQ(mark_of(c.mode), c.mark) << std::hex << c.mode;
  }
}

// Recent: this year, later, or last year in a month after the current one.
TEST_F(Format, DateRuleAroundTheYearBoundary) {
  // Months are compared, not elapsed days. In March 1998, 1 April 1997 shows its time because
  // April comes after March, while 31 March 1997, a day older, shows its year. At the end of
  // December 1998, a file of 1 January that year still shows its time.
  const struct {
    std::time_t now;
    std::time_t file;
    const char* text;
  } cases[] = {
      {march_1998, fx_utc(1997, 4, 1, 9, 30), "Apr 01 09:30"},
      {march_1998, fx_utc(1997, 3, 31, 23, 59), "Mar 31  1997"},
      {march_1998, fx_utc(1997, 3, 1), "Mar 01  1997"},
      {march_1998, fx_utc(1998, 12, 1, 8, 5), "Dec 01 08:05"},
      {march_1998, fx_utc(1998, 1, 1), "Jan 01 00:00"},
      {march_1998, fx_utc(2030, 7, 4, 16, 0), "Jul 04 16:00"},
      {march_1998, fx_utc(1996, 12, 31, 12, 0), "Dec 31  1996"},
      {march_1998, 0, "Jan 01  1970"},
      {fx_utc(1999, 1, 1, 0, 30), fx_utc(1998, 12, 31, 23, 59), "Dec 31 23:59"},
      {fx_utc(1999, 1, 1, 0, 30), fx_utc(1998, 2, 1), "Feb 01 00:00"},
      {fx_utc(1999, 1, 31, 0, 30), fx_utc(1998, 1, 31), "Jan 31  1998"},
      {fx_utc(1998, 12, 31, 23, 59), fx_utc(1998, 1, 1, 0, 0), "Jan 01 00:00"},
      {fx_utc(1998, 12, 31, 23, 59), fx_utc(1997, 12, 31, 23, 59), "Dec 31  1997"},
  };
  for (const auto& c : cases) {
    char out[14];
    format_date(out, c.file, c.now);
    EXPECT_STREQ(out, c.text) << c.file << " at " << c.now;
  }
}

// EST5 is five hours behind UTC, so 02:00 on 1 January 1998 becomes 21:00 on 31 December 1997. The
// year and month used by the rule are local as well: December of last year comes after the current
// month, so the time is shown.
TEST_F(Format, DateIsLocalTime) {
  scoped_tz est{"EST5"};
  char out[14];
  format_date(out, fx_utc(1998, 1, 1, 2, 0), fx_utc(1998, 6, 1));
  EXPECT_STREQ(out, "Dec 31 21:00");
}

TEST_F(Format, LongLine) {
  ls_entry e = entry("passwd", 0x81A4, 1234, fx_utc(1998, 3, 5, 14, 7));
  e.links = 3;
  e.uid = 8;
  e.gid = 3;
  EXPECT_EQ(printed([&] { print_long(e, ls_options{.long_format = true}); }),
            "-rw-r--r--   3 8        3             1234 Mar 05 14:07 passwd\n");
  // Values that fill their fields: three digits of links, and a size of -1, which is printed as
  // unsigned 32 bits and takes all ten places.
  e.links = 300;
  e.size = -1;
  e.ino = 65535;
  EXPECT_EQ(printed([&] { print_long(e, ls_options{.long_format = true, .inode = true}); }),
            "   65535 -rw-r--r-- 300 8        3        4294967295 Mar 05 14:07 passwd\n");
}

TEST_F(Format, LongLineChoosesTheTime) {
  ls_entry e = entry("f", 0x81A4);
  e.atime = static_cast<int32_t>(fx_utc(1998, 1, 2, 3, 4));
  e.mtime = static_cast<int32_t>(fx_utc(1998, 2, 3, 4, 5));
  e.ctime = static_cast<int32_t>(fx_utc(1998, 3, 4, 5, 6));
  // With both options set the access time wins over the change time.
  const struct {
    ls_options opt;
    const char* date;
  } cases[] = {
      {ls_options{}, "Feb 03 04:05"},
      {ls_options{.show_atime = true}, "Jan 02 03:04"},
      {ls_options{.show_ctime = true}, "Mar 04 05:06"},
      {ls_options{.show_atime = true, .show_ctime = true}, "Jan 02 03:04"},
  };
  for (const auto& c : cases) {
    const std::string line = printed([&] { print_long(e, c.opt); });
    EXPECT_NE(line.find(c.date), std::string::npos) << line;
  }
}

// The size is divided by 1024 and the remainder dropped, so 1023 bytes show as 0K and 2147483647
// as 2097151K, not 2097152K. The K takes the last of the ten places of the size.
TEST_F(Format, KilobyteSizesTruncate) {
  const struct {
    int32_t size;
    const char* shown;
  } cases[] = {{0, "        0K"},    {1023, "        0K"},    {1024, "        1K"},
               {2047, "        1K"}, {1048576, "     1024K"}, {2147483647, "  2097151K"}};
  for (const auto& c : cases) {
    const ls_entry e = entry("f", 0x81A4, c.size, fx_utc(1998, 3, 5, 14, 7));
    EXPECT_EQ(printed([&] { print_long(e, ls_options{.long_format = true, .kbytes = true}); }),
              std::string("-rw-r--r--   1 0        0        ") + c.shown + " Mar 05 14:07 f\n");
  }
}

TEST_F(Format, LongLineMarksAfterTheName) {
  const ls_entry d = entry("bin", 0x41ED, 64, fx_utc(1998, 3, 5, 14, 7));
  EXPECT_EQ(printed([&] { print_long(d, ls_options{.long_format = true, .mark = true}); }),
            "drwxr-xr-x   1 0        0               64 Mar 05 14:07 bin/\n");
}

TEST_F(Format, NamesFromTheTablesUnlessNumeric) {
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/p", "ast:x:8:3:::\nverylongusername:x:9:0:::\n");
  fx_write_text(dir + "/g", "staff:x:3:\n");
  setenv("KXPASSWD", (dir + "/p").c_str(), 1);
  setenv("KXGROUP", (dir + "/g").c_str(), 1);
  // Must follow the two setenv calls, since the variables say which files are loaded.
  load_owner_tables();
  ls_entry e = entry("f", 0x81A4, 5, fx_utc(1998, 3, 5, 14, 7));
  e.uid = 8;
  e.gid = 3;
  EXPECT_EQ(printed([&] { print_long(e, ls_options{}); }), "-rw-r--r--   1 ast      staff            5 Mar 05 14:07 f\n");
  // User 9 has a name longer than its column: it is printed whole and pushes the rest of the line
  // to the right. Group 4 is not in the table and falls back to its number.
  e.uid = 9;
  e.gid = 4;
  EXPECT_EQ(printed([&] { print_long(e, ls_options{}); }), "-rw-r--r--   1 verylongusername 4                5 Mar 05 14:07 f\n");
  e.uid = 8;
  e.gid = 3;
  EXPECT_EQ(printed([&] { print_long(e, ls_options{.numeric = true}); }), "-rw-r--r--   1 8        3                5 Mar 05 14:07 f\n");
  load_owner_tables();  // back to empty tables for the other tests
}

// Three entries make a line, and the third brings the newline. The count runs on from call to
// call, so the fourth entry opens a new line and leaves it unfinished.
TEST_F(Format, ColumnsRunOverTheWholeRun) {
  const ls_entry a = entry("a", 0x81A4), b = entry("bin", 0x41ED), c = entry("fourteen_chars", 0x81ED);
  EXPECT_EQ(printed([&] {
              print_column(a, ls_options{});
              print_column(b, ls_options{});
              print_column(c, ls_options{});
              print_column(a, ls_options{});
            }),
            "          a              "
            "          bin            "
            "          fourteen_chars \n"
            "          a              ");
  EXPECT_EQ(column_count, 4u);
  ls_entry i = entry("x", 0x41ED);
  i.ino = 42;
  // These are the fifth and sixth entries, so the newline comes after the second of them. The mark
  // stands after the padding of the name, not against the name as in a long line.
  EXPECT_EQ(printed([&] {
              print_column(i, ls_options{.mark = true, .inode = true});
              print_column(i, ls_options{.mark = true});
            }),
            "      42   x              /"
            "          x              /\n");
}

// Names are not padded here and the mark follows directly. Without the mark option an executable
// shows its bare name.
TEST_F(Format, OnePerLine) {
  ls_entry e = entry("rc", 0x81ED);
  e.ino = 7;
  EXPECT_EQ(printed([&] { print_line(e, ls_options{}); }), "rc\n");
  EXPECT_EQ(printed([&] { print_line(e, ls_options{.mark = true, .inode = true}); }), "       7 rc*\n");
}

}  // namespace
