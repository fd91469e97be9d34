/*
 * Holds a table of awkward file names with the way each is to be displayed, and builds a file
 * system whose root contains them. The table is made and sorted once, on first use; the directory
 * lookup and the file system builder both walk it, so image and expectations stay in step.
 */
#include "tests/support/unsafe_names.h"

#include <algorithm>

const std::vector<unsafe_name>& unsafe_names() {
  static const std::vector<unsafe_name> names = [] {
    // In the C locale each byte outside ASCII becomes one '?', so two three-byte characters give
    // six. In UTF-8 they stay, but U+009B is a control character and is still replaced.
    std::vector<unsafe_name> v = {
        {"esc\x1b[31mRED", "esc?[31mRED", "esc?[31mRED", false, "esc\\033[31mRED"},
        {"csi\xc2\x9b" "2J", "csi??2J", "csi??2J"},  // U+009B, the 8-bit CSI
        {"dir\x1b]0;TITLE\x07", "dir?]0;TITLE?", "dir?]0;TITLE?", true, "dir\\033]0;TITLE\\007"},
        {"new\nline", "new?line", "new?line", false, "new\\012line"},
        {"tab\there", "tab?here", "tab?here", false, "tab\\011here"},
        {"del\x7f", "del?", "del?", false, "del\\177"},
        {"bad\xe9utf", "bad?utf", "bad?utf"},
        {"caf\xc3\xa9", "caf??", "caf\xc3\xa9"},
        {"\xe4\xb8\xad\xe6\x96\x87", "??????", "\xe4\xb8\xad\xe6\x96\x87"},  // two characters two columns wide
        {"$(touch x)", "$(touch x)", "$(touch x)"},
        {"`touch y`", "`touch y`", "`touch y`"},
        {"with space", "with space", "with space"},
        {"star*", "star*", "star*"},
        {"q?mark", "q?mark", "q?mark"},
        {"brack[ab]", "brack[ab]", "brack[ab]"},
        {"it's", "it's", "it's"},
        {"dq\"x", "dq\"x", "dq\"x"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    // As the listing orders them: std::string compares bytes unsigned.
    std::sort(v.begin(), v.end(), [](const unsafe_name& a, const unsafe_name& b) { return a.name < b.name; });
    return v;
  }();
  return names;
}

// The table must keep an entry marked as a directory, because the search result is dereferenced
// directly.
const unsafe_name& unsafe_directory() {
  return *std::find_if(unsafe_names().begin(), unsafe_names().end(), [](const unsafe_name& n) { return n.directory; });
}

const unsafe_name& unsafe_inner_name() {
  static const unsafe_name inner{"inner\x1b[1m", "inner?[1m", "inner?[1m", false, "inner\\033[1m"};
  return inner;
}

fx_fs unsafe_names_fs() {
  fx_fs fs = fx_new_fs(2, 1440, 64);
  fs.name_len = 30;
  for (const unsafe_name& n : unsafe_names()) {
    if (n.directory) {
      const uint16_t d = fx_mkdir(fs, 1, n.name);
      fx_file(fs, d, unsafe_inner_name().name, "data\n");
    } else {
      fx_file(fs, 1, n.name, "data\n");
    }
  }
  return fs;
}
