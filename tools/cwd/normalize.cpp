/*
 * Folds the path in a string of its own and copies it back only once it is known to fit, so a
 * refusal leaves the caller's buffer untouched.
 */
#include "tools/cwd/normalize.h"

#include <cstring>
#include <string>

const char* normalize(char* path, size_t size) {
  if (!path) return "kxcwd:normalize: called with NULL pointer";
  const char* const invalid = "kxcwd:normalize: invalid path";
  std::string work;
  work.reserve(std::strlen(path) + 2);
  work = path;
  if (work.empty() || work.back() != '/') work += '/';
  // Every "/../" goes before any "/./": /a/./.. folds to /a/.
  for (size_t at; (at = work.find("/../")) != std::string::npos;) {
    if (at == 0) return invalid;
    const size_t cut = work.rfind('/', at - 1);
    if (cut == std::string::npos) return invalid;
    // In /a/b/../c/ the match is at 4 and cut is 2: five characters go, leaving /a/c/.
    work.erase(cut, at + 3 - cut);
  }
  for (size_t at; (at = work.find("/./")) != std::string::npos;) work.erase(at, 2);
  if (work.size() >= size) return "kxcwd:normalize: path too long";
  std::memcpy(path, work.c_str(), work.size() + 1);
  return nullptr;
}
