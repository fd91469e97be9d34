// Symbolic links, FIFOs and sockets end to end on a built image: how kxls shows them, and how
// every tool follows links in the paths it is given (relative and absolute targets, "..",
// chains, loops, the limit of 40 links per lookup, dangling and damaged links).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/e2e/ls_support.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

using ls_test::long_line;
using session_test::file_with;
using session_test::own_session;
using session_test::vars_of;

const int32_t old_time = fx_utc(1997, 3, 5, 14, 7);
const std::string d = "Mar 05  1997";
const std::string readme = "read me\n";
const std::string damaged = "Symbolic link is damaged: impossible size or no data zone";

// /          abs -> /src/README, bad/, chain -> hop, dangling -> /no/such, hop -> usr,
//            long -> (300 characters), loop1 -> loop2, loop2 -> loop1, many/, root -> /,
//            self -> self, special/, src/, term -> "src\0", usr -> src, fit -> "src" and 268 "/"
//            (271 characters), overfit (272), dots -> 129 times "./" and src: targets past what
//            DOS paths held
// /src       README, lib/, up -> ..
// /src/lib   libc.a, back -> ../../usr/README
// /many      n1 -> ../src/README, n2 -> n1, ... n41 -> n40; d1 -> ../src, d2 -> d1, ... d41
// /bad       fine -> ../src, and links without a zone, of 1025 bytes and of size -1
// /special   fifo, sock
const std::string& image_path() {
  static const std::string built = [] {
    fx_fs fs = fx_new_fs(2, 1440, 256);
    const uint16_t src = fx_mkdir(fs, 1, "src");
    fx_file(fs, src, "README", readme);
    const uint16_t lib = fx_mkdir(fs, src, "lib");
    fx_file(fs, lib, "libc.a", "archive");
    fx_symlink(fs, lib, "back", "../../usr/README");
    fx_symlink(fs, src, "up", "..");
    fx_symlink(fs, 1, "usr", "src");
    fx_symlink(fs, 1, "abs", "/src/README");
    fx_symlink(fs, 1, "dangling", "/no/such");
    fx_symlink(fs, 1, "chain", "hop");
    fx_symlink(fs, 1, "hop", "usr");
    fx_symlink(fs, 1, "loop1", "loop2");
    fx_symlink(fs, 1, "loop2", "loop1");
    fx_symlink(fs, 1, "self", "self");
    fx_symlink(fs, 1, "root", "/");
    fx_symlink(fs, 1, "long", std::string(300, 'a'));
    fx_symlink(fs, 1, "fit", "src" + std::string(268, '/'));       // 271 characters
    fx_symlink(fs, 1, "overfit", "src" + std::string(269, '/'));   // 272
    std::string dots;
    for (int i = 0; i < 129; ++i) dots += "./";
    fx_symlink(fs, 1, "dots", dots + "src");  // 130 components
    fx_file(fs, 1, "term", std::string("src\0", 4), 0120777);
    const uint16_t many = fx_mkdir(fs, 1, "many");
    fx_symlink(fs, many, "n1", "../src/README");
    fx_symlink(fs, many, "d1", "../src");
    for (int i = 2; i <= 41; ++i) {
      fx_symlink(fs, many, "n" + std::to_string(i), "n" + std::to_string(i - 1));
      fx_symlink(fs, many, "d" + std::to_string(i), "d" + std::to_string(i - 1));
    }
    const uint16_t bad = fx_mkdir(fs, 1, "bad");
    fx_symlink(fs, bad, "fine", "../src");
    fx_node nozone;
    nozone.mode = 0120777;
    nozone.raw_zones = true;
    nozone.size_given = true;
    nozone.size = 5;
    fx_link(fs, bad, "nozone", fx_new_node(fs, nozone));
    const uint16_t oversize = fx_symlink(fs, bad, "oversize", "../src");
    const uint16_t negative = fx_symlink(fs, bad, "negative", "../src");
    const uint16_t special = fx_mkdir(fs, 1, "special");
    fx_file(fs, special, "fifo", "", 010644);
    fx_file(fs, special, "sock", "", 0140755);
    for (fx_node& n : fs.nodes) n.atime = n.mtime = n.ctime = old_time;
    fx_bytes img = fx_build(fs);
    fx_set_size(fs, img, oversize, 1025);
    fx_set_size(fs, img, negative, -1);
    const std::string path = fx_temp_dir() + "/links.img";
    fx_write_file(path, img);
    return path;
  }();
  return built;
}

tool_env on_fd0(tool_env more = {}) {
  more["KXFD0"] = image_path();
  if (!more.count("KXCWD")) more["KXCWD"] = tool_unset;
  return more;
}

tool_result kxls(const std::vector<std::string>& args, tool_env more = {}) {
  return ls_test::kxls(args, on_fd0(std::move(more)));
}

tool_result kxcat(const std::vector<std::string>& args, tool_env more = {}) {
  return run_tool("kxcat", args, on_fd0(std::move(more)));
}

std::string link_line(const std::string& name, const std::string& target, unsigned long size) {
  return long_line("lrwxrwxrwx", 1, "0", "0", size, d, name + " -> " + target);
}

const std::string src_names = "README\nlib\nup\n\n";
const std::string too_many = "Too many levels of symbolic links: ";

std::string dots_target() {
  std::string t;
  for (int i = 0; i < 129; ++i) t += "./";
  return t + "src";
}

std::string dir_line(const std::string& name, unsigned links, unsigned long size) {
  return long_line("drwxr-xr-x", links, "0", "0", size, d, name);
}

// ------------------------------------------------------------------------------ listing

TEST(links_listing, long_lines_end_with_the_target) {
  const tool_result r = kxls({"-l", "fd0:/"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "total 20\n" + link_line("abs", "/src/README", 11) + dir_line("bad", 2, 96) +
                       link_line("chain", "hop", 3) + link_line("dangling", "/no/such", 8) +
                       link_line("dots", dots_target(), 261) + link_line("fit", "src" + std::string(268, '/'), 271) +
                       link_line("hop", "usr", 3) + link_line("long", std::string(300, 'a'), 300) +
                       link_line("loop1", "loop2", 5) + link_line("loop2", "loop1", 5) + dir_line("many", 2, 1344) +
                       link_line("overfit", "src" + std::string(269, '/'), 272) + link_line("root", "/", 1) +
                       link_line("self", "self", 4) + dir_line("special", 2, 64) + dir_line("src", 3, 80) +
                       link_line("term", "src", 4) + link_line("usr", "src", 3) + "\n");
}

// -F marks a link "@" right after its name, before the target; FIFOs and sockets have theirs.
TEST(links_listing, marks_and_types_of_links_fifos_and_sockets) {
  const tool_result r = kxls({"-lF", "fd0:/special", "fd0:/src"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\nfd0:/special:\n\ntotal 4\n" + long_line("prw-r--r--", 1, "0", "0", 0, d, "fifo|") +
                       long_line("srwxr-xr-x", 1, "0", "0", 0, d, "sock=") + "\n" +
                       "\nfd0:/src:\n\ntotal 5\n" + long_line("-rw-r--r--", 1, "0", "0", 8, d, "README") +
                       dir_line("lib/", 2, 64) + link_line("up@", "..", 2) + "\n");
  EXPECT_EQ(kxls({"-F", "fd0:/special"}).out, "fifo|\nsock=\n\n");
  EXPECT_NE(kxls({"-Fi", "fd0:/src"}).out.find(" up@\n"), std::string::npos);
}

// The short formats show the name alone: no target is read, so a damaged link costs nothing.
TEST(links_listing, short_formats_do_not_read_targets) {
  const tool_result r = kxls({"-1", "fd0:/bad"});
  EXPECT_EQ(r.out, "fine\nnegative\nnozone\noversize\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A damaged link shows "?" as its target and a message; the listing goes on, status 1.
TEST(links_listing, damaged_links_show_a_question_mark) {
  const tool_result r = kxls({"-l", "fd0:/bad", "fd0:/special"});
  EXPECT_EQ(r.out, "\nfd0:/bad:\n\ntotal 6\n" + link_line("fine", "../src", 6) +
                       link_line("negative", "?", 4294967295ul) + link_line("nozone", "?", 5) +
                       link_line("oversize", "?", 1025) + "\n" + "\nfd0:/special:\n\ntotal 4\n" +
                       long_line("prw-r--r--", 1, "0", "0", 0, d, "fifo") +
                       long_line("srwxr-xr-x", 1, "0", "0", 0, d, "sock") + "\n");
  // The messages come as the directory is read, in its own order.
  EXPECT_EQ(r.err, "kxls: /bad/nozone: " + damaged + "\nkxls: /bad/oversize: " + damaged +
                       "\nkxls: /bad/negative: " + damaged + "\n");
  EXPECT_EQ(r.status, 1);
}

// -d shows the link itself, whatever it leads to or whether it leads anywhere; a "/" after it
// names the directory it leads to, as for ls.
TEST(links_listing, d_lists_the_link_itself) {
  struct {
    std::string arg, line;
  } cases[] = {
      {"fd0:/usr", link_line("usr", "src", 3)},
      {"fd0:/dangling", link_line("dangling", "/no/such", 8)},
      {"fd0:/loop1", link_line("loop1", "loop2", 5)},
      {"fd0:/src/up", link_line("up", "..", 2)},
      // Components before the last are followed.
      {"fd0:/usr/lib/back", link_line("back", "../../usr/README", 16)},
      {"fd0:/usr/lib", dir_line("lib", 2, 64)},
      {"fd0:/usr/", dir_line("usr", 3, 80)},
      {"fd0:/usr//", dir_line("usr", 3, 80)},
      {"fd0:/chain/", dir_line("chain", 3, 80)},
      {"fd0:/many/d40/", dir_line("d40", 3, 80)},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls({"-ld", c.arg});
    EXPECT_EQ(r.out, "total 1\n" + c.line + "\n") << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_EQ(r.status, 0) << c.arg;
  }
  EXPECT_EQ(kxls({"-d", "fd0:/usr"}).out, "usr\n\n");
  // The current directory always ends in "/".
  EXPECT_EQ(kxls({"-ld"}, {{"KXCWD", "fd0:/usr"}}).out, "total 1\n" + dir_line("usr", 3, 80) + "\n");
  const tool_result bad = kxls({"-ld", "fd0:/bad/nozone"});
  EXPECT_EQ(bad.out, "total 1\n" + link_line("nozone", "?", 5) + "\n");
  EXPECT_EQ(bad.err, "kxls: /bad/nozone: " + damaged + "\n");
  EXPECT_EQ(bad.status, 1);
}

// Each location given is followed to what it names, as ls does.
TEST(links_listing, a_location_that_is_a_link_lists_its_directory) {
  struct {
    std::string arg, out;
  } cases[] = {
      {"fd0:/usr", src_names},
      {"fd0:/usr/", src_names},
      {"fd0:/chain", src_names},         // chain -> hop -> usr -> src
      {"fd0:/term", src_names},          // a terminator after the target
      {"fd0:/fit", src_names},           // a target of 271 characters
      {"fd0:/overfit", src_names},       // 272
      {"fd0:/dots", src_names},          // 130 components
      {"fd0:/usr/lib", "back\nlibc.a\n\n"},
      {"fd0:/usr/up/src/lib", "back\nlibc.a\n\n"},
      {"fd0:/usr/up/usr/up/usr", src_names},
      {"fd0:/src/lib/../up/usr/..", "abs\nbad\nchain\ndangling\ndots\nfit\nhop\nlong\nloop1\nloop2\nmany\noverfit\n"
                                    "root\nself\nspecial\nsrc\nterm\nusr\n\n"},
      {"fd0:/root/usr", src_names},
      {"fd0:/many/d40", src_names},                 // 40 links: the most one lookup follows
      {"fd0:/many/d20/../many/d20", src_names},     // 40 in two places of one path
  };
  for (const auto& c : cases) {
    const tool_result r = kxls({c.arg});
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_EQ(r.status, 0) << c.arg;
  }
  // The current directory through a link, and a relative location under it.
  EXPECT_EQ(kxls({}, {{"KXCWD", "fd0:/usr/"}}).out, src_names);
  EXPECT_EQ(kxls({"lib"}, {{"KXCWD", "fd0:/usr"}}).out, "back\nlibc.a\n\n");
}

// -R lists links as links and never descends through them; a listing under a link is walked.
TEST(links_listing, recursion_never_descends_through_a_link) {
  const tool_result r = kxls({"-R", "fd0:/src"});
  EXPECT_EQ(r.out, "README\n\n/src/lib:\nback\nlibc.a\n\nup\n\n");
  EXPECT_EQ(r.status, 0);
  const tool_result u = kxls({"-lR", "fd0:/usr"});
  EXPECT_EQ(u.out, "total 5\n" + long_line("-rw-r--r--", 1, "0", "0", 8, d, "README") + "\n/usr/lib:\ntotal 4\n" +
                       link_line("back", "../../usr/README", 16) +
                       long_line("-rw-r--r--", 1, "0", "0", 7, d, "libc.a") + "\n" + link_line("up", "..", 2) + "\n");
  EXPECT_EQ(u.status, 0) << u.err;
  // From the root: every directory once, none reached through a link.
  const tool_result all = kxls({"-R", "fd0:/"});
  EXPECT_EQ(all.status, 0) << all.err;
  for (const std::string header : {"\n/bad:\n", "\n/many:\n", "\n/special:\n", "\n/src:\n", "\n/src/lib:\n"}) {
    EXPECT_NE(all.out.find(header), std::string::npos) << header;
  }
  for (const std::string header : {"\n/usr:\n", "\n/root:\n", "\n/chain:\n", "\n/src/up:\n", "\n/many/d1:\n"}) {
    EXPECT_EQ(all.out.find(header), std::string::npos) << header;
  }
}

TEST(links_listing, refusals) {
  struct {
    std::string arg, err;
    bool ends;  // the run ends there; otherwise the next location is listed
  } cases[] = {
      {"fd0:/dangling", "Cannot locate Minix directory '/dangling'\n", true},
      {"fd0:/usr/nothing", "Cannot locate Minix directory '/usr/nothing'\n", true},
      {"fd0:/abs", "Minix file '/abs' is not a directory\n", true},
      {"fd0:/usr/lib/back", "Minix file '/usr/lib/back' is not a directory\n", true},
      // A "/" after what is not a directory, a link to one too: no such directory.
      {"fd0:/abs/", "Cannot locate Minix directory '/abs/'\n", true},
      {"fd0:/src/README/", "Cannot locate Minix directory '/src/README/'\n", true},
      {"fd0:/long", "Cannot locate Minix directory '/long'\n", true},
      {"fd0:/loop1", too_many + "/loop1\n", false},
      {"fd0:/self", too_many + "/self\n", false},
      {"fd0:/loop2/x", too_many + "/loop2/x\n", false},
      {"fd0:/many/d41", too_many + "/many/d41\n", false},
      {"fd0:/many/d20/../many/d21", too_many + "/many/d20/../many/d21\n", false},
  };
  for (const auto& c : cases) {
    const tool_result r = kxls({c.arg, "fd0:/src/lib"});
    EXPECT_EQ(r.err, c.err) << c.arg;
    EXPECT_EQ(r.status, 1) << c.arg;
    const std::string head = "\n" + c.arg + ":\n\n";
    EXPECT_EQ(r.out, c.ends ? head : head + "\nfd0:/src/lib:\n\nback\nlibc.a\n\n") << c.arg;
  }
  // Under -d a loop before the last component is still a loop.
  const tool_result r = kxls({"-d", "fd0:/loop1/x"});
  EXPECT_EQ(r.err, too_many + "/loop1/x\n");
  EXPECT_EQ(r.status, 1);
}

// ------------------------------------------------------------------------------ kxcat, kxcp

TEST(links_files, kxcat_and_kxcp_follow_every_component) {
  for (const std::string path :
       {"/usr/README", "/abs", "/usr/lib/back", "/chain/README", "/root/src/README", "/many/n1", "/many/n40",
        "/src/up/usr/lib/../README", "/term/README", "/many/d39/README", "/bad/fine/README", "/fit/README",
        "/overfit/README", "/dots/README"}) {
    const tool_result r = kxcat({"fd0:" + path});
    EXPECT_EQ(r.out, readme) << path;
    EXPECT_EQ(r.err, "") << path;
    EXPECT_EQ(r.status, 0) << path;
  }
  EXPECT_EQ(kxcat({"README"}, {{"KXCWD", "fd0:/usr"}}).out, readme);
  EXPECT_EQ(kxcat({"lib/back"}, {{"KXCWD", "fd0:/chain/"}}).out, readme);

  const std::string dir = fx_temp_dir();
  const tool_result cp = run_tool("kxcp", {"-a", "fd0:/usr/lib/back", dir + "/readme.txt"}, on_fd0());
  EXPECT_EQ(cp.status, 0) << cp.err;
  const fx_bytes copied = fx_read_file(dir + "/readme.txt");
  EXPECT_EQ(std::string(copied.begin(), copied.end()), "read me\r\n\x1a");
}

TEST(links_files, kxcat_and_kxcp_refusals) {
  const std::string not_regular = "' is not a regular file\n";
  struct {
    std::string path, err;
  } cases[] = {
      {"/dangling", "Cannot locate Minix file '/dangling'\n"},
      {"/dangling/x", "Cannot locate Minix file '/dangling/x'\n"},
      {"/usr/nothing", "Cannot locate Minix file '/usr/nothing'\n"},
      {"/usr", "Minix file '/usr" + not_regular},
      {"/root", "Minix file '/root" + not_regular},
      {"/special/fifo", "Minix file '/special/fifo" + not_regular},
      {"/special/sock", "Minix file '/special/sock" + not_regular},
      {"/loop1", too_many + "/loop1\n"},
      {"/self/x", too_many + "/self/x\n"},
      {"/many/n41", too_many + "/many/n41\n"},
      {"/many/d1/../many/n40", too_many + "/many/d1/../many/n40\n"},
      {"/bad/nozone/README", "get_inode: " + damaged + "\n"},
      {"/bad/oversize", "get_inode: " + damaged + "\n"},
      {"/bad/negative/x", "get_inode: " + damaged + "\n"},
      {"/long/x", "Cannot locate Minix file '/long/x'\n"},
      // A "/" after a file, or after a link to one: no such file.
      {"/abs/", "Cannot locate Minix file '/abs/'\n"},
      {"/src/README/", "Cannot locate Minix file '/src/README/'\n"},
      {"/usr/lib/back/", "Cannot locate Minix file '/usr/lib/back/'\n"},
  };
  const std::string dir = fx_temp_dir();
  for (const auto& c : cases) {
    const tool_result r = kxcat({"fd0:" + c.path});
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.status, 1) << c.path;
    const tool_result cp = run_tool("kxcp", {"fd0:" + c.path, dir + "/out"}, on_fd0());
    EXPECT_EQ(cp.err, c.err) << c.path;
    EXPECT_EQ(cp.status, 1) << c.path;
    EXPECT_FALSE(std::ifstream(dir + "/out").good()) << c.path;
  }
}

// ------------------------------------------------------------------------------ kxcwd

tool_result kxcwd(const own_session& s, const std::vector<std::string>& args) {
  return run_tool("kxcwd", args, s.env({{"KXFD0", image_path()}}));
}

// The path is stored as typed and resolved again by every later lookup, as a shell's cd does.
TEST(links_kxcwd, stores_the_path_as_typed) {
  const own_session s;
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"fd0:/usr", "fd0:/usr/"},     {"lib", "fd0:/usr/lib/"}, {"..", "fd0:/usr/"},
      {"up/chain", "fd0:/usr/up/chain/"}, {"/many/d40", "fd0:/many/d40/"}, {"fd0:/root", "fd0:/root/"},
      {"/dots", "fd0:/dots/"}, {"/overfit/", "fd0:/overfit/"},
  };
  for (const auto& [arg, location] : steps) {
    const tool_result r = kxcwd(s, {arg});
    EXPECT_EQ(r.out, "cd to " + location + "\n") << arg << r.err;
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(run_tool("kxpwd", {}, s.env()).out, location + "\n") << arg;
  }
  ASSERT_EQ(kxcwd(s, {"fd0:/chain"}).status, 0);
  const tool_env env = s.env({{"KXFD0", image_path()}});
  tool_result r = run_tool("kxls", {}, env);
  EXPECT_EQ(r.out, src_names) << r.err;
  r = run_tool("kxcat", {"README"}, env);
  EXPECT_EQ(r.out, readme) << r.err;
  r = run_tool("kxcat", {"lib/back"}, env);
  EXPECT_EQ(r.out, readme) << r.err;
}

TEST(links_kxcwd, refusals_leave_the_location) {
  const own_session s;
  s.write(file_with({"KXCWD=fd0:/src/"}));
  struct {
    std::string arg, err;
  } cases[] = {
      {"fd0:/abs", "Minix file '/abs' is not a directory\n"},
      {"fd0:/dangling", "No such Minix device or directory '/dangling'\n"},
      {"/usr/nothing", "No such Minix device or directory '/usr/nothing'\n"},
      {"fd0:/loop1", too_many + "/loop1\n"},
      {"fd0:/many/d41", too_many + "/many/d41\n"},
      {"/loop2/x", too_many + "/loop2/x\n"},
      {"/long", "No such Minix device or directory '/long'\n"},
      {"/abs/", "No such Minix device or directory '/abs/'\n"},
      {"/src/README/", "No such Minix device or directory '/src/README/'\n"},
      {"/bad/nozone", "get_inode: " + damaged + "\n"},
  };
  for (const auto& c : cases) {
    const tool_result r = kxcwd(s, {c.arg});
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(r.err, c.err) << c.arg;
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(vars_of(s.bytes()), std::vector<std::string>{"KXCWD=fd0:/src/"}) << c.arg;
  }
}

}  // namespace
