// The cache of unpacked images: a second run on a compressed image reads the image kept by
// the first, and no entry is ever served for a container that changed, for an entry whose key
// does not match in full, from a cache directory that is not the user's private one, or when
// the cache is turned off; its bound holds, the least recently used going first; and a cache
// that cannot be used never fails a run.
//
// That a run was served from the cache is seen by giving the kept entry the bytes of another
// disk of the same size (v1 for v2), its key left as it was: a run that shows the other disk
// read the entry, one that shows the container's own disk unpacked it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sources/unpack_cache.h"
#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/host_files.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;

struct cache_place {
  std::string dir = fx_temp_dir();
  std::string xdg = dir + "/xdg";
  std::string cache = xdg + "/kx";
};

const std::string& own_disk() {
  static const std::string p = corpus_find("v2-floppy--whole").image;
  return p;
}
const std::string& other_disk() {
  static const std::string p = corpus_find("v1-floppy--whole").image;
  return p;
}

// Waits until a change of the file would show in its times, as the cache asks before it keeps
// what the file unpacked to.
void settle(const std::string& path) {
  for (;;) {
    struct stat st {};
    timespec now{};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    clock_gettime(CLOCK_REALTIME, &now);
    if (unpack_cache_settled(st, now)) return;
    usleep(5000);
  }
}

std::string packed(container kind, const std::string& image, const std::string& dir) {
  const std::string p = make_container(kind, image, dir);
  if (!p.empty()) settle(p);
  return p;
}

tool_result super_of(const std::string& drive, const cache_place& c, const tool_env& more = {}) {
  tool_env env = {{"KXFD0", drive}, {"XDG_CACHE_HOME", c.xdg}};
  for (const auto& [k, v] : more) env[k] = v;
  return run_tool("kxsuper", {"fd0:"}, env);
}

// What kxsuper shows of a raw disk.
const std::string& shown(const std::string& image) {
  static std::map<std::string, std::string> seen;
  std::string& s = seen[image];
  if (s.empty()) {
    const tool_result r = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", image}});
    EXPECT_EQ(r.status, 0) << r.err;
    s = r.out;
  }
  return s;
}

// The names in the cache directory, sorted (none when there is no directory).
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one entry the cache holds.
std::string only_entry(const cache_place& c) {
  const std::vector<std::string> names = names_in(c.cache);
  EXPECT_EQ(names.size(), 1u);
  return names.size() == 1 ? c.cache + "/" + names[0] : "";
}

uint64_t used_by(const std::string& path) { return static_cast<uint64_t>(lstat_of(path).st_blocks) * 512; }

// Gives the entry the bytes of the other disk, its key left as it was.
void show_other_disk(const std::string& entry) {
  const fx_bytes other = fx_read_file(other_disk());
  const int fd = open(entry.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << entry;
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  close(fd);
}

// A first run that fills the cache, and its entry changed to show the other disk.
std::string kept_entry(const std::string& container, const cache_place& c) {
  const tool_result first = super_of(container, c);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, shown(own_disk()));
  const std::string entry = only_entry(c);
  if (!entry.empty()) show_other_disk(entry);
  return entry;
}

void write_at(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::string text_of(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(unpack_cache, a_second_run_reads_the_image_the_first_kept) {
  if (!container_read(container::bzip2)) GTEST_SKIP() << "this build does not read bzip2";
  const cache_place c;
  const std::string container = packed(container::bzip2, own_disk(), c.dir);
  const tool_result first = super_of(container, c);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, shown(own_disk()));
  const std::string entry = only_entry(c);
  ASSERT_FALSE(entry.empty());
  // Private: the directory 0700, the entry 0600; its image is the disk, byte for byte.
  EXPECT_EQ(lstat_of(c.cache).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(entry).st_mode & 07777, 0600u);
  const fx_bytes disk = fx_read_file(own_disk()), kept = fx_read_file(entry);
  ASSERT_GT(kept.size(), disk.size());
  EXPECT_TRUE(std::equal(disk.begin(), disk.end(), kept.begin()));
  // Named after a hash, never after the container.
  EXPECT_EQ(fs::path(entry).filename().string().find("floppy"), std::string::npos);

  show_other_disk(entry);
  const tool_result second = super_of(container, c);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, shown(other_disk()));
  EXPECT_EQ(names_in(c.cache).size(), 1u);
}

TEST(unpack_cache, each_member_of_an_archive_is_kept_apart) {
  if (!container_read(container::zip)) GTEST_SKIP() << "this build does not read zip";
  const cache_place c;
  const std::string zip = make_archive(container::zip, {own_disk(), other_disk()}, c.dir, "disks.zip");
  settle(zip);
  for (int round = 0; round < 2; ++round) {
    for (const std::string* disk : {&own_disk(), &other_disk()}) {
      const tool_result r = super_of(zip + "#" + fs::path(*disk).filename().string(), c);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, shown(*disk)) << "round " << round << ", " << *disk;
    }
  }
  EXPECT_EQ(names_in(c.cache).size(), 2u);
}

// The container changed after its image was kept: the entry is not served.
struct change_case {
  const char* name;
  std::function<void(const std::string&)> change;
};
void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

std::vector<change_case> change_cases() {
  return {
      {"touched", [](const std::string& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }},
      {"rewritten_in_place_with_the_same_bytes", [](const std::string& p) { write_at(p, 0, text_of(p)); }},
      {"mode_changed", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
      {"replaced_by_a_copy",
       [](const std::string& p) {
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       }},
      {"times_put_back_after_a_rewrite",
       [](const std::string& p) {
         const struct stat before = lstat_of(p);
         write_at(p, 0, text_of(p));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
}

class unpack_cache_changed : public testing::TestWithParam<change_case> {};

TEST_P(unpack_cache_changed, the_container_is_unpacked_again) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  ASSERT_FALSE(kept_entry(container, c).empty());
  GetParam().change(container);
  settle(container);
  const tool_result r = super_of(container, c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shown(own_disk()));
}

INSTANTIATE_TEST_SUITE_P(changes, unpack_cache_changed, testing::ValuesIn(change_cases()),
                         [](const testing::TestParamInfo<change_case>& i) { return std::string(i.param.name); });

// An entry whose key or size does not match in full is not served.
struct damage_case {
  const char* name;
  std::function<void(const std::string& entry)> damage;
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

// Changes the character that follows `marker` in the entry's key, after the image's bytes.
void edit_trailer(const std::string& entry, const std::string& marker) {
  const std::string text = text_of(entry);
  const size_t at = text.find(marker, fs::file_size(own_disk()));
  ASSERT_NE(at, std::string::npos) << marker;
  const char was = text[at + marker.size()];
  write_at(entry, static_cast<off_t>(at + marker.size()), std::string(1, was == '1' ? '2' : '1'));
}

std::vector<damage_case> damage_cases() {
  return {
      {"another_format", [](const std::string& e) { edit_trailer(e, "format "); }},
      {"another_member", [](const std::string& e) { edit_trailer(e, "\nmember "); }},
      {"another_inode", [](const std::string& e) { edit_trailer(e, "\ninode "); }},
      {"another_size", [](const std::string& e) { edit_trailer(e, "\nsize "); }},
      {"another_change_time", [](const std::string& e) { edit_trailer(e, "\nchanged "); }},
      {"image_size_not_the_entrys", [](const std::string& e) { edit_trailer(e, "\nimage "); }},
      {"trailer_length_not_the_trailers", [](const std::string& e) { edit_trailer(e, "trailer 000"); }},
      {"cut_short", [](const std::string& e) { fs::resize_file(e, fs::file_size(e) - 1); }},
      {"grown", [](const std::string& e) { fs::resize_file(e, fs::file_size(e) + 1); }},
      {"cut_to_the_image", [](const std::string& e) { fs::resize_file(e, fs::file_size(own_disk())); }},
      {"emptied", [](const std::string& e) { fs::resize_file(e, 0); }},
  };
}

class unpack_cache_damaged : public testing::TestWithParam<damage_case> {};

TEST_P(unpack_cache_damaged, the_entry_is_not_served) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  const std::string entry = kept_entry(container, c);
  ASSERT_FALSE(entry.empty());
  GetParam().damage(entry);
  const tool_result r = super_of(container, c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shown(own_disk()));
}

INSTANTIATE_TEST_SUITE_P(damage, unpack_cache_damaged, testing::ValuesIn(damage_cases()),
                         [](const testing::TestParamInfo<damage_case>& i) { return std::string(i.param.name); });

TEST(unpack_cache, another_containers_entry_under_the_name_is_not_served) {
  if (!container_read(container::gzip) || !container_read(container::xz)) GTEST_SKIP() << "gzip or xz not read";
  const cache_place c;
  const std::string gz = packed(container::gzip, own_disk(), c.dir), xz = packed(container::xz, own_disk(), c.dir);
  const std::string gz_entry = kept_entry(gz, c);
  ASSERT_FALSE(gz_entry.empty());
  const std::vector<std::string> before = names_in(c.cache);
  EXPECT_EQ(super_of(xz, c).out, shown(own_disk()));
  std::vector<std::string> after = names_in(c.cache);
  ASSERT_EQ(after.size(), 2u);
  const std::string xz_entry = c.cache + "/" + (after[0] == before[0] ? after[1] : after[0]);
  // As a collision of the hashes would leave it.
  fs::copy_file(gz_entry, xz_entry, fs::copy_options::overwrite_existing);
  const tool_result r = super_of(xz, c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shown(own_disk()));
}

// The disk in three containers, each its own entry: none when one of them is not read.
std::vector<std::string> three_containers(const cache_place& c) {
  const container kinds[] = {container::gzip, container::bzip2, container::xz};
  std::vector<std::string> files;
  for (const container k : kinds) {
    if (!container_read(k)) return {};
  }
  for (const container k : kinds) files.push_back(packed(k, own_disk(), c.dir));
  return files;
}

TEST(unpack_cache, the_bound_holds_the_least_recently_used_going_first) {
  const cache_place c;
  const std::vector<std::string> files = three_containers(c);
  if (files.empty()) GTEST_SKIP() << "this build lacks one of gzip, bzip2, xz";
  // Run each file and give the name of the entry that appeared, if one did.
  std::vector<std::string> known;
  auto run = [&](const std::string& file, const tool_env& env) {
    const tool_result r = super_of(file, c, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(own_disk()));
    std::string added;
    for (const std::string& n : names_in(c.cache)) {
      if (std::find(known.begin(), known.end(), n) == known.end()) added = n;
    }
    if (!added.empty()) known.push_back(added);
    return added;
  };
  const std::string a = run(files[0], {});
  ASSERT_FALSE(a.empty());
  // Room for two entries and a half.
  const uint64_t one = used_by(c.cache + "/" + a), bound = one * 5 / 2;
  const tool_env bounded = {{"KXCACHE", std::to_string(bound >> 10) + "K"}};
  const std::string b = run(files[1], bounded);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(run(files[0], bounded), "");  // served: a is now more recent than b
  const std::string third = run(files[2], bounded);
  ASSERT_FALSE(third.empty());
  std::vector<std::string> want = {a, third};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(c.cache), want);
  uint64_t total = 0;
  for (const std::string& n : names_in(c.cache)) total += used_by(c.cache + "/" + n);
  EXPECT_LE(total, bound);
}

TEST(unpack_cache, an_image_larger_than_the_bound_is_not_kept) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  for (int round = 0; round < 2; ++round) {
    const tool_result r = super_of(container, c, {{"KXCACHE", "64K"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(own_disk()));
  }
  EXPECT_EQ(names_in(c.cache), std::vector<std::string>{});
}

class unpack_cache_off : public testing::TestWithParam<const char*> {};

TEST_P(unpack_cache_off, nothing_is_kept_or_served) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c, fresh;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  const std::string entry = kept_entry(container, c);
  ASSERT_FALSE(entry.empty());
  const tool_result r = super_of(container, c, {{"KXCACHE", GetParam()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shown(own_disk()));
  // Nor is a cache made.
  EXPECT_EQ(super_of(container, fresh, {{"KXCACHE", GetParam()}}).out, shown(own_disk()));
  EXPECT_FALSE(present(fresh.xdg));
}

INSTANTIATE_TEST_SUITE_P(values, unpack_cache_off, testing::Values("off", "0", "0K", "lots", "-1", "12T"),
                         [](const testing::TestParamInfo<const char*>& i) { return "value_" + std::to_string(i.index); });

// A cache directory that is not the user's private one is neither read nor written.
struct hostile_case {
  const char* name;
  std::function<void(const cache_place&)> make;
  bool as_root = false;
};
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

std::vector<hostile_case> hostile_cases() {
  return {
      {"a_link_to_a_private_directory",
       [](const cache_place& c) {
         fs::rename(c.cache, c.xdg + "/elsewhere");
         fs::create_directory_symlink("elsewhere", c.cache);
       }},
      {"open_to_the_group", [](const cache_place& c) { ASSERT_EQ(chmod(c.cache.c_str(), 0750), 0); }},
      {"open_to_all", [](const cache_place& c) { ASSERT_EQ(chmod(c.cache.c_str(), 0777), 0); }},
      {"closed_to_its_owner", [](const cache_place& c) { ASSERT_EQ(chmod(c.cache.c_str(), 0500), 0); }},
      {"another_users",
       [](const cache_place& c) { ASSERT_EQ(chown(c.cache.c_str(), 65534, 65534), 0); }, true},
  };
}

class unpack_cache_hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(unpack_cache_hostile, the_directory_is_left_alone) {
  if (!container_read(container::gzip) || !container_read(container::xz)) GTEST_SKIP() << "gzip or xz not read";
  if (GetParam().as_root && geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  const cache_place c;
  const std::string gz = packed(container::gzip, own_disk(), c.dir), xz = packed(container::xz, own_disk(), c.dir);
  const std::string entry = kept_entry(gz, c);
  ASSERT_FALSE(entry.empty());
  const std::string name = fs::path(entry).filename().string();
  GetParam().make(c);
  const struct stat before = lstat_of(entry);
  for (const std::string& file : {gz, xz}) {
    const tool_result r = super_of(file, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(own_disk())) << file;
  }
  // Not written (no entry for xz), and not even used (the entry's times stay).
  EXPECT_EQ(names_in(c.cache), std::vector<std::string>{name});
  const struct stat after = lstat_of(entry);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(directories, unpack_cache_hostile, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case>& i) { return std::string(i.param.name); });

TEST(unpack_cache, a_cache_that_cannot_be_made_fails_no_run) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  const std::string file = c.dir + "/a-file";
  fx_write_text(file, "");
  const tool_env places[] = {
      {{"XDG_CACHE_HOME", file}},                                  // not a directory
      {{"XDG_CACHE_HOME", file + "/below"}},                       // below a file
      {{"XDG_CACHE_HOME", "relative"}, {"HOME", file}},            // ignored, and HOME a file
      {{"XDG_CACHE_HOME", tool_unset}, {"HOME", tool_unset}},      // nowhere at all
  };
  for (const tool_env& env : places) {
    for (int round = 0; round < 2; ++round) {
      const tool_result r = super_of(container, c, env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, shown(own_disk()));
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(text_of(file), "");
}

TEST(unpack_cache, nothing_is_made_in_another_users_directory) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run with another user's HOME";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  const std::string home = c.dir + "/theirs", xdg = c.dir + "/their-cache";
  for (const std::string& d : {home, xdg}) {
    fs::create_directory(d);
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  }
  const tool_env envs[] = {{{"XDG_CACHE_HOME", tool_unset}, {"HOME", home}}, {{"XDG_CACHE_HOME", xdg}}};
  for (const tool_env& env : envs) {
    const tool_result r = super_of(container, c, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(own_disk()));
  }
  EXPECT_EQ(names_in(home), std::vector<std::string>{});
  EXPECT_EQ(names_in(xdg), std::vector<std::string>{});
}

TEST(unpack_cache, a_relative_xdg_cache_home_gives_the_one_under_home) {
  if (!container_read(container::gzip)) GTEST_SKIP() << "this build does not read gzip";
  const cache_place c;
  const std::string container = packed(container::gzip, own_disk(), c.dir);
  const std::string home = c.dir + "/home";
  fs::create_directory(home);
  const tool_result r = super_of(container, c, {{"XDG_CACHE_HOME", "xdg"}, {"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(home + "/.cache/kx").size(), 1u);
  EXPECT_EQ(lstat_of(home + "/.cache").st_mode & 07777, 0700u);
}

TEST(unpack_cache, runs_at_once_leave_it_whole) {
  const cache_place c;
  const std::vector<std::string> files = three_containers(c);
  if (files.empty()) GTEST_SKIP() << "this build lacks one of gzip, bzip2, xz";
  // Sized by a first entry, kept apart from the one the runs fill.
  const cache_place sizing;
  ASSERT_EQ(super_of(files[0], sizing).status, 0);
  const uint64_t bound = used_by(only_entry(sizing)) * 5 / 2;
  const tool_env bounded = {{"KXCACHE", std::to_string(bound >> 10) + "K"}};
  constexpr int runners = 6, rounds = 3;
  std::vector<std::vector<tool_result>> results(runners);
  std::vector<std::thread> threads;
  for (int t = 0; t < runners; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds * 3; ++i) results[t].push_back(super_of(files[(t + i) % 3], c, bounded));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<tool_result>& rs : results) {
    for (const tool_result& r : rs) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, shown(own_disk()));
    }
  }
  uint64_t total = 0;
  for (const std::string& n : names_in(c.cache)) {
    EXPECT_EQ(n.find(".new-"), std::string::npos) << n;
    total += used_by(c.cache + "/" + n);
  }
  EXPECT_LE(total, bound);
  // What is left is served whole.
  for (const std::string& f : files) EXPECT_EQ(super_of(f, c, bounded).out, shown(own_disk()));
}

}  // namespace
