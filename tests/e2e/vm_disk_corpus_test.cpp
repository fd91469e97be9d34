// Every corpus disk converted by qemu-img into each VM disk format kx reads, and every tool
// run on the raw image and on the container alike: kxls -laR of every file system, kxsuper
// of each and kxsuper -a, kxcp -R -p of every file system (the trees compared entry by
// entry), kxcat of every regular file and kxcwd into every directory. Output, messages and
// status must be the same to the byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/vm_images.h"

namespace {

namespace fs = std::filesystem;

// The corpus's hard disks as they are given together: each set's drives, and the file
// systems on them.
struct disk_set {
  std::string name;
  std::map<std::string, std::string> drives;  // variable -> image file name in the corpus
  std::vector<std::string> filesystems;
};

const std::vector<disk_set>& disk_sets() {
  static const std::vector<disk_set> v = {
      {"corpus", {{"KXHD0", "corpus/disk0.img"}, {"KXHD5", "corpus/disk1.img"}},
       {"disk0--p1a", "disk0--p1c", "disk0--p3", "disk1--p2"}},
      {"variants", {{"KXHD0", "corpus/variants/vv-disk.img"}}, {"vv-disk--p1", "vv-disk--p2a", "vv-disk--p2b"}},
  };
  return v;
}

const disk_set& set_of(const std::string& fs) {
  for (const disk_set& s : disk_sets()) {
    if (std::find(s.filesystems.begin(), s.filesystems.end(), fs) != s.filesystems.end()) return s;
  }
  throw std::runtime_error("no disk set holds " + fs);
}

// The raw drives of a set, and the same converted into `f` in a directory of its own.
tool_env raw_drives(const disk_set& s) {
  tool_env env = {{"KXCWD", tool_unset}};
  for (const auto& [var, file] : s.drives) env[var] = test_data_path(file);
  return env;
}
tool_env converted_drives(const disk_set& s, const vm_format& f) {
  tool_env env = {{"KXCWD", tool_unset}};
  const std::string dir = fx_temp_dir();
  for (const auto& [var, file] : s.drives) env[var] = vm_convert(test_data_path(file), f, dir);
  return env;
}

std::string describe(const tool_result& r) {
  return "status " + std::to_string(r.status) + "\n--- stderr\n" + r.err + "--- stdout\n" + r.out;
}

// The same run on both: equal in everything. False when they differ.
bool same_run(const std::string& tool, const std::vector<std::string>& args, const tool_env& raw,
              const tool_env& container, const std::string& raw_cwd = "", const std::string& container_cwd = "") {
  const tool_result a = run_tool(tool, args, raw, "", 120, raw_cwd);
  const tool_result b = run_tool(tool, args, container, "", 120, container_cwd);
  const bool same = a.status == b.status && a.err == b.err && a.out == b.out;
  if (!same) {
    std::string line = tool;
    for (const std::string& x : args) line += " " + x;
    ADD_FAILURE() << line << "\nraw image: " << describe(a) << "\ncontainer: " << describe(b);
  }
  return same;
}

// Every entry below `dir`: its path, kind, mode, size, times, links and content (a file's
// sha256, a link's target), one line each, sorted. A directory's size is the host's own.
std::vector<std::string> tree_lines(const std::string& dir) {
  std::vector<std::string> v;
  if (!fs::exists(dir)) return v;
  std::vector<std::string> files;  // read after every lstat: reading one name moves its links' access time
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string line = path.substr(dir.size()) + " mode " + std::to_string(st.st_mode) + " size " +
                       std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size) + " mtime " +
                       std::to_string(st.st_mtime) + " atime " + std::to_string(st.st_atime) + " links " +
                       std::to_string(st.st_nlink);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
    files.push_back(S_ISREG(st.st_mode) ? path : "");
    v.push_back(line);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (files[i].empty()) continue;
    const fx_bytes b = fx_read_file(files[i]);
    v[i] += " sha256 " + sha256_hex(std::string(b.begin(), b.end()));
  }
  std::sort(v.begin(), v.end());
  return v;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int file_stride = 8;   // the sanitizers make every run many times slower
#else
constexpr int file_stride = 1;
#endif
// The variants' /big/dir3000 holds thousands of small files alike: one in bulk_stride of
// them is read by kxcat (kxcp -R -p copies every one of them).
constexpr size_t bulk_entries = 1000;
constexpr int bulk_stride = 50;

// ---------------------------------------------------------------- whole disks

struct set_case {
  std::string set;
  std::string format;
};
void PrintTo(const set_case& c, std::ostream* os) { *os << c.set << " " << c.format; }

class vm_disk_whole : public testing::TestWithParam<set_case> {};

TEST_P(vm_disk_whole, listings_superblocks_and_copied_trees_as_from_the_raw_image) {
  const vm_format& f = vm_format_named(GetParam().format);
  if (const std::string why = vm_skip_reason(f); !why.empty()) GTEST_SKIP() << why;
  const disk_set* set = nullptr;
  for (const disk_set& s : disk_sets()) {
    if (s.name == GetParam().set) set = &s;
  }
  ASSERT_NE(set, nullptr);
  const tool_env raw = raw_drives(*set);
  const tool_env container = converted_drives(*set, f);
  same_run("kxsuper", {"-a"}, raw, container);
  const std::string raw_dir = fx_temp_dir(), container_dir = fx_temp_dir();
  for (const std::string& name : set->filesystems) {
    SCOPED_TRACE(name);
    const std::string dev = corpus_find(name).device;
    same_run("kxsuper", {dev + ":"}, raw, container);
    same_run("kxls", {"-laR", dev + ":/"}, raw, container);
    // Each copy made from a directory of its own into the same relative name, so that the
    // messages name the same paths.
    same_run("kxcp", {"-R", "-p", dev + ":/", name}, raw, container, raw_dir, container_dir);
    const std::vector<std::string> copied = tree_lines(raw_dir + "/" + name);
    EXPECT_GT(copied.size(), 100u);
    const std::vector<std::string> from_container = tree_lines(container_dir + "/" + name);
    std::vector<std::string> only_raw, only_container;
    std::set_difference(copied.begin(), copied.end(), from_container.begin(), from_container.end(),
                        std::back_inserter(only_raw));
    std::set_difference(from_container.begin(), from_container.end(), copied.begin(), copied.end(),
                        std::back_inserter(only_container));
    EXPECT_TRUE(only_raw.empty() && only_container.empty())
        << "copied from the raw image only: " << (only_raw.empty() ? "" : only_raw.front()) << " ("
        << only_raw.size() << ")\ncopied from the container only: "
        << (only_container.empty() ? "" : only_container.front()) << " (" << only_container.size() << ")";
  }
}

std::vector<set_case> set_cases() {
  std::vector<set_case> v;
  for (const disk_set& s : disk_sets()) {
    for (const vm_format& f : vm_formats()) v.push_back({s.name, f.name});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(formats, vm_disk_whole, testing::ValuesIn(set_cases()),
                         [](const testing::TestParamInfo<set_case>& p) { return p.param.set + "_" + p.param.format; });

// ---------------------------------------------------------------- every file and directory

class vm_disk_files : public testing::TestWithParam<std::string> {};

// Each run on the raw image once, then on the disk in every format.
TEST_P(vm_disk_files, every_file_through_kxcat_and_every_directory_through_kxcwd) {
  const std::string name = GetParam();
  const disk_set& set = set_of(name);
  const std::string dev = corpus_find(name).device;
  std::vector<std::pair<std::string, tool_env>> containers;
  std::vector<std::string> skipped;
  for (const vm_format& f : vm_formats()) {
    const std::string why = vm_skip_reason(f);
    if (why.empty()) {
      containers.emplace_back(f.name, converted_drives(set, f));
    } else {
      skipped.push_back(f.name + ": " + why);
    }
  }
  if (containers.empty()) GTEST_SKIP() << skipped.front();
  const tool_env raw = raw_drives(set);

  const std::vector<corpus_record> records = corpus_records(name);
  std::set<std::string> bulk_dirs;
  for (const corpus_record& r : records) {
    if (r.type == "dir" && static_cast<size_t>(std::count(r.extra.begin(), r.extra.end(), '/')) >= bulk_entries) {
      bulk_dirs.insert(r.path);
    }
  }
  int files = 0, dirs = 0, index = 0, in_bulk = 0;
  for (const corpus_record& r : records) {
    std::vector<std::string> args;
    std::string tool;
    if (r.type == "file") {
      const bool bulk = bulk_dirs.count(r.path.substr(0, r.path.rfind('/'))) > 0;
      if (bulk ? in_bulk++ % (bulk_stride * file_stride) != 0 : index++ % file_stride != 0) continue;
      tool = "kxcat";
      ++files;
    } else if (r.type == "dir") {
      tool = "kxcwd";
      ++dirs;
    } else {
      continue;
    }
    const tool_result a = run_tool(tool, {dev + ":" + r.path}, raw);
    for (const auto& [format, env] : containers) {
      const tool_result b = run_tool(tool, {dev + ":" + r.path}, env);
      EXPECT_TRUE(a.status == b.status && a.err == b.err && a.out == b.out)
          << format << ": " << tool << " " << r.path << "\nraw image: " << describe(a) << "\ncontainer: " << describe(b);
    }
  }
  EXPECT_GT(files * file_stride, 100);
  EXPECT_GT(dirs, 15);
  for (const std::string& s : skipped) std::printf("skipped %s\n", s.c_str());
}

std::vector<std::string> all_filesystems() {
  std::vector<std::string> v;
  for (const disk_set& s : disk_sets()) v.insert(v.end(), s.filesystems.begin(), s.filesystems.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(formats, vm_disk_files, testing::ValuesIn(all_filesystems()),
                         [](const testing::TestParamInfo<std::string>& p) { return corpus_case_name({p.param, false}); });

}  // namespace
