/*
 * Runs kxpwd and compares its status and output with what should follow from where KXCWD comes
 * from: the tool's own environment, a session file, both or neither. A value that is found is
 * printed as it stands with status 0; when none is found, the notice goes to standard output with
 * status 1. Each test creates its own session object, so a file written by one test does not
 * decide the result of another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/support/run_tool.h"

namespace {

using session_test::own_session;

const std::string help =
    "kx: tools for reading Minix file systems\n"
    "Version 1.01 (January, 1998)\n"
    "kxpwd\n"
    "Displays current default Minix device and directory\n";
const std::string not_set = "kxpwd: KXCWD is not set in environment. Default fd0:/ applies.\n";

TEST(kxpwd, help_whatever_follows) {
  const own_session s;
  // KXCWD is set for these runs, so a tool that missed the option would print fd0:/usr/ instead.
  // The first argument only has to begin with -?, and later ones are ignored.
  const std::vector<std::vector<std::string>> lines = {{"-?"}, {"-?x"}, {"-?", "more", "args"}, {"-??"}};
  for (const auto& args : lines) {
    const tool_result r = run_tool("kxpwd", args, s.env({{"KXCWD", "fd0:/usr/"}}));
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, help) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(kxpwd, shows_the_value_unchecked) {
  const own_session s;
  struct shown {
    std::string value;
    std::vector<std::string> args;
  };
  // The last two cases come close to the help option, with -x before a ? and with ?- reversed, and
  // must still print the value.
  const shown cases[] = {
      {"fd0:/usr/", {}},        {"", {}},        {"no colon at all", {}}, {"xx9:/nowhere", {}},
      {"hd2a:/usr/src/", {"-"}}, {"fd0:/", {"-x", "?"}}, {"fd0:/", {"?-"}},
  };
  for (const shown& c : cases) {
    const tool_result r = run_tool("kxpwd", c.args, s.env({{"KXCWD", c.value}}));
    EXPECT_EQ(r.status, 0) << c.value;
    // A value that is set but empty gives a bare newline and status 0, unlike an unset one.
    EXPECT_EQ(r.out, c.value + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(kxpwd, unset_gives_the_notice_on_standard_output) {
  const own_session s;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}}) {
    const tool_result r = run_tool("kxpwd", args, s.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, not_set);
    EXPECT_EQ(r.err, "");
  }
}

// The session's shell hands its environment to every tool; the tool's own environment wins.
TEST(kxpwd, sees_the_session_environment) {
  const own_session s;
  s.write(session_test::file_with({"PATH=C:\\DOS", "KXCWD=hd1:/usr/"}));
  tool_result r = run_tool("kxpwd", {}, s.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hd1:/usr/\n");
  r = run_tool("kxpwd", {}, s.env({{"KXCWD", "fd0:/"}}));
  EXPECT_EQ(r.out, "fd0:/\n");
  // An empty value in the tool's own environment still hides the session's hd1:/usr/.
  r = run_tool("kxpwd", {}, s.env({{"KXCWD", ""}}));
  EXPECT_EQ(r.out, "\n");

  // Names must match in case and in full length, so neither entry counts as KXCWD.
  s.write(session_test::file_with({"kxcwd=hd1:/", "KXCWDX=hd1:/"}));
  r = run_tool("kxpwd", {}, s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, not_set);
}

TEST(kxpwd, the_default_session_is_in_the_home_directory) {
  const own_session home;
  fx_write_text(home.dir + "/.kxsession", session_test::file_with({"KXCWD=fd0:/etc/"}));
  const tool_result r = run_tool("kxpwd", {}, {{"KXSESSION", tool_unset}, {"HOME", home.dir}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fd0:/etc/\n");
}

TEST(kxpwd, a_damaged_session_adds_nothing_and_stays_as_it_was) {
  const own_session s;
  const std::string good = session_test::file_with({"KXCWD=hd1:/usr/"});
  // In order: the last byte missing, only the first 40 bytes kept, an empty file, the first byte
  // changed, one byte too many.
  const std::vector<std::string> damaged = {good.substr(0, good.size() - 1), good.substr(0, 40), "",
                                            std::string(good).replace(0, 1, "k"), good + "x"};
  for (const std::string& bytes : damaged) {
    s.write(bytes);
    const tool_result r = run_tool("kxpwd", {}, s.env());
    EXPECT_EQ(r.status, 1) << bytes.size();
    EXPECT_EQ(r.out, not_set) << bytes.size();
    // The tool must neither repair nor remove a session file it cannot use.
    EXPECT_EQ(s.bytes(), bytes);
  }
}

}  // namespace
