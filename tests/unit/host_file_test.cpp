// The safe writing of host files: a target in a directory given by descriptor is replaced
// only by a whole file, and a new file never outlives a failure or a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_file.h"
#include "tests/support/fixture.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string text_of(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(host_target, the_old_file_stays_until_the_new_one_is_whole) {
  const std::string dir = fx_temp_dir();
  fx_write_text(dir + "/t", "old");
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  host_target t;
  ASSERT_EQ(host_target_open_at(dir_fd, "t", t), 0);
  EXPECT_FALSE(t.direct);
  std::fputs("new", t.stream);
  std::fflush(t.stream);
  EXPECT_EQ(text_of(dir + "/t"), "old");
  EXPECT_EQ(names_in(dir).size(), 2u);  // the old file and the new one beside it
  EXPECT_EQ(host_target_commit(t), 0);
  EXPECT_EQ(text_of(dir + "/t"), "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"t"});

  ASSERT_EQ(host_target_open_at(dir_fd, "t", t), 0);
  std::fputs("lost", t.stream);
  host_target_abandon(t);
  host_target_abandon(t);  // a second time does nothing
  EXPECT_EQ(text_of(dir + "/t"), "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"t"});
  close(dir_fd);
}

TEST(host_target, names_that_are_no_single_name_are_refused) {
  host_target t;
  EXPECT_EQ(host_target_open_at(AT_FDCWD, "", t), EINVAL);
  EXPECT_EQ(host_target_open_at(AT_FDCWD, "a/b", t), EINVAL);
  const std::string dir = fx_temp_dir();
  EXPECT_EQ(host_target_open(dir + "/", t), EISDIR);
  EXPECT_EQ(host_target_open(dir + "/..", t), EISDIR);
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(host_target, a_new_name_of_the_longest_kind_still_has_room) {
  const std::string dir = fx_temp_dir();
  const std::string name(255, 'n');
  host_target t;
  ASSERT_EQ(host_target_open(dir + "/" + name, t), 0);
  std::fputs("x", t.stream);
  EXPECT_EQ(host_target_commit(t), 0);
  EXPECT_EQ(text_of(dir + "/" + name), "x");
}

// A program ended by a signal while it writes removes its new file; the old one stays.
TEST(host_target, a_signal_leaves_no_new_file) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string dir = fx_temp_dir();
    fx_write_text(dir + "/t", "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      host_target t;
      if (host_target_open(dir + "/t", t) != 0) _exit(3);
      std::fputs("partial", t.stream);
      std::fflush(t.stream);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(names_in(dir).size(), 2u);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"t"}) << sig;
    EXPECT_EQ(text_of(dir + "/t"), "old");
  }
}

}  // namespace
