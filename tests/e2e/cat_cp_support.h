// Helpers of the kxcat and kxcp end-to-end tests: images written to files, the translated
// form of a file, and runs whose standard output goes to a file (such as /dev/full).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

extern char** environ;

namespace cat_cp_test {

inline std::string write_image(const fx_bytes& image, const std::string& name = "image.img") {
  const std::string path = fx_temp_dir() + "/" + name;
  fx_write_file(path, image);
  return path;
}

// `n` bytes that differ from block to block, a line end among every few of them.
inline std::string byte_pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 5;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const unsigned v = (x >> 16) & 0xff;
    s[i] = static_cast<char>(v % 11 == 0 ? '\n' : v);
  }
  return s;
}

inline std::string translated(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline std::string read_text(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return std::string(b.begin(), b.end());
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

inline long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Starts a tool with standard input from /dev/null, standard output sent to `out_path`
// (opened for writing, not created) and standard error to `err_path` (created), or with an
// empty `err_path` to the same file as standard output, as 2>&1 does. The environment is only
// what `env` gives, with PATH and a session; every signal a tool may catch has its default
// action (a shell's background job would have SIGINT ignored), and none is blocked.
inline pid_t start_tool(const std::string& tool, const std::vector<std::string>& args, const tool_env& env,
                        const std::string& out_path, const std::string& err_path) {
  const std::string dir = fx_temp_dir();
  tool_env full = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"KXSESSION", dir + "/session"}, {"HOME", dir}};
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : full) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = tool_path(tool);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY, 0);
  if (err_path.empty()) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("start_tool: posix_spawn failed");
  return pid;
}

// The exit status of a started tool as a shell gives it: 128 + the number of a signal.
inline int wait_tool(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a tool with standard output sent to `out_path` and standard error collected (or, with
// `merge`, sent to the same file), as start_tool starts it.
inline tool_result run_to_file(const std::string& tool, const std::vector<std::string>& args, const tool_env& env,
                               const std::string& out_path, bool merge = false) {
  const std::string err_path = merge ? "" : fx_temp_dir() + "/stderr";
  tool_result r;
  r.status = wait_tool(start_tool(tool, args, env, out_path, err_path));
  if (!merge) r.err = read_text(err_path);
  return r;
}

}  // namespace cat_cp_test
