// A member of an archive named after a '#' in the drive variable: the one named is read, an
// archive of several images with none named is refused listing them, a missing member is
// refused naming it, and a member named on a file that holds none is refused.
#include <gtest/gtest.h>

#include "tests/support/containers.h"
#include "tests/support/corpus.h"
#include "tests/support/run_tool.h"

namespace {

struct member_case {
  const char* name;
  container kind;     // of the file the variable names
  std::string member; // after the '#'
  int status;
  std::string err;    // the message of the refusal; empty: the member is read
};

void PrintTo(const member_case& c, std::ostream* os) { *os << c.name; }

const std::string v1 = "v1-floppy.img", v2 = "v2-floppy.img";

std::vector<member_case> cases() {
  return {
      {"zip_member_named", container::zip, v2, 0, ""},
      {"sevenzip_member_named", container::sevenzip, v1, 0, ""},
      {"zip_none_named", container::zip, "", 1,
       "zip: the archive holds 2 files (v1-floppy.img, v2-floppy.img): name the one to read after a '#', as "
       "'@#v1-floppy.img'"},
      {"sevenzip_none_named", container::sevenzip, "", 1,
       "7z: the archive holds 2 files (v1-floppy.img, v2-floppy.img): name the one to read after a '#', as "
       "'@#v1-floppy.img'"},
      {"zip_member_missing", container::zip, "ROOT.MNX", 1, "zip: the archive holds no file 'ROOT.MNX'"},
      {"gzip_holds_no_members", container::gzip, v2, 1,
       "gzip: a gzip file holds one image, no members: cannot pick 'v2-floppy.img'"},
      {"imd_holds_no_members", container::imd, v2, 1,
       "ImageDisk: a floppy image holds no members: cannot pick 'v2-floppy.img'"},
  };
}

std::string case_name(const testing::TestParamInfo<member_case>& info) { return info.param.name; }

class archive_members : public testing::TestWithParam<member_case> {};

TEST_P(archive_members, chosen_or_refused) {
  const member_case& c = GetParam();
  if (!container_read(c.kind)) GTEST_SKIP() << "this build does not read it";
  const std::string one = corpus_find("v1-floppy--whole").image, two = corpus_find("v2-floppy--whole").image;
  const std::string dir = fx_temp_dir();
  const std::string file = c.kind == container::zip || c.kind == container::sevenzip
                               ? make_archive(c.kind, {one, two}, dir, std::string("disks.") + (c.kind == container::zip ? "zip" : "7z"))
                               : make_container(c.kind, one, dir);
  const std::string value = c.member.empty() ? file : file + "#" + c.member;
  const tool_result got = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", value}});
  EXPECT_EQ(got.status, c.status) << got.err;
  if (c.err.empty()) {
    const tool_result want = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", c.member == v1 ? one : two}});
    EXPECT_EQ(want.status, 0);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    return;
  }
  std::string reason = c.err;
  if (const size_t at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, file);
  EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1), "kx: KXFD0: cannot read '" + file + "': " + reason + "\n");
  EXPECT_EQ(got.out, "");
}

TEST(archive_members, named_on_a_raw_image_refused) {
  const std::string raw = corpus_find("v1-floppy--whole").image;
  const tool_result got = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", raw + "#ROOT.MNX"}});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1),
            "kx: KXFD0: cannot read '" + raw + "': no archive holds 'ROOT.MNX': the file is not an archive\n");
}

// 7z keeps names in UTF-16 (and marks zip names as UTF-8): a name beyond ASCII is listed, and
// picked, in UTF-8 whatever locale the tool runs in.
TEST(archive_members, names_beyond_ascii_are_listed_and_picked_in_utf8) {
  const std::string dir = fx_temp_dir();
  const std::string accented = "\xc3\xa9t\xc3\xa9.img";
  const std::string one = dir + "/" + accented, two = dir + "/b.img";
  ASSERT_TRUE(run_quietly("cp " + corpus_find("v1-floppy--whole").image + " '" + one + "' && cp " +
                          corpus_find("v2-floppy--whole").image + " " + two));
  const tool_result want = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", one}});
  for (const container kind : {container::sevenzip, container::zip}) {
    if (!container_read(kind)) continue;
    const std::string file = make_archive(kind, {two, one}, dir, kind == container::zip ? "names.zip" : "names.7z");
    SCOPED_TRACE(file);
    for (const char* lang : {"C", "C.UTF-8"}) {
      const tool_result listed = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", file}, {"LC_ALL", lang}});
      EXPECT_NE(listed.err.find("(b.img, " + accented + ")"), std::string::npos) << listed.err;
      const tool_result picked = run_tool("kxsuper", {"fd0:"}, {{"KXFD0", file + "#" + accented}, {"LC_ALL", lang}});
      EXPECT_EQ(picked.status, 0) << picked.err;
      EXPECT_EQ(picked.out, want.out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(archives, archive_members, testing::ValuesIn(cases()), case_name);

}  // namespace
