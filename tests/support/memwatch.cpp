// kx_memwatch LIMIT_MIB OUTPUT_LIMIT REPORT TOOL [ARG...]
//
// Runs TOOL (a path) with its address space limited to LIMIT_MIB MiB (0: no limit; the
// sanitizers reserve terabytes of address space and need none) and writes its peak resident
// memory in KiB into the file REPORT. Its standard output passes through, but no more than
// OUTPUT_LIMIT bytes of it: a tool that writes more is killed, so that a runaway cannot
// exhaust the memory of the test that collects the output. Exit status: the tool's, 128 +
// the signal that ended it, 125 when the output limit was reached, 126 when it cannot start.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: kx_memwatch LIMIT_MIB OUTPUT_LIMIT REPORT TOOL [ARG...]\n");
    return 126;
  }
  const unsigned long long limit_mib = std::strtoull(argv[1], nullptr, 10);
  const unsigned long long output_limit = std::strtoull(argv[2], nullptr, 10);
  const char* report = argv[3];

  int out[2];
  if (pipe(out) != 0) return 126;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    // Killed together with this watcher, for instance at the test's time limit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (limit_mib > 0) {
      const rlimit r{limit_mib << 20, limit_mib << 20};
      setrlimit(RLIMIT_AS, &r);
    }
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[4], argv + 4);
    _exit(126);
  }
  close(out[1]);

  unsigned long long passed = 0;
  bool over = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = static_cast<size_t>(output_limit - passed);
    const size_t part = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    write_all(1, buf, part);
    passed += part;
    if (part < static_cast<size_t>(n)) {
      over = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out[0]);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (FILE* f = std::fopen(report, "w")) {
    std::fprintf(f, "%ld\n", usage.ru_maxrss);
    std::fclose(f);
  }
  if (over) return 125;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
