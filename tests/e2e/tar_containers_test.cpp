// Tars of every layout GNU tar writes, known by their own headers (the ustar magic, or an old
// tar's checksum alone), a sparse member whose last hole runs to its end, and the members a
// tar keeps under "./": each read as the raw image reads, in kxsuper and kxls -laR.
#include <gtest/gtest.h>

#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/run_tool.h"

namespace {

struct tar_case {
  const char* name;
  std::string options;  // of tar -c
  std::string packer;   // a pipe after it, or none
  std::string image;    // the corpus image put in it, or a sparse copy: "sparse"
  std::string member;   // named after a '#', or none
};

void PrintTo(const tar_case& c, std::ostream* os) { *os << c.name; }
std::string case_name(const testing::TestParamInfo<tar_case>& info) { return info.param.name; }

std::vector<tar_case> cases() {
  return {
      {"v7_known_by_its_checksum", "--format=v7", "", "v1-floppy.img", ""},
      {"oldgnu", "--format=oldgnu", "", "v2-floppy.img", ""},
      {"gnu_gzip", "--format=gnu", "gzip -c", "v2-720k.img", ""},
      {"ustar_xz", "--format=ustar", "xz -c", "disk0.img", ""},
      {"posix_zstd", "--format=posix", "zstd -q -c", "v1-floppy.img", ""},
      {"v7_bzip2", "--format=v7", "bzip2 -c", "v2-floppy.img", ""},
      {"sparse_gnu_with_its_last_hole", "--format=gnu -S", "", "sparse", ""},
      {"sparse_posix_xz_with_its_last_hole", "--format=posix -S", "xz -c", "sparse", ""},
      {"member_under_dot_slash", "", "gzip -c", "v1-floppy.img", "v1-floppy.img"},
  };
}

// kxsuper of the drive and kxls -laR of its file system, as text to compare.
std::string readings(const std::string& var, const std::string& value, const std::string& device) {
  const tool_env env = {{var, value}, {"KXCWD", tool_unset}};
  std::string s;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"kxsuper", device + ":"}, {"kxls", "-laR", device + ":/"}}) {
    const tool_result r = run_tool(args[0], {args.begin() + 1, args.end()}, env, "", 120);
    s += args[0] + " status " + std::to_string(r.status) + "\n" + r.out + r.err;
  }
  return s;
}

class tar_containers : public testing::TestWithParam<tar_case> {};

TEST_P(tar_containers, read_as_the_raw_image) {
  const tar_case& c = GetParam();
  if (!container_read(container::tar)) GTEST_SKIP() << "this build does not read tar";
  const std::string dir = fx_temp_dir();
  const bool sparse = c.image == "sparse";
  const std::string image = sparse ? "v1-floppy.img" : c.image;
  std::string raw, var, device;
  for (const corpus_fs& f : corpus_filesystems()) {
    if (f.image.size() > image.size() && f.image.compare(f.image.size() - image.size(), image.size(), image) == 0) {
      raw = f.image, var = f.var, device = f.device;
      break;
    }
  }
  std::string name = image;
  if (sparse) {
    // The floppy with a hole of 20 MiB after it: a superfloppy whose last bytes are no data.
    const std::string copy = dir + "/sparse.img";
    ASSERT_TRUE(run_quietly("cp " + raw + " " + copy + " && truncate -s 21M " + copy));
    raw = copy, name = "sparse.img";
  }
  ASSERT_FALSE(raw.empty());
  const std::string from = raw.substr(0, raw.rfind('/'));
  const std::string out = dir + "/image.tar";
  // With a member named, a second one beside it, both kept under "./".
  const std::string members = c.member.empty() ? name : "./" + name + " ./" + (name == "v1-floppy.img" ? "v2-floppy.img" : "v1-floppy.img");
  ASSERT_TRUE(run_quietly("cd " + from + " && tar " + c.options + " -cf - " + members +
                          (c.packer.empty() ? "" : " | " + c.packer) + " > " + out));
  const std::string value = c.member.empty() ? out : out + "#" + c.member;
  const std::string want = readings(var, raw, device);
  EXPECT_NE(want.find("kxls status 0\n"), std::string::npos) << want;
  EXPECT_EQ(readings(var, value, device), want);
}

INSTANTIATE_TEST_SUITE_P(tars, tar_containers, testing::ValuesIn(cases()), case_name);

}  // namespace
