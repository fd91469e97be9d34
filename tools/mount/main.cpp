// kxmount: mounts one Minix file system, or one directory of it, read-only through FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "platform/disk/image_disk.h"
#include "platform/dos/dos_start.h"
#include "tools/common/open_file.h"
#include "tools/common/report.h"
#include "tools/common/tool_help.h"
#include "tools/common/wrong_type.h"
#include "tools/mount/operations.h"

namespace {

const char* const usage_line = "kxmount [-f] [-d] [-o option[,option...]] [devname:]minixdir mountpoint";
const char* const fuse_device = "/dev/fuse";
// Where libfuse looks for its helper before PATH.
const char* const fusermount_dir = "/usr/bin";
const char* const fusermount = "fusermount3";
// The most threads that answer the kernel's requests at once.
constexpr unsigned request_threads = 16;

const char* const more_options =
    "  -f           stays in the foreground; messages go to standard error (else to syslog)\n"
    "  -d           also logs every request of the kernel (implies -f)\n"
    "  -o OPTIONS   FUSE's mount options, passed on: allow_other, default_permissions ...\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxmount  [-f] [-d] [-o options] [devname:]minixdir mountpoint\n");
  std::fprintf(out, "Mounts a Minix directory read-only on the host directory 'mountpoint'\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hd2a\n");
  std::fprintf(out, "Unmount with: fusermount3 -u mountpoint\n");
}

int usage() {
  std::fprintf(stderr, "%s\n", usage_line);
  return 1;
}

struct command_line {
  bool foreground = false;
  bool debug = false;
  std::vector<std::string> fuse_options;
  std::vector<std::string> words;
};

// False (the usage printed) when the line cannot be taken.
bool parse(int argc, char** argv, command_line& c) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!options || a[0] != '-' || a[1] == '\0') {
      c.words.emplace_back(a);
      continue;
    }
    if (is_end_of_options(a)) {
      options = false;
      continue;
    }
    for (const char* p = a + 1; *p; ++p) {
      if (*p == 'f') {
        c.foreground = true;
      } else if (*p == 'd') {
        c.debug = c.foreground = true;
      } else if (*p == 'o') {
        if (p[1]) {
          c.fuse_options.emplace_back(p + 1);
        } else if (i + 1 < argc) {
          c.fuse_options.emplace_back(argv[++i]);
        } else {
          std::fprintf(stderr, "kxmount: -o needs mount options\n");
          return false;
        }
        break;
      } else {
        std::fprintf(stderr, "kxmount: unknown option -%c\n", *p);
        return false;
      }
    }
  }
  return c.words.size() == 2;
}

bool executable_in(const std::string& dir, const char* name) {
  return access((dir + "/" + name).c_str(), X_OK) == 0;
}

// Whether the unprivileged mount helper can be found where libfuse looks for it.
bool have_fusermount() {
  if (executable_in(fusermount_dir, fusermount)) return true;
  const char* path = std::getenv("PATH");
  for (std::string rest = path ? path : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    if (executable_in(rest.substr(0, colon), fusermount)) return true;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return false;
}

// What the kernel needs for a mount, checked before the image is read.
bool fuse_ready() {
  const int fd = open(fuse_device, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    std::fprintf(stderr, "kxmount: cannot open %s: %s: ", fuse_device, std::strerror(err));
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
      std::fprintf(stderr, "install Debian's fuse3 package and load the fuse module (modprobe fuse)\n");
    } else {
      std::fprintf(stderr, "it must be readable and writable by you (Debian's fuse3 package makes it so)\n");
    }
    return false;
  }
  close(fd);
  if (geteuid() != 0 && !have_fusermount()) {
    std::fprintf(stderr, "kxmount: %s not found: install Debian's fuse3 package\n", fusermount);
    return false;
  }
  return true;
}

bool mount_point_ready(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    std::fprintf(stderr, "kxmount: mount point '%s': %s", shown_err(dir).c_str(), std::strerror(err));
    std::fprintf(stderr, err == ENOENT ? ": make it first (mkdir)\n" : "\n");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "kxmount: mount point '%s' is not a directory: give an empty directory\n",
                 shown_err(dir).c_str());
    return false;
  }
  return true;
}

// In the background standard error is gone: messages, the library's and the platform's
// alike, go to syslog a line at a time.
ssize_t to_syslog(void*, const char* data, size_t size) {
  static std::string line;
  constexpr size_t longest_line = 4096;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' || line.size() >= longest_line) {
      syslog(LOG_ERR, "%s", line.c_str());
      line.clear();
      if (data[i] == '\n') continue;
    }
    line += data[i];
  }
  return static_cast<ssize_t>(size);
}

void log_to_syslog() {
  openlog("kxmount", LOG_PID, LOG_DAEMON);
  cookie_io_functions_t io{};
  io.write = to_syslog;
  if (std::FILE* log = fopencookie(nullptr, "w", io)) {
    std::setvbuf(log, nullptr, _IOLBF, 0);
    stderr = log;
  }
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  report_disk_notices();
  if (answer_help({"kxmount", print_help, more_options, stdout, false}, argc, argv)) return 0;
  command_line c;
  if (!parse(argc, argv, c)) return usage();

  // A device alone names its root.
  std::string location = c.words[0];
  std::string device, path;
  if (split_location(location.c_str(), device, path) == LOC_DEVICE_ONLY) location += "/";
  // Reading on through a mapping releases the pages behind, and each release interrupts every
  // processor that runs a thread of the daemon: its threads read the image by positioned reads.
  image_disk_map_images(false);
  minix_file dir;
  if (const int status = open_minix_file("kxmount", usage_line, location.c_str(), dir)) return status;
  if (!is_directory(dir.inode->i_mode)) {
    std::fprintf(stderr, "Minix file '%s' is not a directory\n", shown_err(dir.path).c_str());
    print_hint(not_a_directory_hint("kxmount", dir.path, dir.inode->i_mode));
    return 1;
  }
  const std::string& mount_point = c.words[1];
  if (!mount_point_ready(mount_point) || !fuse_ready()) return 1;

  // Read-only whatever the options say, after them so that it wins.
  char* options = nullptr;
  for (const std::string& o : c.fuse_options) fuse_opt_add_opt(&options, o.c_str());
  fuse_opt_add_opt(&options, "subtype=kxmount");
  fuse_opt_add_opt_escaped(&options, ("fsname=" + c.words[0]).c_str());
  fuse_opt_add_opt(&options, "ro");
  std::vector<std::string> fuse_argv = {"kxmount", "-o", options};
  std::free(options);
  if (c.debug) fuse_argv.emplace_back("-odebug");
  std::vector<char*> arg_pointers;
  for (std::string& a : fuse_argv) arg_pointers.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arg_pointers.size()), arg_pointers.data());

  mount_tree tree{dir.vol, dir.inum};
  // libfuse says itself why a session or a mount cannot be had.
  fuse_session* session = fuse_session_new(&args, &mount_operations(), sizeof(fuse_lowlevel_ops), &tree);
  if (!session) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mount_point.c_str()) == 0) {
      // The mount is up before the caller gets its prompt back, as with sshfs.
      fuse_daemonize(c.foreground ? 1 : 0);
      if (!c.foreground) log_to_syslog();
      // Each reader's requests wait for a thread of their own, not for another reader's.
      int r = -ENOMEM;
      if (fuse_loop_config* loop = fuse_loop_cfg_create()) {
        fuse_loop_cfg_set_max_threads(loop, request_threads);
        r = fuse_session_loop_mt(session, loop);
        fuse_loop_cfg_destroy(loop);
      }
      fuse_session_unmount(session);
      // A signal that ends the loop is the ordinary way out.
      status = r < 0 ? 1 : 0;
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  fuse_opt_free_args(&args);
  return status;
}
