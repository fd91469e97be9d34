// Shared by the unit tests of lib/fs: a built file system served by the fake BIOS disk and
// opened as a tool opens it, and the absolute sectors of the reads made meanwhile.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/drive_numbers.h"
#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/failure_seen.h"

// One read request, as an absolute sector number and a sector count.
struct fs_read {
  uint32_t sector;
  uint16_t count;
  bool operator==(const fs_read&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const fs_read& r) {
  return os << "{" << r.sector << "," << r.count << "}";
}

// A volume opened as the tools open it, on the fake disk: a floppy (fd0) or, with
// `start` > 0, the first primary (hd1) of a fixed disk whose partition begins at sector
// `start`. The fake's log is cleared once it is open.
struct mounted_fs {
  volume vol;
  uint32_t start = 0;

  mounted_fs(const fx_bytes& image, uint32_t start_sector = 0) : start(start_sector) {
    if (start == 0) {
      fake_set_image(0, image);
      EXPECT_FALSE(open_volume("fd0", "test:readdisk", "test", vol).failed());
    } else {
      const uint32_t sectors = static_cast<uint32_t>(image.size() / 512);
      // Two cylinders to spare: a fixed disk is read one cylinder short.
      fx_bytes disk = fx_new_disk(start + sectors + 2 * 63 * 16, {{0x81, start, sectors}});
      fx_place(disk, start, image);
      fake_set_image(0x80, disk);
      EXPECT_FALSE(open_volume("hd1", "test:readdisk", "test", vol).failed());
    }
    fake_clear_log();
  }
  mounted_fs(const mounted_fs&) = delete;
  mounted_fs& operator=(const mounted_fs&) = delete;
};

// The reads of the fake's log as absolute sectors, with the geometry now cached for their drive.
inline std::vector<fs_read> fs_reads() {
  std::vector<fs_read> out;
  for (const fake_request& r : fake_reads()) {
    const disk_geometry& g = current_geometry(test_drive(r.drive));
    const uint32_t abs = (static_cast<uint32_t>(r.cylinder) * static_cast<uint32_t>(g.heads) + r.head) *
                             static_cast<uint32_t>(g.sectors) +
                         (r.sector - 1u);
    out.push_back({abs, r.count});
  }
  return out;
}

// A string of `n` bytes that differ from block to block and within a block.
inline std::string fs_pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) | 1);  // never 0, so sparse files keep every zone
  }
  return s;
}

// The bytes of a file read with read_file into a buffer of `size` bytes (plus a guard area
// that must stay untouched).
// With `status` given the read's outcome goes there; else the read is expected to succeed.
inline std::string fs_read_all(const mounted_fs& m, const minix_inode& ino, size_t size, bool* guard_ok = nullptr,
                               kx_status* status = nullptr) {
  std::vector<unsigned char> buf(size + 4096, 0xA5);
  size_t got = 0;
  const kx_status st = read_file(buf.data(), size, ino, m.vol, got);
  if (status) {
    *status = st;
  } else {
    EXPECT_FALSE(st.failed()) << failure_text(st);
  }
  if (guard_ok) {
    *guard_ok = true;
    for (size_t i = size; i < buf.size(); ++i) {
      if (buf[i] != 0xA5) *guard_ok = false;
    }
  }
  return std::string(reinterpret_cast<const char*>(buf.data()), size);
}

// Inode `n`, which the test expects to be had.
inline inode_ptr must_fetch(const volume& vol, uint32_t n) {
  inode_ptr p;
  const kx_status st = fetch_inode(vol, n, p);
  EXPECT_FALSE(st.failed()) << failure_text(st);
  return p;
}

// The directory read whole, which the test expects to be read.
inline dir_data must_read_directory(const minix_inode& dir, const volume& vol) {
  dir_data d;
  const kx_status st = read_directory(dir, vol, "test", d);
  EXPECT_FALSE(st.failed()) << failure_text(st);
  return d;
}

// A lookup that the test expects to reach its end without a failure on the way.
inline lookup_status must_lookup(const volume& vol, const component_list& path, bool follow_last, inode_ptr& inode,
                                 uint32_t& inum, const lookup_limits& limits = {}) {
  kx_status failure;
  const lookup_status how = lookup_path(vol, path, follow_last, inode, inum, failure, limits);
  EXPECT_NE(how, LOOKUP_FAILED) << failure_text(failure);
  return how;
}

// get_inode without a failure on the way (it may find nothing: null).
inline inode_ptr must_get_inode(const volume& vol, uint32_t& inum, const minix_inode* dir, const char* const* path) {
  inode_ptr found;
  const kx_status st = get_inode(vol, inum, dir, path, found);
  EXPECT_FALSE(st.failed()) << failure_text(st);
  return found;
}

// The inode number of `name` in `dir`, which the test expects to be read.
inline uint32_t must_find(const volume& vol, const minix_inode& dir, const char* name) {
  uint32_t ino = 0;
  const kx_status st = find_entry(vol, dir, name, ino);
  EXPECT_FALSE(st.failed()) << failure_text(st);
  return ino;
}

// Data zone z's first block, as a read of two sectors.
inline fs_read fs_block_read(const mounted_fs& m, uint32_t zone, uint32_t block = 0) {
  const uint32_t zb = m.vol.zone_blocks;
  return {m.start + m.vol.block_sectors * (zone * zb + block), static_cast<uint16_t>(m.vol.block_sectors)};
}
inline fs_read fs_index_read(const mounted_fs& m, uint32_t zone) {
  const uint32_t zb = m.vol.zone_blocks;
  return {m.start + m.vol.block_sectors * zone * zb, static_cast<uint16_t>(m.vol.block_sectors * zb)};
}

// A scripted failure of the read that starts at absolute sector `sector`, with the geometry
// now cached.
inline void fs_fail_read_at(uint32_t sector, uint8_t status) {
  const disk_geometry& g = current_geometry();
  const uint32_t spt = static_cast<uint32_t>(g.sectors);
  const uint32_t heads = static_cast<uint32_t>(g.heads);
  fake_answer a{'R', status};
  a.sector = static_cast<int>(sector % spt + 1);
  a.head = static_cast<int>((sector / spt) % heads);
  a.cylinder = static_cast<int>(sector / spt / heads);
  fake_script(a);
}

// What translation makes of `s`, a byte at a time: a CR before every LF.
inline std::string crlf_translated(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The inode of the file at `path` (null, and a failed expectation, when it is not found).
inline inode_ptr inode_at(const volume& vol, const std::string& path) {
  component_list components;
  cut_path(path, components);
  inode_ptr ino;
  uint32_t inum = 0;
  kx_status failure;
  EXPECT_EQ(lookup_path(vol, components, true, ino, inum, failure), LOOKUP_FOUND) << path;
  return ino;
}
