// kxmount run by the tests: the mount made by a daemon in the foreground, a child of the test,
// unmounted and reaped when it goes; skipped where FUSE cannot be had (no /dev/fuse to open,
// no fusermount3).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

inline constexpr long fuse_super_magic = 0x65735546;
// How long a mount may take to come up or a daemon to end: far above what they take.
inline constexpr auto patience = std::chrono::seconds(20);

// Why kxmount cannot run here, or "" when it can: a build without libfuse3 leaves it out.
inline std::string kxmount_missing() {
  return access(tool_path("kxmount").c_str(), X_OK) == 0 ? "" : "kxmount is not built (libfuse3 was not found)";
}

#define SKIP_WITHOUT_KXMOUNT()                            \
  do {                                                    \
    const std::string why = kxmount_missing();            \
    if (!why.empty()) GTEST_SKIP() << why;                \
  } while (0)

// Why FUSE cannot be used here, or "" when it can.
inline std::string fuse_missing() {
  if (!kxmount_missing().empty()) return kxmount_missing();
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  close(fd);
  if (access("/usr/bin/fusermount3", X_OK) != 0 && !run_quietly("command -v fusermount3")) {
    return "fusermount3 is missing (Debian's fuse3)";
  }
  return "";
}

#define SKIP_WITHOUT_FUSE()                                       \
  do {                                                            \
    const std::string why = fuse_missing();                       \
    if (!why.empty()) GTEST_SKIP() << "no FUSE here: " << why;    \
  } while (0)

inline bool is_fuse_mount(const std::string& dir) {
  struct statfs s {};
  return statfs(dir.c_str(), &s) == 0 && s.f_type == fuse_super_magic;
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void unmount(const std::string& dir) { run_quietly("fusermount3 -u -z '" + dir + "' 2>/dev/null"); }

// kxmount -f as a child, its standard error in a file; unmounted and reaped when it goes, so
// that a failing test leaves no mount behind.
struct mount_run {
  std::string dir;  // the mount point
  std::string log;
  pid_t pid = -1;
  int status = -1;  // once ended

  mount_run(const std::vector<std::string>& args, const tool_env& env) {
    const std::string base = fx_temp_dir();
    dir = base + "/mnt";
    log = base + "/log";
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> words = {tool_path("kxmount"), "-f"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(dir);
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "TZ=UTC", "KXSESSION=" + base + "/session"};
    for (const auto& [k, v] : env) {
      if (v != tool_unset) vars.push_back(k + "=" + v);
    }
    pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv, envp;
      for (std::string& w : words) argv.push_back(w.data());
      for (std::string& v : vars) envp.push_back(v.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!is_fuse_mount(dir) && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool up() const { return pid > 0 && is_fuse_mount(dir); }
  std::string path(const std::string& p) const { return dir + p; }
  // Unmounts and waits for the daemon; its exit status.
  int stop() {
    if (pid > 0) {
      unmount(dir);
      const auto until = std::chrono::steady_clock::now() + patience;
      while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= until) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~mount_run() { stop(); }
};

#define ASSERT_UP(m) ASSERT_TRUE((m).up()) << "not mounted: " << read_all((m).log)

inline tool_env env_of(const corpus_fs& fs) { return {{fs.var, fs.image}, {"KXCWD", tool_unset}}; }

// The names of a directory as readdir gives them, "." and ".." left out, in its order.
inline std::vector<std::string> list_dir(const std::string& path, int* error = nullptr) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) {
    if (error) *error = errno;
    return names;
  }
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (error) *error = errno;
  closedir(d);
  return names;
}
