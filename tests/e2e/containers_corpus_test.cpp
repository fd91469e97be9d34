// Every corpus floppy as ImageDisk, TeleDisk (plain and advanced-compressed), CopyQM, and
// compressed with gzip, xz, bzip2 and zstd or held in zip, 7z and tar (plain and compressed);
// the first corpus disk in the compressed forms and archives, and each archive also with a
// second member beside the image, named after a '#'. Every tool's run on the container gives what it gives
// on the raw image, byte for byte and status for status: kxsuper and kxsuper -a, kxls -laR of
// every file system, kxcat of every file, kxcwd into every directory, and the tree kxcp -R -p
// writes of every file system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/host_files.h"
#include "tests/support/run_tool.h"

namespace {

struct container_case {
  std::string image;  // the image's name in the corpus
  container_kind kind;
  bool second_member = false;
};

void PrintTo(const container_case& c, std::ostream* os) {
  *os << c.image << " in " << c.kind.name << (c.second_member ? " with a second member" : "");
}

std::vector<container_case> cases() {
  std::vector<container_case> out;
  for (const std::string image : {"v1-floppy.img", "v2-floppy.img", "v2-720k.img", "disk0.img"}) {
    for (const container_kind& k : container_kinds()) {
      if (k.floppy_only && image == "disk0.img") continue;
      out.push_back({image, k});
      if (container_holds_members(k.kind)) out.push_back({image, k, true});
    }
  }
  return out;
}

std::string case_name(const testing::TestParamInfo<container_case>& info) {
  std::string s = info.param.image.substr(0, info.param.image.find('.')) + "_" + info.param.kind.name +
                  (info.param.second_member ? "_with_a_second_member" : "");
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// What one run gave, as text to compare.
std::string outcome(const std::string& what, const tool_result& r) {
  return what + "\nstatus " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

// The tree a copy wrote: each entry's path, type and permissions, time, and content or target.
std::string tree_of(const std::string& dir) {
  std::string s;
  for (const std::string& name : names_below(dir)) {
    const std::string path = dir + "/" + name;
    const struct stat st = lstat_of(path);
    s += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " ";
    if (S_ISREG(st.st_mode)) {
      const fx_bytes b = fx_read_file(path);
      s += sha256_hex(std::string(b.begin(), b.end()));
    } else if (S_ISLNK(st.st_mode)) {
      s += std::filesystem::read_symlink(path).string();
    }
    s += "\n";
  }
  return s;
}

// Every run of the tools on the drive `var` = `path` holding the image's file systems.
std::vector<std::string> transcript(const std::vector<corpus_fs>& filesystems, const std::string& var,
                                    const std::string& path) {
  const tool_env env = {{var, path}, {"KXCWD", tool_unset}};
  std::vector<std::string> out;
  auto run = [&](const std::string& tool, const std::vector<std::string>& args) {
    std::string what = tool;
    for (const std::string& a : args) what += " " + a;
    out.push_back(outcome(what, run_tool(tool, args, env, "", 120)));
  };
  run("kxsuper", {"-a"});
  for (const corpus_fs& fs : filesystems) {
    const std::string dev = fs.device + ":";
    run("kxsuper", {dev});
    run("kxls", {"-laR", dev + "/"});
    const std::string copy = fx_temp_dir() + "/tree";
    const tool_result cp = run_tool("kxcp", {"-R", "-p", dev + "/", copy}, env, "", 120);
    out.push_back(outcome("kxcp -R -p " + dev + "/", cp) + (present(copy) ? tree_of(copy) : "no tree\n"));
    for (const corpus_record& r : corpus_records(fs.name)) {
      if (r.type == "file") run("kxcat", {dev + r.path});
      if (r.type == "dir") run("kxcwd", {dev + r.path});
    }
  }
  return out;
}

class containers_corpus : public testing::TestWithParam<container_case> {};

TEST_P(containers_corpus, every_tool_reads_what_it_reads_on_the_raw_image) {
  const container_case& c = GetParam();
  if (!container_read(c.kind.kind)) GTEST_SKIP() << "this build does not read " << c.kind.name;
  std::vector<corpus_fs> filesystems;
  for (const corpus_fs& fs : corpus_filesystems()) {
    if (fs.image.size() >= c.image.size() && fs.image.compare(fs.image.size() - c.image.size(), c.image.size(), c.image) == 0) {
      filesystems.push_back(fs);
    }
  }
  ASSERT_FALSE(filesystems.empty());
  const std::string raw = filesystems[0].image, var = filesystems[0].var;
  std::string packed;
  if (c.second_member) {
    const std::string dir = raw.substr(0, raw.rfind('/')), name = raw.substr(raw.rfind('/') + 1);
    const std::string other = dir + "/" + (name == "v1-floppy.img" ? "v2-floppy.img" : "v1-floppy.img");
    packed = make_archive(c.kind.kind, {raw, other}, fx_temp_dir(), "disks." + container_extension(c.kind.kind)) +
             "#" + name;
  } else {
    packed = make_container(c.kind.kind, raw, fx_temp_dir());
  }
  ASSERT_FALSE(packed.empty());
  const std::vector<std::string> want = transcript(filesystems, var, raw);
  const std::vector<std::string> got = transcript(filesystems, var, packed);
  ASSERT_EQ(got.size(), want.size());
  size_t ok_runs = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]);
    ok_runs += want[i].find("\nstatus 0\n") != std::string::npos;
  }
  EXPECT_GT(ok_runs, want.size() / 2) << "most runs on the raw image succeed";
}

INSTANTIATE_TEST_SUITE_P(corpus, containers_corpus, testing::ValuesIn(cases()), case_name);

}  // namespace
