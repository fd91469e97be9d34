// The symbolic links of the reference corpus, written by the Linux kernel, followed by every
// tool. What each path leads to is worked out from the manifests alone, as the kernel resolves
// it: a relative target against the link's directory, an absolute one against the root, ".."
// as the parent that the directory's ".." entry names.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/cwd_pwd_session.h"
#include "tests/e2e/ls_support.h"
#include "tests/support/corpus.h"
#include "tests/support/run_tool.h"

namespace {

using session_test::own_session;

// Empty pieces are dropped, so leading, repeated and trailing slashes don't count: "/usr//lib/"
// gives "usr" and "lib". Directory records are split with it too, since their extra field holds
// the entry names separated by "/".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  std::string c;
  while (std::getline(in, c, '/')) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Expects an absolute path without a trailing slash. "/src/lib" gives "/src"; "/src" and "/" both
// give "/", so ".." at the root stays there.
std::string parent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The root is a case of its own because "//usr" would match no key in the map of records.
std::string child(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// A default-constructed value means missing; the path is filled in only for found.
struct resolution {
  enum { found, missing, loop } kind = missing;
  std::string path;  // the record reached
};

// The manifest of one filesystem, indexed by absolute path. The pointers that at() and links()
// hand out point into the map, so they hold only while the tree lives.
class corpus_tree {
 public:
  explicit corpus_tree(const std::string& fs) {
    for (const corpus_record& r : corpus_records(fs)) by_path_[r.path] = r;
  }
  const corpus_record* at(const std::string& path) const {
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : &it->second;
  }
  std::vector<const corpus_record*> links() const {
    std::vector<const corpus_record*> out;
    for (const auto& [p, r] : by_path_) {
      if (r.type == "symlink") out.push_back(&r);
    }
    return out;
  }

  // Walks the path one component at a time. The dir variable holds the place reached so far with
  // links already replaced, and pending holds what is still to be walked. With usr -> src,
  // "/usr/README" leaves dir at "/", turns pending into src, README and ends at "/src/README".
  resolution resolve(const std::string& path) const {
    std::deque<std::string> pending;
    for (const std::string& c : components(path)) pending.push_back(c);
    std::string dir = "/";
    int links = 0;
    while (!pending.empty()) {
      const std::string name = pending.front();
      pending.pop_front();
      const corpus_record* d = at(dir);
      // The last step may have reached a file, so this is where "file/x" and even "file/.." become
      // missing.
      if (!d || d->type != "dir") return {};
      std::string next;
      if (name == ".") {
        next = dir;
      } else if (name == "..") {
        next = parent(dir);
      } else {
        next = child(dir, name);
        if (!at(next)) return {};
      }
      const corpus_record& r = *at(next);
      if (r.type == "symlink") {
        // The count covers the whole lookup, not one component: 40 links are followed and the 41st
        // is a loop.
        if (++links > 40) return {resolution::loop, ""};
        const std::vector<std::string> target = components(r.extra);
        // The target goes ahead of the components still waiting. A relative one starts from dir,
        // which is still the directory that holds the link.
        pending.insert(pending.begin(), target.begin(), target.end());
        if (r.extra[0] == '/') dir = "/";
        continue;
      }
      // A link in last place never gets here unfollowed, as the branch above has already replaced
      // it by its target.
      if (pending.empty()) return {resolution::found, next};
      dir = next;
    }
    // Reached when nothing is left to walk without a last name, as for "/" itself or a final link
    // whose target is "/".
    return {resolution::found, dir};
  }

 private:
  std::map<std::string, corpus_record> by_path_;
};

// Every tool on one path, against what the manifest says it leads to.
void check_path(const corpus_fs& fs, const corpus_tree& tree, const std::string& path) {
  SCOPED_TRACE(fs.name + " " + path);
  const tool_env env = {{fs.var, fs.image}, {"KXCWD", tool_unset}};
  const std::string loc = fs.device + ":" + path;
  const resolution to = tree.resolve(path);
  ASSERT_NE(to.kind, resolution::loop);
  const tool_result cat = run_tool("kxcat", {loc}, env);
  const tool_result ls = ls_test::kxls({"-1af", loc}, env);
  // A session for this path alone: kxcwd stores its location in it, and kxpwd reads it back below.
  own_session s;
  const tool_result cwd = run_tool("kxcwd", {loc}, s.env(env));
  if (to.kind == resolution::missing) {
    EXPECT_EQ(cat.err, "Cannot locate Minix file '" + path + "'\n");
    EXPECT_EQ(ls.err, "Cannot locate Minix directory '" + path + "'\n");
    EXPECT_EQ(cwd.err, "No such Minix device or directory '" + path + "'\n");
    EXPECT_EQ(cat.status + ls.status + cwd.status, 3);
    return;
  }
  // Only found is left here. The record's extra field depends on its type: a SHA-256 in hex for a
  // file, the entry names for a directory, the target for a link.
  const corpus_record& r = *tree.at(to.path);
  if (r.type == "file") {
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(sha256_hex(cat.out), r.extra);
  } else {
    EXPECT_EQ(cat.err, "Minix file '" + path + "' is not a regular file\n");
  }
  if (r.type == "dir") {
    // The manifest's names are not sorted here, so the listing has to match their order as well.
    std::string names = ".\n..\n";
    for (const std::string& n : components(r.extra)) names += n + "\n";
    EXPECT_EQ(ls.out, names + "\n");
    EXPECT_EQ(ls.err, "");
    // The location keeps the path as typed, through the link, and not the resolved to.path.
    EXPECT_EQ(cwd.out, "cd to " + loc + "/\n") << cwd.err;
    EXPECT_EQ(run_tool("kxpwd", {}, s.env()).out, loc + "/\n");
  } else {
    EXPECT_EQ(ls.err, "Minix file '" + path + "' is not a directory\n");
    EXPECT_EQ(cwd.err, "Minix file '" + path + "' is not a directory\n");
  }
}

TEST(links_corpus, every_link_and_every_entry_behind_a_link_to_a_directory) {
  int links = 0, dangling = 0, to_dirs = 0, behind = 0;
  for (const corpus_fs& fs : corpus_filesystems()) {
    const corpus_tree tree(fs.name);
    for (const corpus_record* link : tree.links()) {
      ++links;
      check_path(fs, tree, link->path);
      const resolution to = tree.resolve(link->path);
      if (to.kind == resolution::missing) ++dangling;
      // Dangling links and links to anything but a directory have nothing behind them to check.
      if (to.kind != resolution::found || tree.at(to.path)->type != "dir") continue;
      ++to_dirs;
      // Through the link as a directory on the way: chains of links among them.
      for (const std::string& name : components(tree.at(to.path)->extra)) {
        ++behind;
        check_path(fs, tree, link->path + "/" + name);
      }
    }
  }
  // These minimums keep the test from passing on a corpus with few links or none, where the loops
  // would check next to nothing.
  EXPECT_GE(links, 10);
  EXPECT_GE(dangling, 1);
  EXPECT_GE(to_dirs, 3);
  EXPECT_GE(behind, 10);
}

// -d and the long format show each link itself with its target, as the manifest has it.
TEST(links_corpus, each_link_itself) {
  for (const corpus_fs& fs : corpus_filesystems()) {
    const corpus_tree tree(fs.name);
    std::vector<std::string> args = {"-ldn"};
    std::string expected;
    // kxls puts a header before each location only when it is given more than one.
    const bool headers = tree.links().size() > 1;
    for (const corpus_record* r : tree.links()) {
      args.push_back(fs.device + ":" + r->path);
      const std::string name = r->path.substr(r->path.rfind('/') + 1);
      if (headers) expected += "\n" + fs.device + ":" + r->path + ":\n\n";
      expected += "total 1\n";
      // Without -a a name starting with a dot gets no line, but its total and the blank line
      // remain.
      if (name[0] != '.') {
        expected += ls_test::long_line("lrwxrwxrwx", r->nlink, std::to_string(r->uid), std::to_string(r->gid),
                                       static_cast<unsigned long>(r->size),
                                       ls_test::date_text(static_cast<std::time_t>(r->mtime)), name + " -> " + r->extra);
      }
      expected += "\n";
    }
    // Only the option is there, so this filesystem has no links; kxls without a location would
    // list something else.
    if (args.size() == 1) continue;
    const tool_result out = ls_test::kxls(args, {{fs.var, fs.image}});
    EXPECT_EQ(out.err, "") << fs.name;
    EXPECT_EQ(out.status, 0) << fs.name;
    EXPECT_EQ(out.out, expected) << fs.name;
  }
}

// The visible floppy's /usr is a link to src: listed as src, and its files reached through it.
TEST(links_corpus, the_floppy_usr_is_its_src) {
  for (const corpus_fs& fs : corpus_filesystems()) {
    if (fs.name != "v2-floppy--whole") continue;
    const tool_env env = {{fs.var, fs.image}, {"KXCWD", tool_unset}};
    const tool_result usr = ls_test::kxls({"-lR", "fd0:/usr"}, env);
    const tool_result src = ls_test::kxls({"-lR", "fd0:/src"}, env);
    EXPECT_EQ(usr.status, 0) << usr.err;
    // Two empty listings would also compare equal below.
    EXPECT_GT(usr.out.size(), 100u);
    std::string renamed = src.out;
    // Only paths at the start of a line are renamed, which are the headers of -R; link targets
    // within a line stay. Both strings have 5 characters, so the step of 5 lands just past the
    // replacement.
    for (size_t at = 0; (at = renamed.find("\n/src", at)) != std::string::npos; at += 5) renamed.replace(at, 5, "\n/usr");
    EXPECT_EQ(usr.out, renamed);
    const tool_result root = ls_test::kxls({"-lF", "fd0:/"}, env);
    EXPECT_NE(root.out.find(" usr@ -> src\n"), std::string::npos) << root.out;
    return;
  }
  // Reached only if no filesystem had the name, so a corpus without the floppy fails instead of
  // passing unchecked.
  FAIL() << "no v2 floppy in the corpus";
}

}  // namespace
