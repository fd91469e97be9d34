/*
 * Words the hints for a file of the wrong type and returns them as text for the caller to print.
 * The mode picks the description, the tool's name the advice.
 */
#include "tools/common/wrong_type.h"

#include <cstring>

#include "lib/fs/fs.h"

namespace {

// The directory that holds what `path` names, as text.
std::string directory_of(const std::string& path) {
  // Trailing slashes go first: "/usr/bin/" is cut to end 8, the slash before "bin" is at 4, and
  // "/usr" results. "/bin" gives "/".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string not_a_directory_hint(const char* tool, const std::string& path, uint16_t mode) {
  const bool file = is_regular(mode);
  const std::string what = path + (file ? " is a file" : " is not a directory");
  if (std::strcmp(tool, "kxcwd") == 0) return what + ": kxcwd needs a directory, such as " + directory_of(path);
  if (std::strcmp(tool, "kxmount") == 0) return what + ": kxmount mounts a directory, such as " + directory_of(path);
  // kxcat is suggested for a regular file only, not for a device or the like.
  return what + (file ? ": print it with kxcat, or list its directory, " : ": list its directory, ") + directory_of(path);
}

std::string not_a_file_hint(const char* tool, const std::string& path, uint16_t mode) {
  if (!is_directory(mode)) return "";
  if (std::strcmp(tool, "kxcp") == 0) return path + " is a directory: copy it with kxcp -R, or list it with kxls";
  return path + " is a directory: list it with kxls";
}
