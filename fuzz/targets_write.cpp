// Target of the writer: an arbitrary image as a floppy, opened as the writing tools open it,
// then directories and a file made in it, renamed, linked and removed, each as one change. A
// change must never name a block outside the image; what it makes is laid into a copy and
// read again.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "lib/device/device.h"
#include "lib/fs/path.h"
#include "lib/write/write.h"

namespace {

constexpr size_t file_bytes = 40 << 10;  // past the direct zones of every block size but 32 KiB's

void check_and_apply(const fs_change& change, std::vector<uint8_t>& image) {
  for (const changed_block& b : changed_blocks(change)) {
    if (b.offset > image.size() || b.data->size() > image.size() - b.offset) std::abort();
    std::copy(b.data->begin(), b.data->end(), image.begin() + static_cast<std::ptrdiff_t>(b.offset));
  }
}

void read_again(const std::vector<uint8_t>& image) {
  fake_set_image(0, image);
  volume vol;
  if (open_volume("fd0", "fuzz:readdisk", "fuzz", vol).failed()) return;
  for (const char* path : {"/moved/deeper", "/hard"}) {
    component_list c;
    cut_path(path, c);
    inode_ptr p;
    uint32_t n = 0;
    kx_status failure;
    if (lookup_path(vol, c, false, p, n, failure) != LOOKUP_FOUND) continue;
    std::vector<char> back(file_bytes);
    size_t got = 0;
    read_file_range(vol, *p, 0, back.size(), back.data(), got);
  }
}

}  // namespace

int fuzz_write(const uint8_t* data, size_t size) {
  fuzz_init();
  fake_disk_scope fake;
  fake_offer_extensions();
  std::vector<uint8_t> image = fuzz_bytes(data, size);
  std::vector<unsigned char> contents(file_bytes);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<unsigned char>(i * 31 + 7);
  const new_inode_meta meta{0755, 1, 2, 3, 4, 5};
  uint32_t file_ino = ROOT_INODE + 1;
  for (int step = 0; step < 4; ++step) {
    fake_set_image(0, image);
    volume vol;
    if (open_volume("fd0", "fuzz:readdisk", "fuzz", vol).failed()) return 0;
    fs_change change;
    if (begin_change(vol, change)) return 0;
    uint32_t made = 0;
    lib_status st = 0;
    if (step == 0) {
      st = make_directory(change, ROOT_INODE, "new", meta, made);
      if (!st) st = make_directory(change, made, "deeper", meta, made);
    } else if (step == 1) {
      st = write_regular_file(change, ROOT_INODE, "file", meta, false, contents.data(), contents.size(), made);
      if (!st) file_ino = made;
    } else if (step == 2) {
      st = rename_entry(change, ROOT_INODE, "new", ROOT_INODE, "moved");
      if (!st) st = add_link(change, ROOT_INODE, "hard", file_ino);
    } else {
      st = remove_file(change, ROOT_INODE, "file");
      std::vector<std::string> names;
      if (!st) st = list_names(change, ROOT_INODE, names);
      if (!st) st = remove_directory(change, ROOT_INODE, "moved");
    }
    if (st) continue;
    check_and_apply(change, image);
  }
  read_again(image);
  return 0;
}
