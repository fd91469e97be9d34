// kxcp: copies regular files, or with -R whole trees, of Minix file systems to the host.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "tools/common/file_sink.h"
#include "tools/common/open_file.h"
#include "tools/common/report.h"
#include "tools/common/walk_stack.h"
#include "tools/common/wrong_type.h"
#include "platform/disk/bios_disk.h"
#include "platform/disk/image_disk.h"
#include "platform/dos/dos_start.h"
#include "platform/host_file.h"
#include "tools/common/std_output.h"
#include "tools/common/tool_help.h"
#include "tools/cp/into_minix.h"
#include "tools/cp/minix_source.h"
#include "tools/cp/tree.h"

namespace {

const char* const usage_line = "kxcp [-a] <[drive][:path]> <path>";

[[noreturn]] void usage(const std::string& hint = "see kxcp --help") {
  std::fprintf(stderr, "%s\n", usage_line);
  print_hint(hint);
  std::exit(1);
}

host_target target;
const char* target_name = "";

// Every failure after the DOS file was opened ends here: a replaced file is left as it was,
// and the user is told so.
int give_up_target() {
  const bool direct = target.direct;
  host_target_abandon(target);
  if (!direct) std::fprintf(stderr, "Nothing was written to DOS file '%s'\n", shown_err(target_name).c_str());
  return 1;
}

const char* const more_options =
    "  kxcp [-a] [-p] [-R] [-v] [--] [devname:]minixpath... hostpath\n"
    "               several sources go into the existing directory hostpath\n"
    "  -R           copies directories with everything below them\n"
    "  -p           keeps times and permission bits (as root also owners)\n"
    "  -v           names every file, link and directory written\n";

void print_help(std::FILE* out) {
  print_banner(out);
  std::fprintf(out, "Usage:   kxcp  [-a] [devname:]minixpath dosfn\n");
  std::fprintf(out, "'-a' translates LF to CRLF, binary otherwise\n");
  std::fprintf(out, "'devname' is according to Minix convention, e.g. hda3\n");
  std::fprintf(out, "'minixpath' is a fully qualified Minix filename\n");
  std::fprintf(out, "'dosfn' is standard DOS filename\n");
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

// One regular file as the host file `host_path`, written as the two-argument form writes
// it: a device, a FIFO or /dev/stdout directly, anything else replaced only by a whole copy,
// never a drive's image.
void copy_file_to(tree_copy& t, const tree_source& src, const node_meta& m, const std::string& minix_path,
                  const std::string& host_path) {
  struct stat before {};
  const bool existed = lstat(host_path.c_str(), &before) == 0;
  host_target out;
  if (const int st = host_target_open(host_path, out)) {
    tree_message(t, true, "kxcp: %s: cannot open '%s': %s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 host_target_reason(st, out).c_str());
    return;
  }
  const data_result r = stream_into(t, src, m, fileno(out.stream), !out.direct);
  const std::string kept = out.direct ? "" : "; nothing was written to '" + host_path + "'";
  if (r.read_failed || r.write_errno) {
    host_target_abandon(out);
    if (r.write_errno) {
      tree_message(t, true, "kxcp: %s: cannot write '%s': %s%s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                   std::strerror(r.write_errno), kept.c_str());
    } else {
      tree_message(t, true, "kxcp: %s: %s%snot copied%s\n", err_minix(t, minix_path).c_str(), r.message.c_str(),
                   r.message.empty() ? "" : "; ", kept.c_str());
    }
    return;
  }
  if (images_changed()) {
    host_target_abandon(out);
    tree_message(t, true, "kxcp: %s: not copied%s\n", err_minix(t, minix_path).c_str(), kept.c_str());
    return;
  }
  // A file replaced without -p keeps the mode and owner it had.
  const int meta_err = out.direct || (existed && !t.opt.preserve) ? 0 : apply_meta(t, fileno(out.stream), m, true);
  if (const int err = host_target_commit(out)) {
    tree_message(t, true, "kxcp: %s: cannot write '%s': %s%s\n", err_minix(t, minix_path).c_str(), shown_err(host_path).c_str(),
                 std::strerror(err), kept.c_str());
    return;
  }
  if (meta_err) {
    tree_message(t, true, "kxcp: %s: cannot keep the owner, mode or times of '%s': %s\n", err_minix(t, minix_path).c_str(),
                 shown_err(host_path).c_str(), std::strerror(meta_err));
  }
  note_written(t, minix_path, host_path);
}

// The copy of one source argument into `into` (an existing host directory), or, when `into`
// is null, as `parent`/`name` itself.
void copy_source(tree_copy& t, const char* arg, const dir_ref& into, const dir_ref& parent, const std::string& name,
                 const std::string& host_path) {
  auto file = std::make_shared<minix_file>();
  if (const int status = open_minix_file("kxcp", usage_line, arg, *file)) {
    t.status = std::max(t.status, status);
    return;
  }
  const uint16_t type = file_type(file->inode->i_mode);
  if (!is_regular(file->inode->i_mode) && !t.opt.recursive) {
    tree_message(t, true, "Minix file '%s' is not a regular file\n", shown_err(file->path).c_str());
    print_hint(not_a_file_hint("kxcp", file->path, file->inode->i_mode));
    return;
  }
  t.typed_length = file->path.size();
  const tree_source src = minix_source(file, t.opt.translate);
  const node_meta meta = file_meta(*file->inode, file->inum);
  if (!into) {
    if (is_regular(type)) {
      copy_file_to(t, src, meta, file->path, host_path);
      return;
    }
    struct stat st {};
    if (is_directory(type) && lstat(host_path.c_str(), &st) == 0) {
      tree_message(t, true, "kxcp: %s: cannot replace '%s', which is not a directory, by a directory\n",
                   shown_err(file->path).c_str(), shown_err(host_path).c_str());
      return;
    }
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
  const bool target_is_dir = stat(target_arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (sources.size() > 1 && !target_is_dir) {
    std::fprintf(stderr, "%s\n", usage_line);
    print_hint(target_arg + " is not a directory: several sources are copied into an existing directory");
    return 1;
  }
  // Directories stay open while names of their hard-linked files may still come.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max < 65536 ? files.rlim_max : 65536;
    setrlimit(RLIMIT_NOFILE, &files);
  }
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
    std::fprintf(stderr, "kxcp: cannot open directory of '%s': %s\n", shown_err(target_arg).c_str(), std::strerror(err));
    return 1;
  }
  auto walk = [&] {
    for (const char* arg : sources) copy_source(t, arg, into, parent, name, host_path);
  };
  on_walk_stack(walk);
  end_progress(t);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report_output_failure(errno);
    return 1;
  }
  return t.status;
}

}  // namespace

int main(int argc, char** argv) {
  dos_start(argc, argv);
  watch_standard_output();
  report_disk_notices();
  std::vector<const char*> args(argv + 1, argv + argc);
  if (answer_help({"kxcp", print_help, more_options, stdout, false, kx_writing_drives_text}, argc, argv)) return 0;
  // Options come first, alone or together (-Rp); each at most once; "--" ends them. A first
  // word that begins with -a and is no such group is -a, as the first two characters say.
  copy_options opt;
  bool seen[128] = {};
  size_t first = 0;
  while (first < args.size() && args[first][0] == '-') {
    const char* a = args[first];
    if (is_end_of_options(a)) {
      ++first;
      break;
    }
    const bool group = a[1] != '\0' && std::strspn(a + 1, "apRv") == std::strlen(a + 1);
    if (!group) {
      if (first != 0 || std::strncmp(a, "-a", 2) != 0) usage(std::string(a) + " is no option of kxcp: see kxcp --help");
      opt.translate = true;
      ++first;
      if (first < args.size() && is_end_of_options(args[first])) ++first;
      break;
    }
    for (const char* c = a + 1; *c; ++c) {
      if (seen[static_cast<unsigned char>(*c)]) usage();
      seen[static_cast<unsigned char>(*c)] = true;
    }
    ++first;
  }
  const auto given = [&seen](char letter) { return seen[static_cast<unsigned char>(letter)]; };
  opt.translate = opt.translate || given('a');
  opt.preserve = given('p');
  opt.recursive = given('R');
  opt.verbose = given('v');
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  if (args.size() < 2) usage();
  if (const std::vector<const char*> sources(args.begin(), args.end() - 1); is_minix_target(sources, args.back())) {
    const mode_t mask = umask(0);
    umask(mask);
    opt.umask = mask;
    return copy_into_minix(opt, sources, args.back());
  }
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
  if (const int status = open_regular_file("kxcp", usage_line, args[0], file)) return status;

  // Every check has passed: only now is the DOS file opened. A regular file gets a new file
  // that replaces it once the copy is whole, so a failed copy leaves it as it was.
  const char* dos_name = args[1];
  target_name = dos_name;
  const int open_status = host_target_open(dos_name, target);
  if (open_status) {
    std::fprintf(stderr, "Cannot open DOS file '%s' due to\n", shown_err(dos_name).c_str());
    std::fprintf(stderr, "%s\n", host_target_reason(open_status, target).c_str());
    struct stat st {};
    if (stat(dos_name, &st) == 0 && S_ISDIR(st.st_mode)) {
      print_hint(std::string(dos_name) + " is a directory: name the file to write in it, as in " +
                 without_trailing_slashes(dos_name) + "/" + last_name(file.path));
    }
    return 1;
  }
  static char dos_buffer[1 << 18];
  std::setvbuf(target.stream, dos_buffer, _IOFBF, sizeof dos_buffer);
  const min2dos_result res = min2dos(translate, *file.inode, file.vol, target.stream);
  if (res.failure.failed()) {
    print_failure(res.failure);
    return give_up_target();
  }
  if (res.write_errno) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", shown_err(dos_name).c_str(), std::strerror(res.write_errno));
    return give_up_target();
  }
  if (res.damage) {
    std::fprintf(stderr, "kxcp: %s: %s\n", shown_err(file.path).c_str(), lib_message(res.damage));
    return give_up_target();
  }
  // A cut inside the last page read meets no read: zeros came in where the file's bytes were.
  if (images_changed()) return give_up_target();
  if (const int err = host_target_commit(target)) {
    std::fprintf(stderr, "Cannot write DOS file '%s' due to\n%s\n", shown_err(dos_name).c_str(), std::strerror(err));
    if (!target.direct) std::fprintf(stderr, "Nothing was written to DOS file '%s'\n", shown_err(dos_name).c_str());
    return 1;
  }
  return 0;
}
