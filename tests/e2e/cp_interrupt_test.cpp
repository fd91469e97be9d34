// kxcp -R interrupted: SIGINT, SIGTERM, SIGHUP and SIGKILL at random moments of a copy of a
// tree with large files, and an image that grows while a file is copied. A final name never
// holds a partial file; only SIGKILL leaves a new file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/host_file.h"
#include "tests/e2e/cat_cp_support.h"
#include "tests/support/corpus.h"
#include "tests/support/host_files.h"

namespace {

using namespace cat_cp_test;
namespace fs = std::filesystem;

constexpr size_t mib = 1024 * 1024;

// kxcp -R fd0:/ `target` of the image `image`, standard error into `err_path`.
pid_t start_copy(const std::string& target, const std::string& image, const std::string& err_path) {
  return start_tool("kxcp", {"-R", "fd0:/", target}, {{"KXFD0", image}}, "/dev/null", err_path);
}

bool is_new_file(const std::string& name) { return name.find(host_new_infix) != std::string::npos; }

// A tree with large files: what each final name must hold.
struct tree_image {
  std::string path;
  std::map<std::string, std::string> files, links;
  std::vector<std::string> dirs;
};

const tree_image& big_tree() {
  static const tree_image t = [] {
    tree_image out;
    fx_fs f = fx_new_fs(2, 20 * 1024, 128);
    const auto file = [&](uint16_t dir, const std::string& name, const std::string& path, const std::string& data) {
      out.files[path] = data;
      return fx_file(f, dir, name, data);
    };
    const uint16_t big = file(1, "big", "big", byte_pattern(6 * mib, 1));
    const uint16_t d = fx_mkdir(f, 1, "d");
    file(d, "second", "d/second", byte_pattern(4 * mib, 2));
    fx_link(f, d, "big.again", big);
    fx_at(f, big).nlinks = 2;
    out.files["d/big.again"] = out.files["big"];
    const uint16_t e = fx_mkdir(f, d, "e");
    for (int i = 0; i < 20; ++i) {
      file(e, "s" + std::to_string(i), "d/e/s" + std::to_string(i), byte_pattern(1000 + 300 * i, 10 + i));
    }
    const std::string sparse = std::string(2 * mib, '\0') + "tail";
    out.files["d/sparse"] = sparse;
    fx_sparse_file(f, d, "sparse", sparse);
    fx_symlink(f, 1, "link", "d/second");
    out.links["link"] = "d/second";
    file(1, "last", "last", byte_pattern(mib, 3));
    out.dirs = {"d", "d/e"};
    out.path = write_image(fx_build(f));
    return out;
  }();
  return t;
}

// What a run left in `target`: every name is one the tree has (or, where allowed, a new file),
// and every final name holds all of its bytes.
void expect_nothing_partial(const tree_image& t, const std::string& target, bool new_files_allowed, bool complete) {
  if (!present(target)) {
    EXPECT_FALSE(complete);
    return;
  }
  for (const std::string& name : names_below(target)) {
    if (is_new_file(name)) {
      EXPECT_TRUE(new_files_allowed) << "left behind: " << name;
      continue;
    }
    const bool known = t.files.count(name) || t.links.count(name) ||
                       std::find(t.dirs.begin(), t.dirs.end(), name) != t.dirs.end();
    EXPECT_TRUE(known) << name;
  }
  for (const auto& [name, data] : t.files) {
    const std::string p = target + "/" + name;
    if (!present(p)) {
      EXPECT_FALSE(complete) << name;
      continue;
    }
    EXPECT_TRUE(S_ISREG(lstat_of(p).st_mode)) << name;
    EXPECT_TRUE(read_text(p) == data) << "partial or wrong: " << name;
  }
  for (const auto& [name, to] : t.links) {
    const std::string p = target + "/" + name;
    if (!present(p)) {
      EXPECT_FALSE(complete) << name;
      continue;
    }
    EXPECT_EQ(fs::read_symlink(p).string(), to) << name;
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How long a whole copy takes into a new directory and over a whole earlier copy, so that the
// signals can be spread over the run. The copies are checked too.
struct copy_times {
  double fresh = 0, replacing = 0;
};

copy_times whole_copies(const tree_image& t, const std::string& work) {
  copy_times times;
  const std::string target = work + "/whole";
  for (double* took : {&times.fresh, &times.replacing}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_copy(target, t.path, work + "/whole.err");
    EXPECT_EQ(wait_tool(pid), 0) << read_text(work + "/whole.err");
    *took = seconds_since(start);
    expect_nothing_partial(t, target, false, true);
  }
  return times;
}

struct kill_case {
  int sig;
  int runs;
};

std::ostream& operator<<(std::ostream& out, const kill_case& c) {
  return out << "SIG" << sigabbrev_np(c.sig) << " x " << c.runs;
}

const kill_case kill_cases[] = {{SIGINT, 30}, {SIGTERM, 30}, {SIGHUP, 10}, {SIGKILL, 30}};

class kxcp_killed : public testing::TestWithParam<kill_case> {};

// Each run copies into a new directory or over what the run before it left, and is sent the
// signal after a random part of the time a whole copy takes.
TEST_P(kxcp_killed, never_leaves_a_partial_file_under_a_final_name) {
  const kill_case c = GetParam();
  const tree_image& t = big_tree();
  const std::string sha = sha256_hex(read_text(t.path));
  const std::string work = fx_temp_dir();
  const copy_times times = whole_copies(t, work);
  std::mt19937 random(static_cast<unsigned>(c.sig) * 7919u);
  const std::string kept = work + "/kept";
  int ended_by_signal = 0;
  for (int run = 0; run < c.runs; ++run) {
    const bool replacing = run % 2 == 1;
    const std::string target = replacing ? kept : work + "/new" + std::to_string(run);
    std::uniform_real_distribution<double> moment(0, replacing ? times.replacing : times.fresh);
    const double delay = moment(random);
    SCOPED_TRACE(testing::Message() << "run " << run << (replacing ? ", replacing" : ", new") << ", signal after "
                                    << delay * 1000 << " ms");
    const pid_t pid = start_copy(target, t.path, work + "/err");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    kill(pid, c.sig);
    const int status = wait_tool(pid);
    EXPECT_TRUE(status == 0 || status == 128 + c.sig) << status << ": " << read_text(work + "/err");
    if (status == 128 + c.sig) ++ended_by_signal;
    expect_nothing_partial(t, target, c.sig == SIGKILL, status == 0);
  }
  // The signals reached copies under way, not only finished ones.
  EXPECT_GT(ended_by_signal, 0);
  EXPECT_EQ(sha256_hex(read_text(t.path)), sha);
}

INSTANTIATE_TEST_SUITE_P(signals, kxcp_killed, testing::ValuesIn(kill_cases),
                         [](const testing::TestParamInfo<kill_case>& i) { return std::string(sigabbrev_np(i.param.sig)); });

// The image grows while /big is copied: the copy stops with status 1, and no final name holds
// a file read from the changed image.
TEST(kxcp_tree_image_changed, nothing_read_after_the_change_is_put_in_place) {
  const tree_image& t = big_tree();
  const std::string work = fx_temp_dir();
  // The copy must be stopped while /big's new file is there: on a busy machine it may pass
  // that moment before the test sees it, and is then let finish and tried again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string image = work + "/fd0-" + std::to_string(attempt) + ".img";
    fs::copy_file(t.path, image);
    const std::string target = work + "/t" + std::to_string(attempt);
    const std::string err_path = work + "/err" + std::to_string(attempt);
    const pid_t pid = start_copy(target, image, err_path);
    ASSERT_GT(pid, 0);
    const auto big_begun = [&] {
      bool seen = false;
      if (DIR* d = opendir(target.c_str())) {
        while (const dirent* e = readdir(d)) seen = seen || std::string(e->d_name).rfind("big.new-", 0) == 0;
        closedir(d);
      }
      return seen;
    };
    bool ended = false;
    while (!big_begun()) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
    }
    if (ended) continue;
    kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status) || !big_begun()) {
      if (WIFSTOPPED(status)) kill(pid, SIGCONT);
      if (WIFSTOPPED(status)) wait_tool(pid);
      continue;
    }
    EXPECT_EQ(truncate(image.c_str(), file_size(image) + 4096), 0);
    kill(pid, SIGCONT);
    EXPECT_EQ(wait_tool(pid), 1);
    const std::string err = read_text(err_path);
    EXPECT_NE(err.find("kx: KXFD0: '" + image + "': image changed while being read\n"), std::string::npos) << err;
    // Everything after /big comes from the changed image.
    for (const char* later : {"last", "link", "d"}) EXPECT_FALSE(present(target + "/" + later)) << later;
    expect_nothing_partial(t, target, false, false);
    return;
  }
  FAIL() << "no copy was caught while /big was being copied";
}

}  // namespace
