// kxls --complete, the listing mode of the shell completion: the words a partly typed
// location can grow into, exactly, in directory order; devices from the drive variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/cat_cp_support.h"

namespace {

using cat_cp_test::write_image;

const std::string& image() {
  static const std::string path = [] {
    fx_fs f = fx_new_fs(2, 1440, 64);
    const uint16_t usr = fx_mkdir(f, 1, "usr");
    fx_file(f, fx_mkdir(f, usr, "src"), "main.c", "");
    fx_file(f, usr, "notes", "n\n");
    fx_file(f, usr, "news", "n\n");
    fx_file(f, 1, "line\nend", "");
    fx_file(f, 1, "with space", "");
    fx_file(f, 1, ".hidden", "");
    const uint16_t unreadable = fx_mkdir(f, 1, "unreadable");
    fx_file(f, 1, "tosrc", "usr/src", 0120777);
    fx_file(f, 1, "tonotes", "/usr/notes", 0120777);
    fx_file(f, 1, "tonowhere", "/none", 0120777);
    fx_bytes img = fx_build(f);
    fx_set_size(f, img, unreadable, 64 * 1024 * 1024);  // a directory of impossible size
    return write_image(img, "complete.img");
  }();
  return path;
}

tool_result complete(const std::string& word, tool_env env = {}) {
  if (!env.count("KXFD0")) env["KXFD0"] = image();
  if (!env.count("KXCWD")) env["KXCWD"] = tool_unset;
  return run_tool("kxls", {"--complete", word}, env);
}

TEST(kxls_complete, the_words_a_location_can_grow_into) {
  struct word_case {
    std::string word;
    std::string cwd;  // KXCWD, or none
    std::string out;
  };
  const std::vector<word_case> cases = {
      {"fd0:/", "", "fd0:/usr/\nfd0:/with space\nfd0:/.hidden\nfd0:/unreadable/\nfd0:/tosrc/\nfd0:/tonotes\nfd0:/tonowhere\n"},
      {"fd0:/tosrc/", "", "fd0:/tosrc/main.c\n"},  // through the link
      {"fd0:/to", "", "fd0:/tosrc/\nfd0:/tonotes\nfd0:/tonowhere\n"},
      {"fd0:/u", "", "fd0:/usr/\nfd0:/unreadable/\n"},
      {"fd0:/usr/", "", "fd0:/usr/src/\nfd0:/usr/notes\nfd0:/usr/news\n"},
      {"fd0:/usr/ne", "", "fd0:/usr/news\n"},
      {"fd0:/usr/nothing", "", ""},
      {"fd0:/usr/notes/", "", ""},  // a file is no directory
      {"fd0:/missing/", "", ""},
      {"fd0:/unreadable/", "", ""},  // the damaged directory's own message goes to standard error
      {"fd0:usr/n", "fd0:/", "fd0:usr/notes\nfd0:usr/news\n"},
      {"fd0:", "fd0:/usr", "fd0:src/\nfd0:notes\nfd0:news\n"},
      {"", "", "fd0:\n"},
      {"f", "", "fd0:\n"},
      {"h", "", ""},
      {"n", "fd0:/usr/", "notes\nnews\n"},
      {"", "fd0:/usr/", "fd0:\nsrc/\nnotes\nnews\n"},
      {"/u", "fd0:/usr/", "/usr/\n/unreadable/\n"},
      {"fdx:/", "", ""},
      {std::string(1100, 'a'), "", ""},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE("'" + c.word.substr(0, 40) + "' with KXCWD " + c.cwd);
    const tool_result r = complete(c.word, c.cwd.empty() ? tool_env{} : tool_env{{"KXCWD", c.cwd}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(kxls_complete, devices_of_the_drives_that_are_set_and_hold_minix) {
  const std::string corpus = test_data_path("corpus/");
  const tool_env drives = {{"KXFD0", corpus + "v1-floppy.img"},
                           {"KXFD1", corpus + "missing.img"},  // set, but no image
                           {"KXFD2", corpus + "disk0.img"},    // no file system at its start
                           {"KXHD0", corpus + "disk0.img"},
                           {"KXHD5", corpus + "disk1.img"}};
  tool_result r = complete("", drives);
  EXPECT_EQ(r.out, "fd0:\nhd3:\nhd1a:\nhd1b:\nhd7:\n");
  r = complete("hd1", drives);
  EXPECT_EQ(r.out, "hd1a:\nhd1b:\n");
  r = complete("hd7:/e", drives);
  EXPECT_EQ(r.out, "hd7:/etc/\n");
  r = complete("", {{"KXFD0", ""}});  // set empty: no drive
  EXPECT_EQ(r.out, "");
}

}  // namespace
