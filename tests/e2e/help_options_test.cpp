// --help, --version and "--" in the six tools, beside the -? they always had: the same help
// text on standard output, the version of the build, and "--" letting arguments that begin
// with "-" through as locations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cat_cp_support.h"

#ifndef KX_VERSION
#error KX_VERSION must name the version of the project
#endif

namespace {

using cat_cp_test::read_text;
using cat_cp_test::write_image;

const std::vector<std::string> all_tools = {"kxls", "kxcat", "kxcp", "kxcwd", "kxpwd", "kxsuper"};

// A floppy whose root holds names that look like options.
const std::string& dash_image() {
  static const std::string path = [] {
    fx_fs f = fx_new_fs(2, 1440, 64);
    fx_file(f, 1, "-a", "dash a\n");
    fx_file(f, 1, "--help", "not help\n");
    const uint16_t d = fx_mkdir(f, 1, "-d");
    fx_file(f, d, "inside", "x\n");
    const uint16_t etc = fx_mkdir(f, 1, "etc");
    fx_file(f, etc, "rc", "rc\n");
    return write_image(fx_build(f), "dash.img");
  }();
  return path;
}

// Every run has its own session file, so that kxcwd's writes reach no other run.
tool_env at_root(tool_env more = {}) {
  more["KXFD0"] = dash_image();
  if (!more.count("KXCWD")) more["KXCWD"] = "fd0:/";
  if (!more.count("KXSESSION")) more["KXSESSION"] = fx_temp_dir() + "/session";
  return more;
}

tool_result run(const std::string& tool, const std::vector<std::string>& args, const tool_env& env = at_root()) {
  return run_tool(tool, args, env);
}

TEST(help_options, help_and_version_in_every_tool) {
  for (const std::string& tool : all_tools) {
    SCOPED_TRACE(tool);
    // -? as it always was: kxsuper's help on standard error, the others' on standard output.
    const tool_result question = run(tool, {"-?"});
    EXPECT_EQ(question.status, 0);
    const bool on_stderr = tool == "kxsuper";
    const std::string help = on_stderr ? question.err : question.out;
    EXPECT_EQ(on_stderr ? question.out : question.err, "");
    ASSERT_NE(help, "");

    // --help: the same text, always on standard output, also after other options, then
    // what the suite has added: options, the forms with several files, the drive variables.
    std::vector<std::vector<std::string>> help_lines = {{"--help"}, {"--help", "fd0:/etc"}};
    if (tool == "kxls") help_lines.push_back({"-l", "-R", "--help"});
    if (tool == "kxcat" || tool == "kxcp") help_lines.push_back({"-a", "--help"});
    std::vector<std::string> added = {"\n  --  ", "\n  --help  ", "\n  --version  ", "KXFD0", "KXFD9", "KXHD0",
                                      "KXHD5", "KXCWD"};
    if (tool == "kxcp") {
      for (const char* w : {"\n  -R  ", "\n  -p  ", "\n  -v  ", "minixpath... hostpath"}) added.push_back(w);
    }
    if (tool == "kxcat") added.push_back("[devname:]minixpath ...");
    if (tool == "kxls") added.push_back("\n  --complete WORD");
    std::string more;
    for (const std::vector<std::string>& args : help_lines) {
      SCOPED_TRACE(testing::PrintToString(args));
      const tool_result r = run(tool, args);
      EXPECT_EQ(r.status, 0);
      ASSERT_GT(r.out.size(), help.size());
      EXPECT_EQ(r.out.substr(0, help.size()), help);
      if (more.empty()) more = r.out.substr(help.size());
      EXPECT_EQ(r.out.substr(help.size()), more);
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& word : added) EXPECT_NE(more.find(word), std::string::npos) << word;

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--help"}, {"-x", "--version"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      const tool_result r = run(tool, args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, tool + " (kx) " + KX_VERSION + "\n");
      EXPECT_EQ(r.err, "");
    }
    // A first -? still wins over what follows, except in kxsuper, where -? counts only alone.
    const tool_result first = run(tool, {"-?", "--version"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, tool == "kxsuper" ? "kxsuper (kx) " KX_VERSION "\n" : help);
    // -? itself is byte for byte the text it always was: the --help text stops there.
    if (tool != "kxsuper") {
      EXPECT_EQ(question.out.find("KXFD0"), std::string::npos);
    }
  }
}

struct dash_case {
  std::string tool;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

TEST(help_options, double_dash_ends_the_options) {
  const std::vector<dash_case> cases = {
      // after "--" nothing is an option, not even --help
      {"kxls", {"--", "-d"}, "inside\n\n", "", 0},
      {"kxls", {"-l", "--", "--help"}, "", "Minix file '/--help' is not a directory\n", 1},
      {"kxls", {"--"}, "--help\n-a\n-d\netc\n\n", "", 0},
      {"kxls", {"-1", "--", "etc", "-d"}, "\nfd0:/etc:\n\nrc\n\n\nfd0:/-d:\n\ninside\n\n", "", 0},
      {"kxls", {"--", "--"}, "", "Cannot locate Minix directory '/--'\n", 1},
      {"kxcat", {"--", "-a", "--help"}, "dash a\nnot help\n", "", 0},
      {"kxcat", {"-a", "--", "-a"}, "dash a\r\n", "", 0},
      {"kxcat", {"--", "--version"}, "", "Cannot locate Minix file '/--version'\n", 1},
      {"kxcat", {"--"}, "", "kxcat [-a] <[drive][:path]>\n", 1},
      {"kxcwd", {"--", "-d"}, "cd to fd0:/-d/\n", "", 0},
      {"kxcwd", {"--", "--help"}, "", "Minix file '/--help' is not a directory\n", 1},
      {"kxcwd", {"--"}, "", "kxcwd <[drive:][path]>\n", 1},
      {"kxsuper", {"--", "-a"}, "", "Invalid device name on command line\n", 1},
      {"kxsuper", {"--", "-?"}, "", "Invalid device name on command line\n", 1},
      {"kxpwd", {"--", "--help"}, "fd0:/\n", "", 0},
      {"kxpwd", {"--"}, "fd0:/\n", "", 0},
      // "--" not first is an argument like any other, as before
      {"kxcwd", {"fd0:/", "--"}, "", "kxcwd <[drive:][path]>\n", 1},
      {"kxcat", {"fd0:/etc/rc", "--"}, "rc\n", "Cannot locate Minix file '/--'\n", 1},
      {"kxcat", {"--", "/etc/rc", "--"}, "rc\n", "Cannot locate Minix file '/--'\n", 1},
  };
  for (const dash_case& c : cases) {
    SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
    const tool_result r = run(c.tool, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(help_options, double_dash_then_the_arguments_as_without_it) {
  // "--" before arguments that are no options changes nothing; in kxcp too.
  for (const std::string& tool : {std::string("kxsuper"), std::string("kxls")}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"fd0:"}, {}}) {
      SCOPED_TRACE(tool + " " + testing::PrintToString(args));
      std::vector<std::string> with = {"--"};
      with.insert(with.end(), args.begin(), args.end());
      const tool_result plain = run(tool, args);
      const tool_result dashed = run(tool, with);
      EXPECT_EQ(plain.status, 0);
      EXPECT_NE(plain.out, "");
      EXPECT_EQ(dashed.out, plain.out);
      EXPECT_EQ(dashed.err, plain.err);
      EXPECT_EQ(dashed.status, plain.status);
    }
  }
  const std::string dir = fx_temp_dir();
  const tool_result r = run("kxcp", {"--", "-a", dir + "/a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir + "/a.txt"), "dash a\n");
  const tool_result t = run("kxcp", {"-a", "--", "--help", dir + "/h.txt"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(read_text(dir + "/h.txt"), std::string("not help\r\n") + '\x1a');
  const tool_result u = run("kxcp", {"--", "-a"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "kxcp [-a] <[drive][:path]> <path>\n");
}

TEST(help_options, h_is_not_a_help_option) {
  // -h keeps what it did: kxls has no such letter, and the others take it as they always did.
  const std::vector<dash_case> cases = {
      {"kxls", {"-h"}, "", "Unknown option letter h\n", 1},
      {"kxcat", {"-h"}, "", "kxcat [-a] <[drive][:path]>\n", 1},
      {"kxcp", {"-h", "x", "y"}, "", "kxcp [-a] <[drive][:path]> <path>\n", 1},
      {"kxcwd", {"-h"}, "", "No such Minix device or directory '/-h'\n", 1},
      {"kxsuper", {"-h"}, "", "Invalid device name on command line\n", 1},
      {"kxpwd", {"-h"}, "fd0:/\n", "", 0},
  };
  for (const dash_case& c : cases) {
    SCOPED_TRACE(c.tool);
    const tool_result r = run(c.tool, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
