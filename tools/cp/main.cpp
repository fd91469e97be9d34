// kxcp: copies regular files, or with -R whole trees, of Minix file systems to the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/fs/open_file.h"
#include "platform/dos_start.h"
#include "tools/cp/minix_source.h"
#include "tools/cp/tree.h"

namespace {

const char* const usage_line = "kxcp [-a] <[drive][:path]> <path>";

[[noreturn]] void usage() {
  std::fprintf(stderr, "%s\n", usage_line);
  kx_exit(1);
}

void print_help() {
  std::printf("kx: tools for reading Minix file systems\n");
  std::printf("Copyright (c) the kx contributors\n");
  std::printf("Version %s\n", "1.01 (January, 1998)");
  std::printf("Usage:   kxcp  [-a] [devname:]minixpath dosfn\n");
  std::printf("'-a' translates LF to CRLF, binary otherwise\n");
  std::printf("'devname' is according to Minix convention, e.g. hda3\n");
  std::printf("'minixpath' is a fully qualified Minix filename\n");
  std::printf("'dosfn' is standard DOS filename\n");
}

// The last component of a Minix path, or empty when the path names its directory itself
// ("/", "/usr/.", "..").
std::string last_name(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
  const std::string name = path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  return name == "." || name == ".." ? std::string() : name;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The copy of one source argument into `into` (an existing host directory), or, when `into`
// is null, as `parent`/`name` itself.
void copy_source(tree_copy& t, const char* arg, const dir_ref& into, const dir_ref& parent, const std::string& name,
                 const std::string& host_path, bool direct) {
  auto file = std::make_shared<minix_file>();
  try {
    open_minix_file("kxcp", usage_line, arg, *file);
  } catch (const library_exit& e) {
    t.status = std::max(t.status, e.status);
    return;
  }
  const uint16_t type = file->inode->i_mode & I_TYPE;
  if (type != I_REGULAR && !t.opt.recursive) {
    tree_message(t, true, "Minix file '%s' is not a regular file\n", file->path.c_str());
    return;
  }
  const tree_source src = minix_source(file, t.opt.translate);
  const node_meta meta = file_meta(*file->inode, file->inum);
  if (direct) {
    // A device or FIFO is written as it is, never replaced.
    if (type != I_REGULAR) {
      tree_message(t, true, "kxcp: %s: cannot be copied onto '%s'\n", file->path.c_str(), host_path.c_str());
      return;
    }
    const int fd = open(host_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      tree_message(t, true, "kxcp: %s: cannot open '%s': %s\n", file->path.c_str(), host_path.c_str(),
                   std::strerror(errno));
      return;
    }
    copy_file_into(t, src, fd, host_path, file->path, meta);
    close(fd);
    return;
  }
  if (!into) {
    copy_node(t, src, parent, name, host_path, file->path, meta);
    return;
  }
  const std::string own = last_name(file->path);
  if (own.empty()) {
    copy_contents(t, src, into, host_path, file->path, meta);
  } else {
    copy_node(t, src, into, own, host_path + (host_path == "/" ? "" : "/") + own, file->path, meta);
  }
}

// Several sources, or any of -p, -R, -v: each source is copied as cp copies it, and a failed
// one does not stop the others.
int copy_all(const copy_options& opt, const std::vector<const char*>& sources, const std::string& target_arg) {
  struct stat st {};
  const bool target_exists = stat(target_arg.c_str(), &st) == 0;
  const bool target_is_dir = target_exists && S_ISDIR(st.st_mode);
  // The system's names of open descriptors (/dev/stdout) are written too, never replaced.
  const bool direct = target_exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                                        (!target_is_dir && (target_arg.rfind("/dev/", 0) == 0 ||
                                                            target_arg.rfind("/proc/", 0) == 0)));
  if (sources.size() > 1 && !target_is_dir) usage();
  trap_library_exits();
  tree_copy t;
  t.opt = opt;
  t.progress.enabled = opt.progress;
  t.progress.start = monotonic_seconds();
  const std::string host_path = without_trailing_slashes(target_arg);
  dir_ref into, parent;
  std::string name;
  int err = 0;
  if (target_is_dir) {
    into = open_target_dir(target_arg, err);
  } else {
    const size_t slash = host_path.rfind('/');
    name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    parent = open_target_dir(slash == std::string::npos ? "." : (slash == 0 ? "/" : host_path.substr(0, slash)), err);
  }
  if (err) {
    std::fprintf(stderr, "kxcp: cannot open directory of '%s': %s\n", target_arg.c_str(), std::strerror(err));
    return 1;
  }
  for (const char* arg : sources) copy_source(t, arg, into, parent, name, host_path, direct);
  end_progress(t);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "Cannot write standard output due to\n%s\n", std::strerror(errno ? errno : EIO));
    return 1;
  }
  return t.status;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  std::vector<const char*> args(argv + 1, argv + argc);
  if (!args.empty() && std::strncmp(args[0], "-?", 2) == 0) {
    print_help();
    return 0;
  }
  // Options come first, alone or together (-Rp); each at most once. A first word that
  // begins with -a and is no such group is -a, as the first two characters say.
  copy_options opt;
  bool seen[128] = {};
  size_t first = 0;
  while (first < args.size() && args[first][0] == '-') {
    const char* a = args[first];
    const bool group = a[1] != '\0' && std::strspn(a + 1, "apRv") == std::strlen(a + 1);
    if (!group) {
      if (first != 0 || std::strncmp(a, "-a", 2) != 0) usage();
      opt.translate = true;
      ++first;
      break;
    }
    for (const char* c = a + 1; *c; ++c) {
      if (seen[static_cast<unsigned char>(*c)]) usage();
      seen[static_cast<unsigned char>(*c)] = true;
    }
    ++first;
  }
  opt.translate = opt.translate || seen['a'];
  opt.preserve = seen['p'];
  opt.recursive = seen['R'];
  opt.verbose = seen['v'];
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  if (args.size() < 2) usage();
  if (opt.preserve || opt.recursive || opt.verbose || args.size() > 2) {
    opt.as_root = geteuid() == 0;
    const mode_t mask = umask(0);
    umask(mask);
    opt.umask = mask;
    opt.progress = isatty(2) != 0;
    const std::vector<const char*> sources(args.begin(), args.end() - 1);
    return copy_all(opt, sources, args.back());
  }
  const uint8_t translate = opt.translate ? 1 : 0;
  minix_file file;
  open_regular_file("kxcp", usage_line, args[0], file);

  // Every check has passed: only now is the DOS file created or emptied.
  const char* dos_name = args[1];
  FILE* dos = std::fopen(dos_name, "wb");
  if (!dos) {
    const int e = errno;
    std::fprintf(stderr, "Cannot open DOS file '%s' due to\n", dos_name);
    std::fprintf(stderr, "%s\n", std::strerror(e));
    return 1;
  }
  static char dos_buffer[1 << 18];
  std::setvbuf(dos, dos_buffer, _IOFBF, sizeof dos_buffer);
  const min2dos_result res = min2dos(translate, *file.inode, file.fs, dos);
  int write_errno = res.write_errno;
  errno = 0;
  if (std::fclose(dos) != 0 && !write_errno) write_errno = errno ? errno : EIO;
  if (write_errno) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", dos_name, std::strerror(write_errno));
    return 1;
  }
  if (res.unreachable) {
    std::fprintf(stderr, "kxcp: %s: %s\n", file.path.c_str(), lib_message(KX_DAMAGED_FILE));
    return 1;
  }
  return 0;
}
