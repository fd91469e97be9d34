#include "tools/cwd/normalize.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/disk/disk.h"

void normalize(char* path, size_t size) {
  if (!path) {
    std::printf("kxcwd:normalize: called with NULL pointer\n");
    kx_exit(1);
  }
  std::string work;
  try {
    work.reserve(std::strlen(path) + 2);
    work = path;
    if (work.empty() || work.back() != '/') work += '/';
    // Every "/../" goes before any "/./": /a/./.. folds to /a/.
    for (size_t at; (at = work.find("/../")) != std::string::npos;) {
      if (at == 0) {
        std::printf("kxcwd:normalize: invalid path\n");
        kx_exit(1);
      }
      const size_t cut = work.rfind('/', at - 1);
      if (cut == std::string::npos) {
        std::printf("kxcwd:normalize: invalid path\n");
        kx_exit(1);
      }
      work.erase(cut, at + 3 - cut);
    }
    for (size_t at; (at = work.find("/./")) != std::string::npos;) work.erase(at, 2);
  } catch (const std::bad_alloc&) {
    report_error("kxcwd:normalize:", KX_NO_MEMORY);
  }
  if (work.size() >= size) {
    std::printf("kxcwd:normalize: path too long\n");
    kx_exit(1);
  }
  std::memcpy(path, work.c_str(), work.size() + 1);
}
