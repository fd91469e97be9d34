// The credits, the release and the help options that every tool shares: the suite's own -?,
// and --help and --version as shell users expect them. Header-only, so that kxpwd, which
// links nothing of the library, takes it too.
#pragma once
#include <cstdio>
#include <cstring>

#ifndef KX_VERSION
#error "KX_VERSION (the project's version) must be defined by the build"
#endif

inline constexpr const char* kx_version = KX_VERSION;
inline constexpr const char* kx_credit_line = "kx: tools for reading Minix file systems";
inline constexpr const char* kx_rights_line = "Copyright (c) the kx contributors";
// The release the help texts name, with its date.
inline constexpr const char* kx_release = "1.01 (January, 1998)";

// The credit line, the rights line unless `credit_only`, then the release line.
inline void print_banner(std::FILE* out, bool credit_only = false) {
  std::fprintf(out, "%s\n", kx_credit_line);
  if (!credit_only) std::fprintf(out, "%s\n", kx_rights_line);
  std::fprintf(out, "Version %s\n", kx_release);
}

// "--" ends the options; what follows is taken as arguments even when it begins with "-".
inline bool is_end_of_options(const char* arg) { return std::strcmp(arg, "--") == 0; }

// What --help adds after the -? text of every tool.
inline constexpr const char* kx_common_options =
    "  --           ends the options: the words after it are taken as they are\n"
    "  --help       this text\n"
    "  --version    the tool's name and the version of kx\n";
#define KX_DRIVE_VARIABLES                                                                  \
  "KXFD0 ... KXFD9 for the floppy drives fd0 ... fd9 (also a bare file system of any\n"      \
  "size), KXHD0 for the first fixed disk (hd1 ... hd4, sub-partitions hd1a ... hd4d) and\n" \
  "KXHD5 for the second (hd6 ... hd9, hd6a ... hd9d). KXCWD holds the current location,\n" \
  "device:path, as kxcwd sets it.\n"
inline constexpr const char* kx_drives_text =
    "\n"
    "Drives are disk images or devices named by environment variables, which this tool only\n"
    "reads: " KX_DRIVE_VARIABLES;
// The same for a tool that writes into a disk (kxcp into a Minix location among them).
inline constexpr const char* kx_writing_drives_text =
    "\n"
    "Drives are disk images or devices named by environment variables. Only raw images and\n"
    "devices are written, each under a lock and through an undo journal beside it\n"
    "(IMAGE.kx-undo), so that an interrupted write is rolled back. The variables:\n" KX_DRIVE_VARIABLES;
#undef KX_DRIVE_VARIABLES

struct tool_help {
  const char* name;              // kxls, kxcat ...
  void (*print)(std::FILE* out);  // the tool's help text, as -? gives it
  // What --help adds after it: the options the suite has added, before those of every tool.
  const char* more_options;
  // Where -? writes it (kxsuper: standard error), and whether -? counts only as the one and
  // whole argument (kxsuper) or as the beginning of the first argument (the others).
  std::FILE* question_stream;
  bool question_alone;
  const char* drives = kx_drives_text;  // what --help says of the drives last
};

// Answers a request for help or for the version and returns true (the tool then ends with
// status 0); false when the command line asks for neither. -? is looked at first, as it always
// was. --help and --version count among the leading arguments that begin with "-", up to
// "--"; the first of them wins. --help writes the text of -? on standard output, followed by
// the options that came after it and the drive variables.
inline bool answer_help(const tool_help& tool, int argc, char** argv) {
  const bool question = tool.question_alone ? argc == 2 && std::strcmp(argv[1], "-?") == 0
                                            : argc > 1 && std::strncmp(argv[1], "-?", 2) == 0;
  if (question) {
    tool.print(tool.question_stream);
    return true;
  }
  for (int i = 1; i < argc && argv[i][0] == '-' && !is_end_of_options(argv[i]); ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      tool.print(stdout);
      std::printf("\nOptions:\n%s%s%s", tool.more_options, kx_common_options, tool.drives);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s (kx) %s\n", tool.name, kx_version);
      return true;
    }
  }
  return false;
}
