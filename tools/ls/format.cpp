#include "tools/ls/format.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/disk/shown_text.h"
#include "lib/fs/fs.h"
#include "tools/ls/owners.h"

uint32_t column_count = 0;

namespace {
std::time_t system_time() { return std::time(nullptr); }

// The types the listing names. Devices, and every type not named here, take the "*" of their
// set-id and execute bits; the others have a mark of their own.
struct shown_type {
  uint16_t type;
  char letter;
  const char* mark;
};
constexpr shown_type shown_types[] = {
    {I_DIRECTORY, 'd', "/"},     {I_CHAR_SPECIAL, 'c', nullptr}, {I_BLOCK_SPECIAL, 'b', nullptr},
    {I_SYMBOLIC_LINK, 'l', "@"}, {I_NAMED_PIPE, 'p', "|"},       {I_SOCKET, 's', "="},
};

const shown_type* find_type(uint16_t mode) {
  for (const shown_type& t : shown_types) {
    if (file_type(mode) == t.type) return &t;
  }
  return nullptr;
}
}  // namespace

std::time_t (*ls_clock)() = system_time;

void mode_string(char* out, uint16_t mode) {
  const shown_type* type = find_type(mode);
  out[0] = type ? type->letter : '-';
  out[1] = (mode & 0x100) ? 'r' : '-';
  out[2] = (mode & 0x080) ? 'w' : '-';
  out[3] = (mode & 0x800) ? 's' : (mode & 0x040) ? 'x' : '-';
  out[4] = (mode & 0x020) ? 'r' : '-';
  out[5] = (mode & 0x010) ? 'w' : '-';
  out[6] = (mode & 0x400) ? 's' : (mode & 0x008) ? 'x' : '-';
  out[7] = (mode & 0x004) ? 'r' : '-';
  out[8] = (mode & 0x002) ? 'w' : '-';
  out[9] = (mode & 0x200) ? 't' : (mode & 0x001) ? 'x' : '-';
  out[10] = '\0';
}

namespace {
// The mark -F gives an entry of `mode`, or null.
const char* mark_of(uint16_t mode) {
  const shown_type* type = find_type(mode);
  if (type && type->mark) return type->mark;
  return (mode & 0xC49) ? "*" : nullptr;
}
}  // namespace

void print_mark(uint16_t mode) {
  if (const char* mark = mark_of(mode)) std::fputs(mark, stdout);
}

namespace {

// The current time as local calendar time. A listing asks for it at every line with the
// same second nearly always, so the conversion is kept and made again only when the second
// changes.
struct converted_now {
  std::time_t now = 0;
  std::tm local{};
  bool ok = false;
  bool valid = false;
};
converted_now current;

const std::tm* local_now(std::time_t now) {
  if (!current.valid || current.now != now) {
    current.now = now;
    current.ok = localtime_r(&now, &current.local) != nullptr;
    current.valid = true;
  }
  return current.ok ? &current.local : nullptr;
}

// The decimal text of n into out (12 bytes or more).
const char* decimal(char* out, unsigned n) {
  char* p = out + 11;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return p;
}

// `text` after spaces up to `width`, as %*s gives it, or before them, as %-*s.
void put_right(std::string& line, const char* text, size_t width) {
  const size_t n = std::strlen(text);
  if (n < width) line.append(width - n, ' ');
  line.append(text, n);
}
void put_left(std::string& line, const char* text, size_t width) {
  const size_t n = std::strlen(text);
  line.append(text, n);
  if (n < width) line.append(width - n, ' ');
}
void put_number(std::string& line, unsigned n, size_t width) {
  char digits[12];
  put_right(line, decimal(digits, n), width);
}

}  // namespace

void format_date(char* out, std::time_t when, std::time_t now) {
  // localtime_r: localtime looks the time zone up again for every line of a listing.
  std::tm file{};
  const std::tm* today = local_now(now);
  if (!today || !localtime_r(&when, &file)) {
    std::snprintf(out, 14, "%12s", "");
    return;
  }
  const bool recent =
      file.tm_year >= today->tm_year || (file.tm_year == today->tm_year - 1 && file.tm_mon > today->tm_mon);
  if (std::strftime(out, 14, recent ? "%b %d %H:%M" : "%b %d  %Y", &file) == 0) std::snprintf(out, 14, "%12s", "");
}

void print_long(const ls_entry& entry, const ls_options& opt) {
  const uint32_t shown = opt.show_atime ? entry.atime : opt.show_ctime ? entry.ctime : entry.mtime;
  char date[14];
  format_date(date, shown, ls_clock());
  char modes[11];
  mode_string(modes, entry.mode);
  // The line is put together as "%8u " (-i) "%10s %3u %-8s %-8s %9lu[K] %12s %s" would give
  // it, and written at once.
  static std::string line;
  line.clear();
  if (opt.inode) {
    put_number(line, entry.ino, 8);
    line += ' ';
  }
  put_right(line, modes, 10);
  line += ' ';
  put_number(line, entry.links, 3);
  line += ' ';
  // Names of ten characters or more are printed whole: the columns widen.
  const char* owner = opt.numeric ? nullptr : user_name(entry.uid);
  const char* group = opt.numeric ? nullptr : group_name(entry.gid);
  char owner_number[12];
  char group_number[12];
  if (!owner) owner = decimal(owner_number, entry.uid);
  if (!group) group = decimal(group_number, entry.gid);
  put_left(line, owner, 8);
  line += ' ';
  put_left(line, group, 8);
  line += ' ';
  // The size is a 32-bit quantity shown unsigned, as it always was.
  const int32_t size = opt.kbytes ? entry.size / 1024 : entry.size;
  put_number(line, static_cast<uint32_t>(size), 9);
  if (opt.kbytes) line += 'K';
  line += ' ';
  put_right(line, date, 12);
  line += ' ';
  line += shown_out(entry.name).c_str();
  if (opt.mark) {
    if (const char* mark = mark_of(entry.mode)) line += mark;
  }
  if (is_symbolic_link(entry.mode)) {
    line += " -> ";
    line += shown_out(entry.target).c_str();
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_column(const ls_entry& entry, const ls_options& opt) {
  const uint32_t col = column_count % 3;
  if (opt.inode) {
    std::printf("%8u   ", static_cast<unsigned>(entry.ino));
  } else {
    std::fputs("          ", stdout);
  }
  // The cell is as wide as the name shows, whatever bytes make it.
  const std::string name = terminal_text(entry.name);
  const size_t width = terminal_width(name);
  std::printf("%s%*s", name.c_str(), width < 15 ? static_cast<int>(15 - width) : 0, "");
  if (opt.mark) print_mark(entry.mode);
  if (col == 2) std::fputs("\n", stdout);
  ++column_count;
}

void print_line(const ls_entry& entry, const ls_options& opt) {
  if (opt.inode) std::printf("%8u ", static_cast<unsigned>(entry.ino));
  std::fputs(shown_out(entry.name).c_str(), stdout);
  if (opt.mark) print_mark(entry.mode);
  std::fputs("\n", stdout);
}
