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

struct tool_help {
  const char* name;              // kxls, kxcat ...
  void (*print)(std::FILE* out);  // the tool's help text
  // Where -? writes it (kxsuper: standard error), and whether -? counts only as the one and
  // whole argument (kxsuper) or as the beginning of the first argument (the others).
  std::FILE* question_stream;
  bool question_alone;
};

// Answers a request for help or for the version and returns true (the tool then ends with
// status 0); false when the command line asks for neither. -? is looked at first, as it always
// was. --help and --version count among the leading arguments that begin with "-", up to
// "--"; the first of them wins. --help writes the same text as -?, on standard output.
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
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s (kx) %s\n", tool.name, kx_version);
      return true;
    }
  }
  return false;
}
