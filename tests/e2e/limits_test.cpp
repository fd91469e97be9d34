// The bound of a path in every tool: 4,095 bytes (the host's PATH_MAX less its terminator)
// are taken, 4,096 refused, at any depth. The fixture is a V3 floppy: 67 levels of
// 60-character names make a directory D of 4,087 characters; in it
//   c1/ (path of 4,090: with "fd0:" and the final "/" the longest location), c12/ (4,091),
//   d234567/ (4,095) with inner and s/ (4,097), e2345678/ (4,096) with hidden,
//   f234567 (4,095), g2345678 (4,096).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using session_test::file_with;
using session_test::own_session;
using session_test::read_text;
using session_test::vars_of;

constexpr int levels = 67;

std::string level_name(int i) { return "level" + std::to_string(10 + i) + std::string(53, 'x'); }

const std::string& deep_dir() {
  static const std::string d = [] {
    std::string p;
    for (int i = 1; i <= levels; ++i) p += "/" + level_name(i);
    return p;
  }();
  return d;
}

const std::string& image() {
  static const std::string path = [] {
    fx_fs fs = fx_new_fs(3, 1440, 128);
    uint16_t dir = 1;
    for (int i = 1; i <= levels; ++i) dir = fx_mkdir(fs, dir, level_name(i));
    fx_mkdir(fs, dir, "c1");
    fx_mkdir(fs, dir, "c12");
    const uint16_t d = fx_mkdir(fs, dir, "d234567");
    fx_file(fs, d, "inner", "inner\n");
    fx_mkdir(fs, d, "s");
    const uint16_t e = fx_mkdir(fs, dir, "e2345678");
    fx_file(fs, e, "hidden", "hidden\n");
    fx_file(fs, dir, "f234567", "fits\n");
    fx_file(fs, dir, "g2345678", "over\n");
    const std::string p = fx_temp_dir() + "/deep.img";
    fx_write_file(p, fx_build(fs));
    return p;
  }();
  return path;
}

tool_env on_fd0(tool_env more = {}) {
  more["KXFD0"] = image();
  if (!more.count("KXCWD")) more["KXCWD"] = tool_unset;
  return more;
}

std::string at(const std::string& name) { return deep_dir() + "/" + name; }

TEST(path_limits, the_fixture_has_the_lengths_it_claims) {
  EXPECT_EQ(deep_dir().size(), 4087u);
  EXPECT_EQ(at("c1").size(), 4090u);
  EXPECT_EQ(("fd0:" + at("c1") + "/").size(), 4095u);
  EXPECT_EQ(at("f234567").size(), 4095u);
  EXPECT_EQ(at("g2345678").size(), 4096u);
}

TEST(path_limits, kxcat_and_kxcp) {
  for (const std::string tool : {"kxcat", "kxcp"}) {
    SCOPED_TRACE(tool);
    const std::string out = fx_temp_dir() + "/out";
    const auto run = [&](const std::string& arg, const tool_env& env) {
      std::vector<std::string> args = {arg};
      if (tool == "kxcp") args.push_back(out);
      tool_result r = run_tool(tool, args, env);
      if (tool == "kxcp" && r.status == 0) r.out = read_text(out);
      return r;
    };
    tool_result r = run("fd0:" + at("f234567"), on_fd0());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "fits\n");
    EXPECT_EQ(r.status, 0);
    r = run("fd0:" + at("g2345678"), on_fd0());
    EXPECT_EQ(r.err, tool + ": Minix path is longer than 4095 characters\n");
    EXPECT_EQ(r.status, 1);
    // The same, relative to a current directory of 4,088 characters.
    const tool_env current = on_fd0({{"KXCWD", "fd0:" + deep_dir() + "/"}});
    EXPECT_EQ(run("f234567", current).out, "fits\n");
    r = run("g2345678", current);
    EXPECT_EQ(r.err, tool + ": Minix path is longer than 4095 characters\n");
    EXPECT_EQ(r.status, 1);
    if (tool == "kxcp") {
      EXPECT_EQ(read_text(out), "fits\n");  // the copy that fitted, not replaced by the refused one
    }
  }
}

TEST(path_limits, kxls) {
  tool_result r = run_tool("kxls", {"fd0:" + at("d234567")}, on_fd0());
  EXPECT_EQ(r.out, "inner\ns\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_tool("kxls", {"-d", "fd0:" + at("c1") + "/"}, on_fd0());
  EXPECT_EQ(r.out, "c1\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_tool("kxls", {"fd0:" + at("e2345678"), "fd0:" + at("c1")}, on_fd0());
  EXPECT_EQ(r.err, "Path too long: " + at("e2345678") + "\n");
  EXPECT_EQ(r.out, "\nfd0:" + at("c1") + ":\n\n\n");
  EXPECT_EQ(r.status, 1);
}

// -R goes down every level whose path fits; a subtree past the bound is refused and the
// walk goes on.
TEST(path_limits, kxls_recursive) {
  const tool_result r = run_tool("kxls", {"-R", "fd0:/"}, on_fd0());
  std::string want;
  std::string path;
  for (int i = 1; i <= levels; ++i) {
    path += "/" + level_name(i);
    want += "\n" + path + ":\n";
  }
  want += "\n" + at("c1") + ":\n\n";
  want += "\n" + at("c12") + ":\n\n";
  want += "\n" + at("d234567") + ":\ninner\n\n";
  want += "f234567\ng2345678\n\n";
  want += std::string(levels, '\n');
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "Path too long: " + at("d234567") + "/s\nPath too long: " + at("e2345678") + "\n");
  EXPECT_EQ(r.status, 1);
}

// As many components as fit: 2,046 levels of one-character names, the deepest file's path
// 4,094 bytes, listed to the bottom under -R and read.
TEST(path_limits, every_level_of_one_character_names) {
  constexpr int depth = 2046;
  fx_fs fs = fx_new_fs(2, depth + 256, depth + 16);
  uint16_t dir = 1;
  std::string path;
  for (int i = 0; i < depth; ++i) {
    dir = fx_mkdir(fs, dir, "a");
    path += "/a";
  }
  fx_file(fs, dir, "f", "bottom\n");
  const std::string image = fx_temp_dir() + "/deep.img";
  fx_write_file(image, fx_build(fs));
  const tool_env env = {{"KXFD0", image}, {"KXCWD", tool_unset}};
  EXPECT_EQ(run_tool("kxcat", {"fd0:" + path + "/f"}, env).out, "bottom\n");
  const tool_result r = run_tool("kxls", {"-R", "fd0:/"}, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n" + path + ":\nf\n\n"), std::string::npos);
}

// The longest location is stored, in a session whose environment grows to hold it, and
// shown; a longer one is refused, the session left as it was.
TEST(path_limits, kxcwd_kxpwd_and_kxsuper) {
  const own_session s;
  s.write(file_with({"KXCWD=fd0:/"}));  // an environment of 1 KiB
  const tool_env env = s.env({{"KXFD0", image()}});
  const std::string location = "fd0:" + at("c1") + "/";
  tool_result r = run_tool("kxcwd", {"fd0:" + at("c1")}, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "cd to " + location + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(vars_of(s.bytes()), std::vector<std::string>{"KXCWD=" + location});
  EXPECT_EQ(run_tool("kxpwd", {}, env).out, location + "\n");
  EXPECT_EQ(run_tool("kxls", {}, env).out, "\n");
  const std::string before = s.bytes();
  const struct {
    std::string arg, err;
  } refused[] = {
      {"fd0:" + at("c12"), "kxcwd: location longer than 4095 characters\n"},
      {"fd0:" + at("d234567"), "kxcwd: location longer than 4095 characters\n"},
      {"fd0:" + at("e2345678"), "kxcwd: Minix path longer than 4095 characters\n"},
      {"../c12/x", "kxcwd: Minix path longer than 4095 characters\n"},  // joined to the current path
  };
  for (const auto& c : refused) {
    r = run_tool("kxcwd", {c.arg}, env);
    EXPECT_EQ(r.err, c.err) << c.arg.substr(c.arg.size() < 20 ? 0 : c.arg.size() - 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(s.bytes(), before);
  }
  // kxsuper takes the device of such locations, from KXCWD or the command line.
  const std::string report = run_tool("kxsuper", {"fd0:"}, env).out;
  ASSERT_NE(report.find("Minix V3 Filesystem fd0 "), std::string::npos) << report;
  EXPECT_EQ(run_tool("kxsuper", {}, env).out, report);
  EXPECT_EQ(run_tool("kxsuper", {"fd0:" + at("g2345678")}, env).out, report);
}

}  // namespace
