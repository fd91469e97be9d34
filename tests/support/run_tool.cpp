/*
 * Forks and execs one program per call and gathers its two output streams in a poll loop until
 * both end or the time limit passes. The public entry points differ in what they hand to
 * run_child: which stream, if any, is a terminal, and which user the program becomes. The child
 * arranges its streams, directory and ids before the exec; the parent feeds input, reads, reaps
 * the child and turns its wait status into a result. The session directory outlives a call, so
 * later runs in the same process see the session and cache files of earlier ones.
 */
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <stdexcept>

#include "tests/support/fixture.h"

#ifndef KX_TOOL_DIR
#error KX_TOOL_DIR must name the directory of the built tools
#endif
#ifndef KX_TEST_DATA_DIR
#error KX_TEST_DATA_DIR must name the unpacked test data
#endif

// Recognised by content, not by address, so a variable cannot be given this very text as its
// value.
const char* const tool_unset = "\x01unset";

std::string tool_path(const std::string& tool) {
  return tool.compare(0, 1, "/") == 0 ? tool : std::string(KX_TOOL_DIR) + "/" + tool;
}
std::string test_data_path(const std::string& name) { return std::string(KX_TEST_DATA_DIR) + "/" + name; }

namespace {
std::string session_dir() {
  static std::string dir = fx_temp_dir();
  return dir;
}

enum class on_terminal { none, out, err };
// `set` tells "become uid 0" apart from "stay the current user", since both ids default to 0.
struct run_as {
  bool set = false;
  unsigned uid = 0, gid = 0;
};

// With `where` standard output or standard error is a pseudo-terminal in raw mode, so that
// no line end is translated; the other streams stay pipes.
tool_result run_child(const std::string& tool, const std::vector<std::string>& args, const tool_env& env,
                      const std::string& input, int timeout_seconds, const std::string& cwd, on_terminal where,
                      run_as user = {}) {
  const bool terminal = where != on_terminal::none;
  // The test's own environment is not inherited: the exec gets just these defaults with `env` laid
  // over them.
  tool_env full = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"KXSESSION", session_dir() + "/session"},
                   {"HOME", session_dir()}, {"XDG_CACHE_HOME", session_dir() + "/cache"}};
  for (const auto& [k, v] : env) {
    if (v == tool_unset) {
      full.erase(k);
    } else {
      full[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : full) env_text.push_back(k + "=" + v);
  const std::string path = tool_path(tool);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  std::string terminal_name;
  if (terminal) {
    // The master side takes the place of the pipe's read end. There is no write end yet, hence -1:
    // the child opens the slave by name once it has its own session.
    out_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    out_pipe[1] = -1;
    if (out_pipe[0] < 0 || grantpt(out_pipe[0]) || unlockpt(out_pipe[0])) {
      throw std::runtime_error("run_tool: no pseudo-terminal");
    }
    terminal_name = ptsname(out_pipe[0]);
  } else if (pipe2(out_pipe, O_CLOEXEC)) {
    throw std::runtime_error("run_tool: pipe failed");
  }
  // Close-on-exec keeps the parent's ends out of the tool; if it held the write end of its own
  // standard input it would never see the end of it. The copies dup2 makes on 0, 1 and 2 do not
  // inherit the flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("run_tool: pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("run_tool: fork failed");
  if (pid == 0) {
    if (terminal) {
      // As leader of a new session without a terminal, the child gets the slave it opens next as
      // its controlling terminal.
      setsid();
      out_pipe[1] = open(terminal_name.c_str(), O_RDWR);
      if (out_pipe[1] < 0) _exit(126);
      termios t;
      tcgetattr(out_pipe[1], &t);
      cfmakeraw(&t);
      tcsetattr(out_pipe[1], TCSANOW, &t);
    }
    dup2(in_pipe[0], 0);
    // The terminal is in out_pipe whichever stream it stands for, so for standard error the two
    // are crossed here and the collected texts are swapped back after the wait.
    if (where == on_terminal::err) {
      dup2(out_pipe[1], 2);
      dup2(err_pipe[1], 1);
    } else {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The uid goes last: once root is given up, the groups and the gid could no longer be changed.
    if (user.set && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent's copies of the child's ends must go, or the reads below would never reach end of
  // file.
  close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);

  tool_result result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  // Counts the two output streams but not standard input, so a tool that ends without reading all
  // its input still ends the loop.
  int open_fds = 2;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (open_fds > 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Worked out anew each round, so that neither a steady flow of output nor an interrupted poll
    // extends the limit. When poll times out no revents are set, and the next round comes here and
    // kills.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte is what lets the tool see the end of its input; after a
        // failed write the rest is dropped.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else {  // a terminal answers EIO once its last user has gone
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        --open_fds;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (where == on_terminal::err) std::swap(result.out, result.err);
  // Tested before the wait status, which would otherwise report the SIGKILL sent above as 128 + 9
  // = 137.
  if (killed) {
    result.status = -2;  // hung: killed at the time limit
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace

tool_result run_tool(const std::string& tool, const std::vector<std::string>& args, const tool_env& env,
                     const std::string& input, int timeout_seconds, const std::string& cwd) {
  return run_child(tool, args, env, input, timeout_seconds, cwd, on_terminal::none);
}

tool_result run_tool_on_terminal(const std::string& tool, const std::vector<std::string>& args, const tool_env& env,
                                 int timeout_seconds, const std::string& cwd) {
  return run_child(tool, args, env, "", timeout_seconds, cwd, on_terminal::out);
}

tool_result run_tool_with_terminal_stderr(const std::string& tool, const std::vector<std::string>& args,
                                          const tool_env& env, int timeout_seconds) {
  return run_child(tool, args, env, "", timeout_seconds, "", on_terminal::err);
}

tool_result run_tool_as(unsigned uid, unsigned gid, const std::string& tool, const std::vector<std::string>& args,
                        const tool_env& env, int timeout_seconds) {
  return run_child(tool, args, env, "", timeout_seconds, "", on_terminal::none, run_as{true, uid, gid});
}
