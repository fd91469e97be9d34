/*
 * Checks an emulated DOS session that is kept in a file: its image of PSP, MCBs and environment
 * block, and the reading, writing, updating and start-up use of that file. The helpers at the top
 * build a session from raw environment bytes, put it on disk and decode it again, so expectations
 * are stated as lists of NAME=value strings. Update tests go through set_master_env with KXSESSION
 * naming a file in a temporary directory, then read the file back with session_read. The selected
 * DOS memory and the environment variables are shared by the whole process, so a test sets both up
 * before the call it checks and undoes its choice of memory afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/env/env.h"
#include "platform/dos/dos_memory.h"
#include "platform/dos/dos_start.h"
#include "platform/dos/session.h"
#include "tests/support/fixture.h"
#include "tests/support/failure_seen.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::string_literals;

// The strings of the session's environment block, read straight from the file's bytes.
std::vector<std::string> env_strings(const session_data& s) {
  dos_memory m;
  session_memory(&s, m);
  // The shell's PSP holds the segment of the environment block, so the walk starts at offset 0 of
  // that segment.
  const uint16_t env = dos_word(m, s.shell_psp, psp_environment);
  std::vector<std::string> out;
  std::string cur;
  for (uint16_t i = 0;; ++i) {
    const uint8_t c = dos_byte(m, env, i);
    // A NUL with nothing collected before it is the empty string that closes the block: A=1 NUL
    // NUL gives one string, a lone NUL gives none. The loop has no other exit, so the block must
    // contain that closing NUL.
    if (c == 0 && cur.empty()) return out;
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
}

// Builds a new session and copies env byte for byte over the start of its environment block. The
// caller supplies every NUL, the closing one included, which is why callers pass s-suffixed
// literals: a plain char pointer would stop at the first NUL. No length check is made here, so env
// has to fit the block of a new session.
session_data session_with(const std::string& env) {
  session_data s = session_new();
  dos_memory m;
  m.low = s.memory;
  const uint16_t seg = dos_word(m, s.shell_psp, psp_environment);
  for (size_t i = 0; i < env.size(); ++i) dos_set_byte(s.memory, seg, static_cast<uint16_t>(i), static_cast<uint8_t>(env[i]));
  return s;
}

// Stores the bytes directly instead of calling session_write, so a test can prepare a file without
// relying on the writer it is about to check.
void write_session(const std::string& path, const session_data& s) {
  const std::vector<uint8_t> b = session_bytes(s);
  fx_write_file(path, fx_bytes(b.begin(), b.end()));
}

// The process's own memory, the session's, for one test; reset afterwards so that no other
// test reaches a session.
struct session_process {
  scoped_env session;
  explicit session_process(const std::string& path) : session("KXSESSION", path.c_str()) {
    // Selects the process's own memory first, so that the two assignments below do not land in a
    // memory that was selected earlier.
    dos_use_memory(nullptr);
    dos_current_memory() = dos_memory{};
    // Has to follow the reset above, which would otherwise overwrite the flag.
    dos_current_memory().from_session = true;
  }
  ~session_process() { dos_current_memory() = dos_memory{}; }
};

// Runs one update and returns what seen recorded of it: whether the call ended the program, and
// with which code and message. Standard output is captured around the call and handed over only if
// out is given.
trapped_report set_in_session(const char* name, const char* value, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  trapped_report r = seen(set_master_env(name, value));
  // Fetched even when out is null, because this is what ends the capture; googletest allows only
  // one stdout capture at a time.
  const std::string o = testing::internal::GetCapturedStdout();
  if (out) *out = o;
  return r;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list,
  // which must itself be written in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- layout

TEST(session_layout, new_session_holds_an_empty_environment_owned_by_the_shell) {
  const session_data s = session_new();
  dos_memory m;
  session_memory(&s, m);
  dos_use_memory(&m);
  uint16_t env = 0;
  EXPECT_EQ(get_master_env(env), 1);
  // m is a local object, so its selection is withdrawn before the test returns and the pointer
  // would dangle.
  dos_use_memory(nullptr);
  // This parent link is what ties the running program to the shell whose environment it looks up.
  EXPECT_EQ(dos_word(m, m.own_psp, psp_parent), s.shell_psp);
  EXPECT_EQ(dos_byte(m, env, 0), 0);
  // Three KXCWD strings of the longest location (4,095 bytes), with their NULs, and the
  // closing NUL; the block grows when that is not enough.
  EXPECT_GE(dos_word(m, env - 1, mcb_size) * 16u, 3u * (6 + 4095 + 1) + 1);
  EXPECT_TRUE(env_strings(s).empty());
}

// The fields get distinctive values before saving, so one that is dropped or stored in the wrong
// byte order shows up: 0x1234 would come back as 0x3412.
TEST(session_layout, bytes_round_trip) {
  session_data s = session_with("A=1\0KXCWD=hd1:/usr/\0\0"s);
  s.version = {3, 10};
  s.shell_4dos = true;
  s.shell_4dos_psp = 0x1234;
  const std::vector<uint8_t> b = session_bytes(s);
  session_data back;
  ASSERT_TRUE(session_parse(b.data(), b.size(), back));
  EXPECT_EQ(back.version.major, 3);
  EXPECT_EQ(back.version.minor, 10);
  EXPECT_TRUE(back.shell_4dos);
  EXPECT_EQ(back.shell_4dos_psp, 0x1234);
  EXPECT_EQ(back.shell_psp, s.shell_psp);
  EXPECT_EQ(back.memory.segment, s.memory.segment);
  EXPECT_EQ(back.memory.bytes, s.memory.bytes);
  EXPECT_EQ(env_strings(back), (std::vector<std::string>{"A=1", "KXCWD=hd1:/usr/"}));
}

// One way to spoil a good session file: what labels the failure message, apply edits the bytes in
// place. The lambdas capture nothing, so they convert to plain function pointers.
struct damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>&);
};

// Stores a word low byte first, as DOS does: 0x1234 becomes 34 12. The vector must already reach
// at + 1.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint16_t paragraphs_of(const std::vector<uint8_t>& b) { return get16(b, 14); }
// Puts the image, the shell's PSP with it, at another segment.
void move_image(std::vector<uint8_t>& b, uint16_t segment) {
  // The PSP keeps its distance from the start of the image. This must come before the segment is
  // overwritten, since it reads the old one: an image at 0x100 with its PSP at 0x101, moved to 1,
  // gives 1 + 0x101 - 0x100 = 2.
  put16(b, 16, static_cast<uint16_t>(segment + get16(b, 16) - get16(b, 12)));
  put16(b, 12, segment);
}
// Offsets in the file of the two MCBs of a new session.
constexpr size_t psp_mcb = session_header_size;
// Skips the first MCB, one paragraph, and the PSP block behind it.
constexpr size_t env_mcb = session_header_size + (1 + psp_paragraphs) * 16;

// Header edits use byte offsets: 10 flags, 12 image segment, 14 paragraph count, 16 shell PSP.
// Within an MCB, byte 0 is M when another block follows and Z for the last, and the size is the
// word at 3. An image placed at 0xA001 minus its paragraph count ends one paragraph above 0xA000,
// the 640 KB limit.
const damage damages[] = {
    {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
    {"header only", [](std::vector<uint8_t>& b) { b.resize(session_header_size); }},
    {"cut short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
    {"one byte more", [](std::vector<uint8_t>& b) { b.push_back(0); }},
    {"one paragraph more", [](std::vector<uint8_t>& b) { b.resize(b.size() + 16); }},
    {"magic", [](std::vector<uint8_t>& b) { b[0] = 'k'; }},
    {"unknown flag", [](std::vector<uint8_t>& b) { b[10] |= 2; }},
    {"reserved byte", [](std::vector<uint8_t>& b) { b[25] = 1; }},
    {"image at segment 0", [](std::vector<uint8_t>& b) { move_image(b, 0); }},
    {"image beyond 640 KB", [](std::vector<uint8_t>& b) { move_image(b, static_cast<uint16_t>(0xA001 - paragraphs_of(b))); }},
    {"paragraph count", [](std::vector<uint8_t>& b) { put16(b, 14, static_cast<uint16_t>(get16(b, 14) - 1)); }},
    {"MCB signature", [](std::vector<uint8_t>& b) { b[psp_mcb] = 'X'; }},
    {"chain ends early", [](std::vector<uint8_t>& b) { b[psp_mcb] = 'Z'; }},
    {"chain runs on", [](std::vector<uint8_t>& b) { b[env_mcb] = 'M'; }},
    {"block past the image", [](std::vector<uint8_t>& b) { put16(b, env_mcb + 3, static_cast<uint16_t>(get16(b, env_mcb + 3) + 1)); }},
    {"shell PSP not a block", [](std::vector<uint8_t>& b) { put16(b, 16, static_cast<uint16_t>(get16(b, 16) + 1)); }},
    // The PSP's last paragraph made an empty block of its own: the chain stays whole.
    {"shell PSP block too small", [](std::vector<uint8_t>& b) {
       // With the size one less, the next MCB is expected one paragraph before env_mcb. The lines
       // below put one there with size 0, which leads straight on to env_mcb, so only the size of
       // the PSP block is left to object to.
       put16(b, psp_mcb + 3, psp_paragraphs - 1);
       b[env_mcb - 16] = 'M';
       put16(b, env_mcb - 16 + 3, 0);
     }},
};

TEST(session_layout, damaged_files_are_refused) {
  const std::vector<uint8_t> good = session_bytes(session_new());
  session_data s;
  // The undamaged bytes must be accepted first, or the refusals below would prove nothing.
  ASSERT_TRUE(session_parse(good.data(), good.size(), s));
  for (const damage& d : damages) {
    // Each case starts from a fresh copy, so damages do not add up.
    std::vector<uint8_t> b = good;
    d.apply(b);
    EXPECT_FALSE(session_parse(b.data(), b.size(), s)) << d.what;
  }
  std::vector<uint8_t> b = good;
  // Segment 1 is accepted where the table has segment 0 refused.
  move_image(b, 1);
  EXPECT_TRUE(session_parse(b.data(), b.size(), s)) << "lowest place";
  // The image now ends exactly at 0xA000, one paragraph lower than the refused case in the table.
  move_image(b, static_cast<uint16_t>(0xA000 - paragraphs_of(b)));
  EXPECT_TRUE(session_parse(b.data(), b.size(), s)) << "highest place";
}

// ---------------------------------------------------------------- files

TEST(session_file, read_tells_missing_from_damaged) {
  // The difference matters to updates: a missing session is created by the first write, while a
  // damaged one is refused and kept. A path that exists but holds no session, even a directory,
  // counts as damaged.
  const std::string dir = fx_temp_dir();
  session_data s;
  EXPECT_EQ(session_read(dir + "/none", s), session_missing);
  EXPECT_EQ(session_read(dir, s), session_damaged);
  fx_write_text(dir + "/junk", "KXSESS01 but not a session");
  EXPECT_EQ(session_read(dir + "/junk", s), session_damaged);
  write_session(dir + "/good", session_with("A=1\0\0"s));
  ASSERT_EQ(session_read(dir + "/good", s), session_ok);
  EXPECT_EQ(env_strings(s), std::vector<std::string>{"A=1"});
}

TEST(session_file, write_creates_private_files_whatever_the_old_mode) {
  const std::string dir = fx_temp_dir();
  // With no mask in force, the 0600 seen below must come from session_write itself and not from
  // the umask of whoever runs the tests.
  const mode_t old_mask = umask(0);
  const std::string path = dir + "/s";
  EXPECT_EQ(session_write(path, session_new()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Covers an old file that is group-readable, one with the set-user-ID bit and full access, and
  // one that denies even its owner. Comparing under 07777 also catches a surviving special bit. A
  // failure prints the mode in decimal, so 0640 appears as 416.
  for (mode_t old : {0640, 04777, 0}) {
    chmod(path.c_str(), old);
    EXPECT_EQ(session_write(path, session_with("A=1\0\0"s)), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << old;
  }
  umask(old_mask);
  session_data s;
  ASSERT_EQ(session_read(path, s), session_ok);
  EXPECT_EQ(env_strings(s), std::vector<std::string>{"A=1"});
  // session_write leaves no lock file of its own; s.lock appears in the tests that go through
  // set_master_env.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"s"});
}

TEST(session_file, a_write_removes_what_killed_writers_left) {
  const std::string dir = fx_temp_dir();
  // Only s.new- followed by exactly six characters counts as a leftover of s. The suffixes of
  // eight and five characters, the file belonging to t and the lock file all have to survive.
  for (const char* name : {"s.new-AbC123", "s.new-zzzzzz", "s.new-toolong1", "s.new-short", "t.new-AbC123", "s.lock"}) {
    fx_write_text(dir + "/" + name, "x");
  }
  EXPECT_EQ(session_write(dir + "/s", session_new()), 0);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"s", "s.lock", "s.new-short", "s.new-toolong1", "t.new-AbC123"}));
}

TEST(session_file, a_failed_write_leaves_nothing_behind) {
  const std::string dir = fx_temp_dir();
  EXPECT_NE(session_write(dir + "/missing/s", session_new()), 0);
  // An empty directory shows both that no temporary file remains and that the missing directory
  // was not created.
  EXPECT_TRUE(files_in(dir).empty());
}

TEST(session_path, follows_kxsession_then_home) {
  {
    // The inner scope ends this override before the fallback to HOME is checked.
    scoped_env s("KXSESSION", "/some/where");
    EXPECT_EQ(session_path(), "/some/where");
  }
  scoped_env s("KXSESSION", nullptr);
  scoped_env h("HOME", "/home/user");
  EXPECT_EQ(session_path(), "/home/user/.kxsession");
  scoped_env e("KXSESSION", "");
  EXPECT_EQ(session_path(), "/home/user/.kxsession");
}

// ---------------------------------------------------------------- updates through the session

TEST(session_update, first_write_creates_the_session) {
  const std::string dir = fx_temp_dir();
  session_process p(dir + "/s");
  // No file exists yet, so the update has to start from a new session, and KXCWD is then its only
  // variable.
  const trapped_report r = set_in_session("KXCWD", "hd1:/usr/");
  EXPECT_FALSE(r.ended) << r.err;
  session_data s;
  ASSERT_EQ(session_read(dir + "/s", s), session_ok);
  EXPECT_EQ(env_strings(s), std::vector<std::string>{"KXCWD=hd1:/usr/"});
  struct stat st {};
  ASSERT_EQ(stat((dir + "/s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(session_update, rereads_the_session_before_each_write) {
  const std::string dir = fx_temp_dir();
  session_process p(dir + "/s");
  write_session(dir + "/s", session_with("A=1\0\0"s));
  ASSERT_FALSE(set_in_session("KXCWD", "fd0:/").ended);
  // Another program changes the session meanwhile; its variable is kept.
  session_data s;
  ASSERT_EQ(session_read(dir + "/s", s), session_ok);
  write_session(dir + "/s", session_with("A=1\0KXCWD=fd0:/\0B=2\0\0"s));
  // If this call worked from what the first one had loaded, B=2 would be lost. The new value also
  // takes the place of the old one, so KXCWD stays between A and B.
  ASSERT_FALSE(set_in_session("KXCWD", "hd1:/").ended);
  ASSERT_EQ(session_read(dir + "/s", s), session_ok);
  EXPECT_EQ(env_strings(s), (std::vector<std::string>{"A=1", "KXCWD=hd1:/", "B=2"}));
}

// Returns a session file spoiled in one of four ways, chosen by which from 0 to 3. Cases 1 and 2
// keep the file's length and change only the link between the shell and its environment.
std::vector<uint8_t> damaged_session(int which) {
  std::vector<uint8_t> b = session_bytes(session_with("KXCWD=fd0:/\0\0"s));
  switch (which) {
    case 0: b.resize(b.size() / 2); break;                    // torn
    case 1: b[env_mcb + 1] ^= 1; break;                        // environment owned by another
    // The PSP begins one paragraph, 16 bytes, after its MCB at the end of the header.
    case 2: put16(b, session_header_size + 16 + psp_environment, 0); break;  // no environment recorded
    default: b.assign(100, 'x');
  }
  return b;
}

TEST(session_update, a_damaged_session_is_left_exactly_as_it_was) {
  for (int which = 0; which < 4; ++which) {
    const std::string dir = fx_temp_dir();
    session_process p(dir + "/s");
    const std::vector<uint8_t> bytes = damaged_session(which);
    fx_write_file(dir + "/s", fx_bytes(bytes.begin(), bytes.end()));
    std::string out;
    const trapped_report r = set_in_session("KXCWD", "hd1:/", &out);
    EXPECT_TRUE(r.ended) << which;
    EXPECT_EQ(r.code, KX_NO_PARENT_ENV) << which;
    EXPECT_EQ(r.err, "set_master_env:: Unable to find parent shell environment\n") << which;
    EXPECT_EQ(out, "") << which;
    const fx_bytes after = fx_read_file(dir + "/s");
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end()), bytes) << which;
    // The lock file may stay, but no temporary file may.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"s", "s.lock"})) << which;
  }
}

// A session whose environment (16 KiB, as every session has had) holds too little for a
// longer KXCWD grows it, up to the 32 KiB of a DOS environment; it is read as before.
TEST(session_update, the_environment_grows_for_a_longer_value) {
  const std::string dir = fx_temp_dir();
  session_process p(dir + "/s");
  // With a 16 KiB block this string is 2 + 12284 = 12286 characters, which fits by itself but
  // leaves too little room for the KXCWD entry below.
  const std::string other = "A=" + std::string(session_env_paragraphs * 16 - 4100, 'a');
  write_session(dir + "/s", session_with(other + "\0\0"s));
  const size_t size_before = fx_read_file(dir + "/s").size();
  const std::string location = "hd1:/" + std::string(4089, 'p') + "/";
  const trapped_report r = set_in_session("KXCWD", location.c_str());
  ASSERT_FALSE(r.ended) << r.err;
  session_data s;
  ASSERT_EQ(session_read(dir + "/s", s), session_ok);
  EXPECT_EQ(env_strings(s), (std::vector<std::string>{other, "KXCWD=" + location}));
  // Counts both strings with their NULs, the six characters of KXCWD= and the closing NUL: 12286 +
  // 1 + 6 + 4095 + 1 + 1 = 16390, six bytes more than 16384.
  const size_t needed = other.size() + 1 + 6 + location.size() + 1 + 1;
  // The block grows only to the next whole paragraph: (16390 + 15) / 16 = 1025 against 1024
  // before, so the file gains 16 bytes.
  EXPECT_EQ(fx_read_file(dir + "/s").size(), size_before + ((needed + 15) / 16 - session_env_paragraphs) * 16);
  // A shorter value fits the grown block; the block stays as large.
  ASSERT_FALSE(set_in_session("KXCWD", "fd0:/").ended);
  ASSERT_EQ(session_read(dir + "/s", s), session_ok);
  EXPECT_EQ(env_strings(s), (std::vector<std::string>{other, "KXCWD=fd0:/"}));
  EXPECT_EQ(fx_read_file(dir + "/s").size(), size_before + ((needed + 15) / 16 - session_env_paragraphs) * 16);
}

TEST(session_update, a_refused_write_leaves_the_session_as_it_was) {
  const std::string dir = fx_temp_dir();
  session_process p(dir + "/s");
  write_session(dir + "/s", session_with("A=1\0\0"s));
  const fx_bytes before = fx_read_file(dir + "/s");
  // More than the 32 KiB that an environment can grow to.
  const std::string huge(32768 - 11, 'x');
  // One byte too many: A=1 takes 4 bytes with its NUL, KXCWD= takes 6, the value 32757, its NUL
  // and the closing NUL 2, together 32769 against a limit of 32768.
  const trapped_report r = set_in_session("KXCWD", huge.c_str());
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.err, "set_master_env:: Not enough environment space\n");
  EXPECT_EQ(fx_read_file(dir + "/s"), before);
}

TEST(session_update, an_unwritable_place_is_reported) {
  const std::string dir = fx_temp_dir();
  session_process p(dir + "/no/such/dir/s");
  const trapped_report r = set_in_session("KXCWD", "fd0:/");
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status, 1);
  // The path in the message is that of the lock file, so the update fails on the lock before it
  // gets to the session itself.
  EXPECT_EQ(r.err, "set_master_env:: Unable to save parent shell environment: " + dir +
                       "/no/such/dir/s.lock: No such file or directory\n");
}

// Programs that rewrite the session at once, each its own variable: none is lost.
TEST(session_update, concurrent_writers_lose_nothing) {
  const std::string dir = fx_temp_dir();
  const std::string path = dir + "/s";
  write_session(path, session_with("KEEP=1\0KXCWD=fd0:/\0\0"s));
  // Set in the parent so that the children inherit it; each child prepares its own DOS memory
  // after the fork.
  scoped_env e("KXSESSION", path.c_str());
  constexpr int writers = 24;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  // Empties the stdio buffers before forking, so that no child inherits pending output and prints
  // it a second time.
  std::fflush(nullptr);
  for (int i = 0; i < writers; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child holding its own copy of the write end would never see end of file on the pipe.
      close(gate[1]);
      char c;
      // Nothing is ever written to the pipe, so read blocks until the last write end is closed,
      // then returns 0. That needs the parent and all children to have closed theirs, so no writer
      // starts before the last one is forked.
      while (read(gate[0], &c, 1) > 0) {
      }
      dos_use_memory(nullptr);
      dos_current_memory().from_session = true;
      const std::string name = "V" + std::to_string(i);
      set_master_env(name.c_str(), std::to_string(i * 7).c_str());
      set_master_env("KXCWD", ("hd1:/" + std::to_string(i) + "/").c_str());
      // Leaves without running the exit handlers and static destructors copied from the test
      // program. An update that ends the child earlier with a failure status is noticed by the
      // parent's waitpid loop.
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate for all writers at once
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  session_data s;
  ASSERT_EQ(session_read(path, s), session_ok);
  const std::vector<std::string> env = env_strings(s);
  // 24 writers give 26 strings: one V variable each, plus KEEP and a single KXCWD, which every
  // writer replaces instead of adding another.
  EXPECT_EQ(env.size(), writers + 2u);
  EXPECT_EQ(env.front(), "KEEP=1");
  for (int i = 0; i < writers; ++i) {
    EXPECT_NE(std::find(env.begin(), env.end(), "V" + std::to_string(i) + "=" + std::to_string(i * 7)), env.end())
        << i;
  }
  const auto kxcwd = std::find_if(env.begin(), env.end(), [](const std::string& v) { return v.rfind("KXCWD=", 0) == 0; });
  ASSERT_NE(kxcwd, env.end());
  // Which writer came last is not determined, so only the 11 characters common to all their values
  // are compared.
  EXPECT_EQ(kxcwd->substr(0, 11), "KXCWD=hd1:/");
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"s", "s.lock"}));
}

// ---------------------------------------------------------------- start-up

TEST(session_start, adds_what_the_process_environment_does_not_set) {
  const std::string dir = fx_temp_dir();
  // The last two entries, one without a name and one without an equals sign, cannot become
  // variables and must not upset the start.
  write_session(dir + "/s", session_with("KXCWD=hd1:/usr/\0KXT_MINE=session\0KXT_EMPTY=\0=odd\0noequals\0\0"s));
  session_process p(dir + "/s");
  // Unset beforehand, because a value from the environment the tests run in would win over the
  // session's, as KXT_MINE shows.
  scoped_env cwd("KXCWD", nullptr);
  scoped_env mine("KXT_MINE", "process");
  scoped_env empty("KXT_EMPTY", nullptr);
  dos_start(0, nullptr);
  EXPECT_STREQ(std::getenv("KXCWD"), "hd1:/usr/");
  EXPECT_STREQ(std::getenv("KXT_MINE"), "process");
  // An empty value still counts as set: getenv has to return an empty string here, not null.
  EXPECT_STREQ(std::getenv("KXT_EMPTY"), "");
  EXPECT_EQ(std::getenv("noequals"), nullptr);
  // The program's own PSP names the session's shell as its parent.
  uint16_t env = 0;
  EXPECT_EQ(get_master_env(env), 1);
}

TEST(session_start, a_missing_or_damaged_session_adds_nothing) {
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/damaged", "KXSESS01");
  // The last one names the directory itself.
  for (const char* name : {"/missing", "/damaged", ""}) {
    // Built anew in each round, so nothing loaded for one name carries over to the next.
    session_process p(dir + name);
    scoped_env cwd("KXCWD", nullptr);
    dos_start(0, nullptr);
    EXPECT_EQ(std::getenv("KXCWD"), nullptr) << name;
  }
  // Start-up only reads: it creates neither the missing session nor a lock file, unlike an update.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"damaged"});
}

}  // namespace
