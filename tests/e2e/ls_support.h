// Helpers of the kxls end-to-end tests: images written to files, runs in a directory of
// their own (so that no stray passwd or group file is found), on a pipe or a terminal, and
// the long-format line as the listing prints it.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace ls_test {

inline std::string write_image(const fx_bytes& image) {
  const std::string path = fx_temp_dir() + "/image.img";
  fx_write_file(path, image);
  return path;
}

inline std::string write_image(fx_fs fs) { return write_image(fx_build(fs)); }

// Runs start in an empty directory: no owner tables unless the environment names them.
inline const std::string& empty_dir() {
  static const std::string dir = fx_temp_dir();
  return dir;
}

inline tool_result kxls(const std::vector<std::string>& args, const tool_env& env, const std::string& cwd = "") {
  return run_tool("kxls", args, env, "", 60, cwd.empty() ? empty_dir() : cwd);
}

inline tool_result kxls_on_terminal(const std::vector<std::string>& args, const tool_env& env) {
  return run_tool_on_terminal("kxls", args, env, 60, empty_dir());
}

// The date column: time of day when recent against now, else the year.
inline std::string date_text(std::time_t when, std::time_t now = std::time(nullptr)) {
  std::tm file{}, current{};
  gmtime_r(&when, &file);
  gmtime_r(&now, &current);
  const bool recent =
      file.tm_year >= current.tm_year || (file.tm_year == current.tm_year - 1 && file.tm_mon > current.tm_mon);
  char out[32];
  std::strftime(out, sizeof out, recent ? "%b %d %H:%M" : "%b %d  %Y", &file);
  return out;
}

inline std::string long_line(const std::string& modes, unsigned links, const std::string& owner,
                             const std::string& group, unsigned long size, const std::string& date,
                             const std::string& name) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%10s %3u %-8s %-8s %9lu %12s ", modes.c_str(), links, owner.c_str(),
                group.c_str(), size, date.c_str());
  return buf + name + "\n";  // a link's target may be longer than any buffer
}

}  // namespace ls_test
