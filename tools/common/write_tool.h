// What the writing tools' mains share: the start, the leading options, the owner and times of
// what they make.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/write/write.h"
#include "platform/dos/dos_start.h"
#include "tools/common/report.h"
#include "tools/common/std_output.h"
#include "tools/common/tool_help.h"

struct write_tool {
  const char* name;
  const char* usage_line;
  const char* letters;  // the one-letter options it takes
};

[[noreturn]] inline void write_tool_usage(const write_tool& t, const std::string& hint = "") {
  std::fprintf(stderr, "%s\n", t.usage_line);
  print_hint(hint.empty() ? std::string("see ") + t.name + " --help" : hint);
  std::exit(1);
}

// Starts the tool and takes its options (`given[letter]`), alone or together, up to "--";
// the arguments left. Help and version end the tool here.
inline std::vector<const char*> start_write_tool(const write_tool& t, const tool_help& help, int argc, char** argv,
                                                 bool given[128]) {
  dos_start(argc, argv);
  watch_standard_output();
  for (const disk_notice& n : take_disk_notices()) print_disk_notice(n);
  listen_to_disk_notices(print_disk_notice);
  if (answer_help(help, argc, argv)) std::exit(0);
  std::vector<const char*> args(argv + 1, argv + argc);
  size_t first = 0;
  for (; first < args.size() && args[first][0] == '-'; ++first) {
    const char* a = args[first];
    if (is_end_of_options(a)) {
      ++first;
      break;
    }
    if (a[1] == '\0' || std::strspn(a + 1, t.letters) != std::strlen(a + 1))
      write_tool_usage(t, std::string(a) + " is no option of " + t.name + ": see " + t.name + " --help");
    for (const char* c = a + 1; *c; ++c) given[static_cast<unsigned char>(*c)] = true;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  return args;
}

inline bool option_given(const bool given[128], char letter) { return given[static_cast<unsigned char>(letter)]; }

// A new inode's owner, mode under the umask, and times: the invoking user's, now.
inline new_inode_meta invoking_meta(uint16_t mode) {
  new_inode_meta meta;
  const mode_t mask = umask(0);
  umask(mask);
  meta.mode = static_cast<uint16_t>(mode & ~mask);
  meta.uid = static_cast<uint16_t>(getuid());
  meta.gid = static_cast<uint16_t>(getgid());
  meta.atime = meta.mtime = meta.ctime = static_cast<uint32_t>(std::time(nullptr));
  return meta;
}

// Each argument in turn, each its own change: the worst status of them.
template <class F>
int each_argument(const write_tool& t, const std::vector<const char*>& args, F one) {
  if (args.empty()) write_tool_usage(t);
  int status = 0;
  for (const char* arg : args) {
    const int st = one(arg);
    if (st > status) status = st;
  }
  return status;
}
