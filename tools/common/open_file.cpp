/*
 * Turns a location argument into an opened volume and the inode its path names, printing the
 * message for a failure and returning the tool's exit status. The argument is completed from the
 * current location, its volume is found and the super block loaded, and only then is the path
 * looked up. open_regular_file takes the same course and then adds the checks on type and size
 * that a reader of file data needs.
 */
#include "tools/common/open_file.h"

#include <cstdio>

#include "lib/disk/shown_text.h"
#include "tools/common/report.h"
#include "tools/common/wrong_type.h"

namespace {

int path_too_long(const char* tool) {
  std::fprintf(stderr, "%s: Minix path is longer than %zu characters\n", tool, MAX_PATH_TEXT);
  return 1;
}

int failed(const kx_status& st) {
  print_failure(st);
  return 1;
}

}  // namespace

int open_minix_file(const char* tool, const char* usage_line, const char* arg, minix_file& out) {
  std::string device, current_path;
  current_location(device, current_path);
  std::string arg_device, arg_path;
  const int r = split_location(arg, arg_device, arg_path);
  if (r == LOC_MISSING) return path_too_long(tool);
  if (r == LOC_EMPTY || r == LOC_DEVICE_ONLY) {
    std::fprintf(stderr, "%s\n", usage_line);
    return 1;
  }
  if (r == LOC_DEVICE_PATH) device = arg_device;
  // The limit is tested on the argument alone and again after combining, since two texts within
  // the limit can exceed it together.
  if (arg_path.size() > MAX_PATH_TEXT) return path_too_long(tool);
  out.path = combine_path(current_path, arg_path);
  if (out.path.size() > MAX_PATH_TEXT) return path_too_long(tool);

  component_list components;
  cut_path(out.path, components);

  // A device name past the limit is refused there before the disk is touched.
  if (kx_status st = find_volume(device, out.vol); st.failed()) return failed(st);
  // This test follows find_volume, so an unknown device is reported with status 1 even when the
  // path is not absolute either.
  if (out.path.empty() || out.path[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }
  const std::string read_prefix = std::string(tool) + ":readdisk";
  if (kx_status st = load_super_block(out.vol, read_prefix.c_str(), tool); st.failed()) return failed(st);
  kx_status failure;
  switch (lookup_path(out.vol, components, true, out.inode, out.inum, failure)) {
    case LOOKUP_FOUND:
      return 0;
    case LOOKUP_MISSING:
    case LOOKUP_OVER_LIMITS:  // no limits are given
      std::fprintf(stderr, "Cannot locate Minix file '%s'\n", shown_err(out.path).c_str());
      return 1;
    case LOOKUP_LINK_LOOP:
      std::fprintf(stderr, LINK_LOOP_MESSAGE, shown_err(out.path).c_str());
      return 1;
    case LOOKUP_PATH_TOO_LONG:
      return path_too_long(tool);
    case LOOKUP_FAILED:
      // This outcome alone takes its message from `failure`, printed after the switch.
      break;
  }
  return failed(failure);
}

int open_regular_file(const char* tool, const char* usage_line, const char* arg, minix_file& out) {
  // A non-zero status means the message is already printed and `out.inode` may be unset, so
  // nothing below may run.
  if (const int status = open_minix_file(tool, usage_line, arg, out)) return status;
  if (!is_regular(out.inode->i_mode)) {
    std::fprintf(stderr, "Minix file '%s' is not a regular file\n", shown_err(out.path).c_str());
    print_hint(not_a_file_hint(tool, out.path, out.inode->i_mode));
    return 1;
  }
  // Refused here, before kxcp creates or empties its DOS file.
  if (out.inode->i_size < 0) {
    std::fprintf(stderr, "%s: %s: File is damaged: its size is negative\n", tool, shown_err(out.path).c_str());
    return 1;
  }
  return 0;
}
