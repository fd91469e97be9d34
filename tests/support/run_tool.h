// Runs a built tool as a user would: a fresh process with the given arguments, environment
// and standard input; collects standard output, standard error and the exit status.
#pragma once
#include <map>
#include <string>
#include <vector>

struct tool_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

using tool_env = std::map<std::string, std::string>;

// `tool` is a tool's name (kxls ...), or the absolute path of another program. The environment holds PATH, TZ=UTC, a KXSESSION in a
// directory of the test's own, HOME and XDG_CACHE_HOME there too (the cache of unpacked
// images is the test's own), and `env` (an empty value sets the variable empty; use
// tool_unset to leave a variable out). `timeout_seconds` kills a run that hangs.
tool_result run_tool(const std::string& tool, const std::vector<std::string>& args, const tool_env& env = {},
                     const std::string& input = "", int timeout_seconds = 30, const std::string& cwd = "");
extern const char* const tool_unset;
// The same with standard output on a pseudo-terminal (raw: line ends are not translated).
tool_result run_tool_on_terminal(const std::string& tool, const std::vector<std::string>& args,
                                 const tool_env& env = {}, int timeout_seconds = 30, const std::string& cwd = "");

// The same with standard error on a pseudo-terminal (raw) and standard output a pipe.
tool_result run_tool_with_terminal_stderr(const std::string& tool, const std::vector<std::string>& args,
                                          const tool_env& env = {}, int timeout_seconds = 30);
// The same run as another user (the caller must be root).
tool_result run_tool_as(unsigned uid, unsigned gid, const std::string& tool, const std::vector<std::string>& args,
                        const tool_env& env = {}, int timeout_seconds = 30);

std::string tool_path(const std::string& tool);
// Data files shipped with the tests (tests/data) and their unpacked copies in the build tree.
std::string test_data_path(const std::string& name);
