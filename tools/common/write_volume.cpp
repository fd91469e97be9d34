/*
 * Opens a drive's image for writing, prepares a change to its file system and commits it, printing
 * the tool's message for a failure on the way. open_write_place joins the first steps:
 * open_writable_volume fills the writer and the volume, then begin_change and change_lookup work
 * on that volume. The change stays apart from the image until commit_change hands its blocks to
 * the writer; finish_change picks between that and the failure message. A lib_status of zero means
 * success, and a nonzero int result is an exit status whose message is already printed.
 */
#include "tools/common/write_volume.h"

#include <cstdio>
#include <cstdlib>

#include "lib/device/device.h"
#include "lib/disk/shown_text.h"
#include "platform/disk/image_drives.h"
#include "tools/common/report.h"

namespace {

// The drive a device name is on, as name2parms reads it; false for a name that names none
// (the volume's opening then says why).
bool device_drive(const std::string& name, uint16_t& drive) {
  // Only the length and the third character are tested here, so a fourth letter of any kind passes
  // and is left to the volume's opening.
  if ((name.size() != 3 && name.size() != 4) || name[2] < '0' || name[2] > '9') return false;
  const int n = name[2] - '0';
  if (name[0] == 'f' && name[1] == 'd' && name.size() == 3) {
    drive = static_cast<uint16_t>(n);
    return true;
  }
  // Numbers 1 to 4 fall on the first fixed disk and 6 to 9 on the second: hd3 gives
  // FIRST_FIXED_DISK, hd7a SECOND_FIXED_DISK. 0 and 5 are turned down.
  if (name[0] == 'h' && name[1] == 'd' && n != 0 && n != 5) {
    drive = n < 5 ? FIRST_FIXED_DISK : SECOND_FIXED_DISK;
    return true;
  }
  return false;
}

// How a container of `format` becomes a raw image.
std::string converted_hint(const std::string& format, const std::string& image) {
  // The comparison is exact, so these spellings must match the format names that arrive in the
  // writer's detail.
  for (const char* vm : {"qcow2", "VMDK", "VHD", "VHDX", "VDI"}) {
    if (format == vm) return "convert it to a raw image first, as in qemu-img convert -O raw '" + image + "' disk.img";
  }
  return "unpack or convert it into a raw image first, and name that image";
}

}  // namespace

void print_change_failure(const char* tool, const std::string& path, lib_status code) {
  std::fprintf(stderr, "%s: %s: %s\n", tool, shown_err(path).c_str(), write_message(code));
  // These codes come up while the change is being built, before any commit, which is why the hint
  // can say that nothing was written.
  if (code == KX_BITMAP_DISAGREES || code == KX_DAMAGED_DIRECTORY || code == KX_DAMAGED_FILE) {
    print_hint("the file system is damaged; nothing was written: check it with fsck.minix");
  }
}

// A name that gives no drive, or a variable that is unset or empty, skips the writer altogether;
// open_volume then has its say, and the test after it stops a volume that opened without a writer.
int open_writable_volume(const char* tool, const std::string& device, writable_volume& out) {
  uint16_t drive = 0;
  char var[8] = {};
  if (device_drive(device, drive) && drive_variable(drive, var, sizeof var)) {
    const char* value = std::getenv(var);
    if (value && *value) {
      out.writer = std::make_unique<drive_writer>();
      const writer_result r = open_drive_writer(value, *out.writer);
      // The messages name the writer's path, or the variable's value when the writer has set none.
      const std::string image = shown_err(out.writer->path.empty() ? value : out.writer->path);
      // Told before the status is looked at, so a rollback is reported even when the opening fails
      // afterwards.
      if (out.writer->rolled_back) {
        std::fprintf(stderr, "%s: %s: '%s': an interrupted write was rolled back from '%s'\n", tool, var, image.c_str(),
                     shown_err(undo_journal_path(out.writer->path)).c_str());
      }
      switch (r.status) {
        case writer_status::ok:
          break;
        case writer_status::container:
          std::fprintf(stderr, "%s: %s: '%s' is a %s image: only raw images and devices are written\n", tool, var,
                       image.c_str(), shown_err(r.detail).c_str());
          print_hint(converted_hint(r.detail, image));
          return 1;
        case writer_status::member:
          std::fprintf(stderr, "%s: %s: '%s' names a member of an archive: only raw images and devices are written\n",
                       tool, var, shown_err(value).c_str());
          print_hint("extract the member into a raw image first, and name that image");
          return 1;
        case writer_status::busy:
          std::fprintf(stderr, "%s: %s: '%s' is busy: another tool is writing into it\n", tool, var, image.c_str());
          return 1;
        case writer_status::cannot_open:
          std::fprintf(stderr, "%s: %s: cannot open '%s' for writing: %s\n", tool, var, image.c_str(),
                       r.detail.c_str());
          return 1;
        default:
          std::fprintf(stderr, "%s: %s: '%s': %s\n", tool, var, image.c_str(), shown_err(r.detail).c_str());
          return 1;
      }
    }
  }
  const std::string read_prefix = std::string(tool) + ":readdisk";
  // Opened after the writer, so that the volume is read as it stands once any rollback is done.
  if (kx_status st = open_volume(device, read_prefix.c_str(), tool, out.vol); st.failed()) {
    print_failure(st);
    return 1;
  }
  if (!out.writer || out.writer->fd < 0) {
    std::fprintf(stderr, "%s: %s: only a drive served by an image file or device is written\n", tool, device.c_str());
    return 1;
  }
  return 0;
}

int commit_change(const char* tool, writable_volume& wv, const fs_change& change) {
  std::vector<image_write> writes;
  // Block offsets count from the start of the volume, the writer's from the start of the image.
  // The product is widened first: with sectors of 512 bytes, a partition at sector 8388608 starts
  // at 4 GiB, which 32 bits cannot hold.
  const uint64_t start = uint64_t{wv.vol.first_sector} * SECTOR_SIZE;
  for (const changed_block& b : changed_blocks(change)) writes.push_back({start + b.offset, *b.data});
  // The handle reads no more: nothing of this run asks it whether the image changed.
  let_go_of_held_drives();
  const writer_result r = commit_image_writes(*wv.writer, writes);
  if (!r.failed()) return 0;
  std::fprintf(stderr, "%s: '%s': %s; the image is as it was\n", tool, shown_err(wv.writer->path).c_str(),
               shown_err(r.detail).c_str());
  return 1;
}

int open_write_place(const char* tool, const std::string& device, const std::string& path, write_place& out) {
  cut_path(path, out.cut);
  // Set before anything can fail in the change, since print_change_failure needs it.
  out.shown = device + ":" + path;
  if (const int st = open_writable_volume(tool, device, out.wv)) return st;
  lib_status st = begin_change(out.wv.vol, out.change);
  // A path that does not exist in full can still succeed here: the caller judges it by ino, parent
  // and missing.
  if (!st) st = change_lookup(out.change, out.cut.names, out.ino, out.parent, out.missing);
  if (!st) return 0;
  print_change_failure(tool, out.shown, st);
  return 1;
}

int writing_location(const char* tool, const char* usage_line, const char* arg, std::string& device, std::string& path) {
  std::string current;
  // The current location supplies the device unless the argument names one of its own.
  current_location(device, current);
  std::string arg_device, arg_path;
  const int r = split_location(arg, arg_device, arg_path);
  if (r == LOC_MISSING) {
    std::fprintf(stderr, "%s: Minix path is longer than %zu characters\n", tool, MAX_PATH_TEXT);
    return 1;
  }
  if (r == LOC_EMPTY) {
    std::fprintf(stderr, "%s\n", usage_line);
    return 1;
  }
  if (r == LOC_DEVICE_PATH || r == LOC_DEVICE_ONLY) device = arg_device;
  // A device alone means its root directory; otherwise the argument's path is combined with the
  // current one, even when a device was given.
  path = r == LOC_DEVICE_ONLY ? "/" : combine_path(current, arg_path);
  if (path.empty() || path[0] != '/') {
    std::fprintf(stderr, "You must supply a fully qualified Minix filename\n");
    return 2;
  }
  // Tested again after combining, because two paths within the limit can exceed it together.
  if (path.size() > MAX_PATH_TEXT) {
    std::fprintf(stderr, "%s: Minix path is longer than %zu characters\n", tool, MAX_PATH_TEXT);
    return 1;
  }
  return 0;
}

// A nonzero `st` leaves the change uncommitted.
int finish_change(const char* tool, write_place& place, lib_status st) {
  if (!st) return commit_change(tool, place.wv, place.change);
  print_change_failure(tool, place.shown, st);
  return 1;
}
