#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/env/env.h"
#include "platform/dos/dos_memory.h"
#include "tests/support/failure_seen.h"

namespace {

using namespace std::string_literals;

// Conventional memory as a DOS program finds it: the command shell's PSP block, its
// environment block right after it, another program's block with its own environment,
// and the running program's PSP on top.
constexpr uint16_t shell = 0x0800;
constexpr uint16_t shell_env = shell + psp_paragraphs + 1;
constexpr uint16_t env_paragraphs = 4;
constexpr uint16_t other = shell_env + env_paragraphs + 1;
constexpr uint16_t other_env = other + psp_paragraphs + 1;
constexpr uint16_t low_end = other_env + env_paragraphs;
constexpr uint16_t own = low_end + 1;
constexpr size_t capacity = env_paragraphs * 16;

struct layout {
  std::string env = "PATH=C:\\DOS\0COMSPEC=C:\\COMMAND.COM\0\0"s;
  uint16_t env_word = shell_env;        // word at 2Ch of the shell's PSP
  uint16_t env_owner = shell;           // owner in the MCB of the shell's environment
  uint16_t parent = shell;              // parent recorded in the program's PSP
  uint16_t other_owner = other;         // owner of the other program's PSP block (0: free)
  uint16_t other_paragraphs = psp_paragraphs;  // its size as its MCB gives it
  uint16_t own_psp = own;               // where the running program lies
  dos_version version{6, 22};
  bool with_4dos = false;
  uint16_t answer_4dos = 0;
};

// The bytes of a block past what a test writes into it, so that stray writes show.
constexpr uint8_t filler = 0xEE;

dos_memory build(const layout& l) {
  dos_memory m;
  m.low.segment = shell - 1;
  m.low.bytes.assign((low_end - m.low.segment) * 16u, 0);
  dos_set_mcb(m.low, shell - 1, 'M', shell, psp_paragraphs);
  dos_set_word(m.low, shell, psp_parent, shell);
  dos_set_word(m.low, shell, psp_environment, l.env_word);
  dos_set_mcb(m.low, shell_env - 1, 'M', l.env_owner, env_paragraphs);
  for (uint16_t i = 0; i < capacity; ++i) {
    dos_set_byte(m.low, shell_env, i, i < l.env.size() ? static_cast<uint8_t>(l.env[i]) : filler);
  }
  dos_set_mcb(m.low, other - 1, 'M', l.other_owner, l.other_paragraphs);
  dos_set_word(m.low, other, psp_environment, other_env);
  dos_set_mcb(m.low, other_env - 1, 'Z', other, env_paragraphs);
  dos_set_byte(m.low, other_env, 0, 0);
  dos_make_own_psp(m, l.own_psp, l.parent);
  m.version = l.version;
  m.shell_4dos = l.with_4dos;
  m.shell_4dos_psp = l.answer_4dos;
  return m;
}

std::string block_of(const dos_memory& m, uint16_t segment, size_t size = capacity) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s += static_cast<char>(dos_byte(m, segment, static_cast<uint16_t>(i)));
  return s;
}

// Installs a memory for the DOS services while a test runs.
struct installed {
  dos_memory memory;
  explicit installed(const layout& l) : memory(build(l)) { dos_use_memory(&memory); }
  ~installed() { dos_use_memory(nullptr); }
};

struct found {
  int result;
  uint16_t segment;
};

found locate(const layout& l) {
  installed mem(l);
  uint16_t segment = 0xBEEF;
  const int r = get_master_env(segment);
  return {r, segment};
}

// ---------------------------------------------------------------- get_master_env

struct route_case {
  const char* what;
  layout memory;
  uint16_t segment;  // 0: not found
};

const route_case routes[] = {
    {"plain shell, environment recorded", {}, shell_env},
    {"4DOS installed and the parent", {.with_4dos = true, .answer_4dos = shell}, shell_env},
    // 4DOS skips the old-DOS rule: its word 0 is not replaced.
    {"4DOS the parent, word 0 under DOS 3.10",
     {.env_word = 0, .version = {3, 10}, .with_4dos = true, .answer_4dos = shell}, 0},
    // Another program answers the check: the program's own PSP names the parent.
    {"4DOS installed but not the parent", {.with_4dos = true, .answer_4dos = other}, shell_env},
    {"4DOS not the parent, word 0 under DOS 3.10",
     {.env_word = 0, .version = {3, 10}, .with_4dos = true, .answer_4dos = other}, shell_env},
    {"word 0 under DOS 2.11", {.env_word = 0, .version = {2, 11}}, shell_env},
    {"word 0 under DOS 3.00", {.env_word = 0, .version = {3, 0}}, shell_env},
    {"word 0 under DOS 3.20", {.env_word = 0, .version = {3, 20}}, shell_env},
    {"word 0 under DOS 3.21", {.env_word = 0, .version = {3, 21}}, 0},
    {"word 0 under DOS 3.30", {.env_word = 0, .version = {3, 30}}, 0},
    {"word 0 under DOS 4.00", {.env_word = 0, .version = {4, 0}}, 0},
    {"word 0 under DOS 6.22", {.env_word = 0}, 0},
    {"word 0 under DOS 3.20, following block owned by another",
     {.env_word = 0, .env_owner = other, .version = {3, 20}}, 0},
    {"recorded block owned by another program", {.env_owner = other}, 0},
    {"recorded block is another program's environment", {.env_word = other_env}, 0},
    {"empty environment", {.env = "\0"s}, shell_env},
    {"parent is another program", {.parent = other}, other_env},
    {"parent word 0", {.parent = 0}, 0},
};

TEST(get_master_env, follows_each_route_of_dos_memory) {
  for (const route_case& c : routes) {
    const found f = locate(c.memory);
    EXPECT_EQ(f.result, c.segment ? 1 : 0) << c.what;
    EXPECT_EQ(f.segment, c.segment) << c.what;
  }
}

TEST(get_master_env, prints_nothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  locate(layout{.env_owner = other});
  locate(layout{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------- set_master_env

struct run_result {
  trapped_report report;
  std::string out;
  std::string before, after;  // the shell's environment block
  std::string neighbours_before, neighbours_after;  // the other program's blocks
};

run_result rewrite(const layout& l, const char* name, const char* value) {
  installed mem(l);
  run_result r;
  r.before = block_of(mem.memory, shell_env);
  r.neighbours_before = block_of(mem.memory, other - 1, (low_end - other + 1) * 16u);
  testing::internal::CaptureStdout();
  std::vector<std::string> listing;
  r.report = seen(name ? set_master_env(name, value) : list_master_env(listing));
  r.out = testing::internal::GetCapturedStdout();
  for (const std::string& line : listing) r.out += line + "\n";
  r.after = block_of(mem.memory, shell_env);
  r.neighbours_after = block_of(mem.memory, other - 1, (low_end - other + 1) * 16u);
  return r;
}

struct rewrite_case {
  const char* what;
  std::string env;
  const char* name;
  const char* value;
  std::string written;  // the block's first bytes afterwards; the rest stays as it was
};

// "A=1", "B=" and this value with their NULs and the closing one take the whole block.
const std::string filling(capacity - 8, 'v');

const rewrite_case rewrites[] = {
    {"added after the last string", "PATH=C:\\DOS\0COMSPEC=C:\\COMMAND.COM\0\0"s, "KXCWD", "fd0:/",
     "PATH=C:\\DOS\0COMSPEC=C:\\COMMAND.COM\0KXCWD=fd0:/\0\0"s},
    {"replaced by a shorter value", "A=1\0KXCWD=hd2a:/usr/local/\0B=2\0\0"s, "KXCWD", "fd0:/",
     "A=1\0KXCWD=fd0:/\0B=2\0\0"s},
    {"replaced by a longer value", "A=1\0KXCWD=fd0:/\0B=2\0\0"s, "KXCWD", "hd2a:/usr/local/",
     "A=1\0KXCWD=hd2a:/usr/local/\0B=2\0\0"s},
    {"replaced by an empty value", "KXCWD=fd0:/\0B=2\0\0"s, "KXCWD", "", "KXCWD=\0B=2\0\0"s},
    {"removed", "A=1\0KXCWD=fd0:/\0B=2\0\0"s, "KXCWD", nullptr, "A=1\0B=2\0\0"s},
    {"removed, the only one", "KXCWD=fd0:/\0\0"s, "KXCWD", nullptr, "\0"s},
    {"removing an absent one", "A=1\0B=2\0\0"s, "KXCWD", nullptr, "A=1\0B=2\0\0"s},
    {"a longer name that begins with it", "KXCWDX=1\0\0"s, "KXCWD", "fd0:/", "KXCWDX=1\0KXCWD=fd0:/\0\0"s},
    {"a name that differs in case", "kxcwd=1\0\0"s, "KXCWD", "fd0:/", "kxcwd=1\0KXCWD=fd0:/\0\0"s},
    {"the name without '='", "KXCWD\0\0"s, "KXCWD", "fd0:/", "KXCWD\0KXCWD=fd0:/\0\0"s},
    {"a shorter name", "KXCW=1\0\0"s, "KXCWD", "fd0:/", "KXCW=1\0KXCWD=fd0:/\0\0"s},
    {"the first of two is replaced", "KXCWD=a\0KXCWD=b\0\0"s, "KXCWD", "c", "KXCWD=c\0KXCWD=b\0\0"s},
    {"the first of two is removed", "KXCWD=a\0KXCWD=b\0\0"s, "KXCWD", nullptr, "KXCWD=b\0\0"s},
    {"an empty environment", "\0"s, "KXCWD", "fd0:/", "KXCWD=fd0:/\0\0"s},
    {"an empty environment, removing", "\0"s, "KXCWD", nullptr, "\0"s},
    {"the last string fills the block exactly", "A="s + std::string(capacity - 4, 'x') + "\0\0"s, "A", "y",
     "A=y\0\0"s},
    {"grown to fill the block exactly", "A=1\0\0"s, "B", filling.c_str(), "A=1\0B="s + filling + "\0\0"s},
    // Without its closing NUL inside the block the last string is cut off by the block's end.
    {"a string that the block's end cuts off", "A=1\0"s + std::string(capacity - 4, 'z'), "KXCWD", "v",
     "A=1\0KXCWD=v\0\0"s},
};

TEST(set_master_env, rewrites_the_block_packed_in_place) {
  for (const rewrite_case& c : rewrites) {
    const run_result r = rewrite(layout{.env = c.env}, c.name, c.value);
    EXPECT_FALSE(r.report.ended) << c.what << ": " << r.report.err;
    EXPECT_EQ(r.out, "") << c.what;
    ASSERT_LE(c.written.size(), capacity) << c.what;
    EXPECT_EQ(r.after.substr(0, c.written.size()), c.written) << c.what;
    EXPECT_EQ(r.after.substr(c.written.size()), r.before.substr(c.written.size()))
        << c.what << ": bytes past the new end changed";
    EXPECT_EQ(r.neighbours_after, r.neighbours_before) << c.what;
  }
}

TEST(list_master_env, gives_the_strings_of_the_block) {
  const run_result r = rewrite(layout{.env = "A=1\0PATH=C:\\DOS\0KXCWD=fd0:/\0\0"s}, nullptr, "ignored");
  EXPECT_FALSE(r.report.ended);
  EXPECT_EQ(r.out, "A=1\nPATH=C:\\DOS\nKXCWD=fd0:/\n");
  EXPECT_EQ(r.after, r.before);
}

TEST(set_master_env, refuses_an_environment_that_outgrows_its_block) {
  // Each one byte more than the block holds: added, and replacing a string.
  const std::string added(capacity - 7, 'v');
  const std::string replacing(capacity - 3, 'v');
  for (const auto& [name, value] : {std::pair{"B", &added}, std::pair{"A", &replacing}}) {
    const run_result r = rewrite(layout{.env = "A=1\0\0"s}, name, value->c_str());
    EXPECT_TRUE(r.report.ended) << name;
    EXPECT_EQ(r.report.status, 1) << name;
    EXPECT_EQ(r.report.err, "set_master_env:: Not enough environment space\n") << name;
    EXPECT_EQ(r.after, r.before) << name;
    EXPECT_EQ(r.neighbours_after, r.neighbours_before) << name;
  }
}

// A block followed by free memory grows into it, as DOS resizes a block: into a free block
// after it, and from the last block into the memory above, up to the running program, and to
// 32 KiB at most.
TEST(set_master_env, grows_the_block_into_free_memory) {
  struct grow_case {
    const char* what;
    layout memory;
    uint16_t env;          // the parent's environment
    size_t value;          // length of the value of B
    uint16_t paragraphs;   // the block's size afterwards; 0: refused
  };
  const uint16_t merged = env_paragraphs + 1 + psp_paragraphs;
  // The shell's environment holds "A=1", the other program's none: "B=", the value, the NULs.
  const std::string a = "A=1\0\0"s;
  const grow_case cases[] = {
      {"into the free block after it", {.env = a, .other_owner = 0}, shell_env, capacity, env_paragraphs + 1},
      {"into all of the free block", {.env = a, .other_owner = 0}, shell_env, merged * 16u - 8, merged},
      {"past the free block", {.env = a, .other_owner = 0}, shell_env, merged * 16u - 7, 0},
      {"the block after it in use", {.env = a}, shell_env, capacity, 0},
      {"a free block past the memory's end", {.env = a, .other_owner = 0, .other_paragraphs = 0xFFF0}, shell_env,
       capacity, 0},
      {"the last block, the program right above it", {.parent = other}, other_env, capacity, 0},
      {"the last block, up to the program", {.parent = other, .own_psp = other_env + 41}, other_env, 40 * 16 - 4, 40},
      {"the last block, into the program", {.parent = other, .own_psp = other_env + 41}, other_env, 40 * 16 - 3, 0},
      {"the last block, to 32 KiB", {.parent = other, .own_psp = conventional_top + 1}, other_env, 32768 - 4, 2048},
      {"the last block, past 32 KiB", {.parent = other, .own_psp = conventional_top + 1}, other_env, 32768 - 3, 0},
  };
  for (const grow_case& c : cases) {
    installed mem(c.memory);
    const std::string value(c.value, 'v');
    const uint16_t before = dos_word(mem.memory, c.env - 1, mcb_size);
    testing::internal::CaptureStdout();
    const trapped_report r = seen(set_master_env("B", value.c_str()));
    testing::internal::GetCapturedStdout();
    if (c.paragraphs == 0) {
      EXPECT_TRUE(r.ended) << c.what;
      EXPECT_EQ(r.err, "set_master_env:: Not enough environment space\n") << c.what;
      EXPECT_EQ(dos_word(mem.memory, c.env - 1, mcb_size), before) << c.what;
      continue;
    }
    EXPECT_FALSE(r.ended) << c.what << ": " << r.err;
    const bool last = c.env == other_env;
    EXPECT_EQ(dos_word(mem.memory, c.env - 1, mcb_size), c.paragraphs) << c.what;
    EXPECT_EQ(dos_byte(mem.memory, c.env - 1, 0), last ? 'Z' : 'M') << c.what;
    EXPECT_EQ(dos_word(mem.memory, c.env - 1, mcb_owner), last ? other : shell) << c.what;
    const std::string want = (last ? ""s : "A=1\0"s) + "B=" + value + "\0\0"s;
    EXPECT_EQ(block_of(mem.memory, c.env, want.size()), want) << c.what;
    // The other program's environment, after the free block, is left alone.
    if (!last) {
      EXPECT_EQ(block_of(mem.memory, other_env, 1), "\0"s) << c.what;
    }
  }
}

// What a free block holds past the size asked for stays a free block.
TEST(dos_grow_block, the_rest_of_a_free_block_stays_free) {
  installed mem(layout{.other_owner = 0});
  ASSERT_TRUE(dos_grow_block(shell_env, env_paragraphs + 5));
  EXPECT_EQ(dos_word(mem.memory, shell_env - 1, mcb_size), env_paragraphs + 5);
  EXPECT_EQ(dos_byte(mem.memory, shell_env - 1, 0), 'M');
  const uint16_t rest = shell_env + env_paragraphs + 5;
  EXPECT_EQ(dos_byte(mem.memory, rest, 0), 'M');
  EXPECT_EQ(dos_word(mem.memory, rest, mcb_owner), 0);
  EXPECT_EQ(dos_word(mem.memory, rest, mcb_size), psp_paragraphs - 5);
  // The other program's environment follows, as before.
  EXPECT_EQ(rest + 1 + psp_paragraphs - 5, other_env - 1);
  EXPECT_EQ(dos_word(mem.memory, other_env - 1, mcb_owner), other);
  // A block large enough already is left as it is.
  EXPECT_TRUE(dos_grow_block(shell_env, 2));
  EXPECT_EQ(dos_word(mem.memory, shell_env - 1, mcb_size), env_paragraphs + 5);
}

// The last block reaches the end of conventional memory and no further.
TEST(dos_grow_block, the_last_block_grows_up_to_conventional_memorys_end) {
  layout l{.parent = other, .own_psp = conventional_top + 1};
  installed mem(l);
  const uint16_t most = conventional_top - other_env;
  EXPECT_FALSE(dos_grow_block(other_env, most + 1));
  EXPECT_EQ(dos_word(mem.memory, other_env - 1, mcb_size), env_paragraphs);
  EXPECT_TRUE(dos_grow_block(other_env, most));
  EXPECT_EQ(dos_word(mem.memory, other_env - 1, mcb_size), most);
  EXPECT_EQ(mem.memory.low.segment + mem.memory.low.bytes.size() / 16, conventional_top);
  // A block that is not the last grows into nothing but free blocks.
  EXPECT_FALSE(dos_grow_block(shell_env, env_paragraphs + 1));
}

TEST(set_master_env, without_the_parent_environment_fails_with_its_code) {
  for (const layout& l : {layout{.env_owner = other}, layout{.env_word = 0}}) {
    const run_result r = rewrite(l, "KXCWD", "fd0:/");
    EXPECT_TRUE(r.report.ended);
    EXPECT_EQ(r.report.code, KX_NO_PARENT_ENV);
    EXPECT_EQ(r.report.prefix, "set_master_env:");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.after, r.before);
  }
}

}  // namespace
