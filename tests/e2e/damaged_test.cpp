// kxsuper, kxcat, kxcp, kxls and kxcwd on damaged images: cut short, zones and inodes out
// of reach, zone lists and directories that loop, impossible sizes and superblock fields,
// odd partition tables, and drives that name no image at all.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tests/e2e/damaged_support.h"
#include "tests/e2e/ls_support.h"
#include "tests/support/hostile_order.h"

namespace {

using namespace damaged;

constexpr uint8_t minix = 0x81;
constexpr uint32_t far_zone = 50000;  // past the end of every disk of these tests

std::string header(const std::string& name, unsigned drive, int index, int version = 2) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Minix V%d Filesystem %s (disk  0x%x, partition index %d)\n\n", version, name.c_str(),
                drive, index);
  return buf;
}

std::string field(const char* name, long value, const char* meaning) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-16s = %ld\t%s\n", name, value, meaning);
  return buf;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// A line of kxls -l for a node whose owner and group have no names and whose times are 0;
// with -i it begins with the inode number.
std::string long_entry(const char* modes, unsigned links, unsigned long size, const std::string& name) {
  return ls_test::long_line(modes, links, "0", "0", size, "Jan 01  1970", name);
}
std::string long_entry(unsigned ino, const char* modes, unsigned links, unsigned long size, const std::string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "%8u ", ino);
  return number + long_entry(modes, links, size, name);
}

fx_bytes v2_image() {
  sample_fs s = sample(2);
  return fx_build(s.fs);
}

// kxsuper -a: one block per name, in this order, each closed by the separator, all alike
// but for their headers, as they report one and the same file system.
std::function<void(const tool_result&)> same_blocks(std::vector<std::string> names) {
  return [names](const tool_result& r) {
    const std::string separator = "------------------\n\n";
    std::vector<std::string> bodies;
    size_t at = 0;
    for (size_t end = r.out.find(separator); end != std::string::npos; end = r.out.find(separator, at)) {
      const std::string block = r.out.substr(at, end - at);
      const size_t line_end = block.find('\n');
      const std::string head = "Minix V2 Filesystem " + names.at(std::min(bodies.size(), names.size() - 1)) +
                               " (disk  0x80, partition index ";
      EXPECT_EQ(block.compare(0, head.size(), head), 0) << block;
      bodies.push_back(line_end == std::string::npos ? "" : block.substr(line_end));
      at = end + separator.size();
    }
    EXPECT_EQ(at, r.out.size()) << "text after the last separator";
    ASSERT_EQ(bodies.size(), names.size());
    for (const std::string& b : bodies) EXPECT_EQ(b, bodies[0]);
  };
}

// ---------------------------------------------------------------- images cut short

scenario floppy_cut_in_superblock() {
  sample_fs s = sample(2);
  fx_bytes img = fx_build(s.fs);
  img.resize(1024 + 200);
  const std::string e = message("init_fs:getfstype", "Error number 4");
  return {{floppy(img)},
          {
              {"kxsuper", {"fd0:"}, 1, exactly(message("kxsuper:getfstype", "Error number 4"))},
              {"kxcat", {"fd0:/file"}, 1, exactly(e)},
              {"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/"}, 1, exactly(e)},
              {"kxls", {"-l", "fd0:/"}, 1, exactly(e)},
          }};
}

// A fixed disk whose first primary partition, from sector 63, holds `image`.
fx_bytes disk_holding(const fx_bytes& image) {
  fx_bytes d = fx_new_disk(63 + static_cast<uint32_t>(image.size() / 512), {{minix, 63, static_cast<uint32_t>(image.size() / 512)}});
  fx_place(d, 63, image);
  return d;
}

scenario disk_cut_in_superblock() {
  fx_bytes d = disk_holding(v2_image());
  d.resize(63 * 512 + 1024 + 300);
  const std::string e = message("init_fs:getfstype", "Error number 4");
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1:"}, 1, exactly(message("kxsuper:getfstype", "Error number 4"))},
              {"kxsuper", {"-a"}, 1, exactly(message("kxsuper:getfstype", "Error number 4"))},
              {"kxcat", {"hd1:/file"}, 1, exactly(e)},
              {"kxcwd", {"hd1:/"}, 1, exactly(e)},
              {"kxls", {"-laR", "-i", "hd1:/"}, 1, exactly(e)},
          }};
}

// Only the first half of the superblock is read, so the file system is found; its inodes
// are not there.
scenario disk_cut_in_second_half_of_superblock() {
  fx_bytes d = disk_holding(v2_image());
  d.resize(63 * 512 + 1536);
  const std::string e = message("get_inode", "Error number 4");
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1:"}, 0, exactly(""),
               starting(header("hd1", 0x80, 1) + "Starting sector of filesystem = 63\n" +
                        "Partition size = 1474560 bytes = 1440 blocks = 2880 sectors\n\n" +
                        "Relevant fields in super-block (decimal,unless noted):\n")},
              {"kxcat", {"hd1:/file"}, 1, exactly(e)},
              {"kxcp", {"hd1:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"hd1:/"}, 1, exactly(e)},  // the root too must be a directory
              {"kxcwd", {"hd1:/dir"}, 1, exactly(e)},
              {"kxls", {"-lR", "hd1:/"}, 1, exactly(e)},
          }};
}

// The first block of the inode table is cut in half. The image takes the 160 KiB format.
scenario floppy_cut_in_inode_table(int version) {
  sample_fs s = sample(version);
  fx_bytes img = fx_build(s.fs);
  img.resize(fx_inode_offset(s.fs, 1) + 512);
  const std::string e = message("get_inode", "Error number 4");
  return {{floppy(img)},
          {
              {"kxsuper", {"fd0:"}, 0, exactly(""),
               starting(header("fd0", 0, 1, version) + "Starting sector of filesystem = 0\n" +
                        "Partition size = 163840 bytes = 160 blocks = 320 sectors\n\n")},
              {"kxcat", {"fd0:/file"}, 1, exactly(e)},
              {"kxcp", {"-a", "fd0:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/dir"}, 1, exactly(e)},
              {"kxls", {"-l", "fd0:/"}, 1, exactly(e)},
              {"kxls", {"-laR", "-i", "fd0:/dir"}, 1, exactly(e)},
          }};
}

// The second block of the directory "big" is cut in half; the file "a" before it is whole.
scenario floppy_cut_in_directory() {
  fx_fs fs = fx_new_fs(2, 160);
  const std::string a = text(2000, 3);
  const uint16_t ia = fx_file(fs, 1, "a", a);
  const uint16_t big = fx_mkdir(fs, 1, "big");
  for (int i = 0; i < 70; ++i) fx_link(fs, big, "a" + std::to_string(100 + i), ia);
  fx_bytes img = fx_build(fs);
  img.resize(zone_offset(fs, fx_at(fs, big).zones[1]) + 512);
  const std::string e = message("readfile1", "Error number 4");
  scenario sc{{floppy(img)}, extraction_runs("fd0:/a", a, "", 0)};
  sc.runs.push_back({"kxcat", {"fd0:/big/a100"}, 1, exactly(e)});
  sc.runs.push_back({"kxcwd", {"fd0:/big"}, 0, exactly(""), exactly("cd to fd0:/big/\n")});
  sc.runs.push_back({"kxcwd", {"fd0:/big/a100"}, 1, exactly(e)});
  sc.runs.push_back({"kxls", {"fd0:/big"}, 1, exactly(e)});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 1, exactly(e), exactly("a\n\n/big:\n")});
  sc.runs.push_back({"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(e), starting("total 4\n")});
  return sc;
}

// A file of 20 blocks, cut after its fifth block or inside its single-indirect zone.
scenario floppy_cut_in_file(int version, bool in_index) {
  fx_fs fs = fx_new_fs(version, 160);
  const std::string small = text(100, 4);
  const std::string big = text(20000, 5);
  fx_file(fs, 1, "small", small);
  const uint16_t ib = fx_file(fs, 1, "big", big);
  fx_bytes img = fx_build(fs);
  const fx_node& n = fx_at(fs, ib);
  img.resize(in_index ? zone_offset(fs, n.zones[7]) + 100 : zone_offset(fs, n.zones[5]) + 700);
  scenario sc{{floppy(img)},
              extraction_runs("fd0:/big", big.substr(0, in_index ? 7168 : 5120),
                              message("minix_to_dos:readdisk", "Error number 4"), 1)};
  sc.runs.push_back({"kxcat", {"fd0:/small"}, 0, exactly(""), exactly(small)});
  return sc;
}

// ---------------------------------------------------------------- zones out of reach

scenario zones_past_disk(int version) {
  sample_fs s = sample(version);
  fx_fs& fs = s.fs;
  const std::string two = text(2048, 6), seven = text(7168, 7);
  const uint16_t f = fx_file(fs, 1, "f", two);
  const uint16_t g = fx_file(fs, 1, "g", seven);
  const uint16_t last = fx_file(fs, 1, "last", text(100, 8));
  const uint16_t d = fx_mkdir(fs, 1, "d");
  fx_link(fs, d, "x", s.inner);
  const uint16_t e = fx_mkdir(fs, 1, "e");
  fx_link(fs, e, "x", s.inner);
  const uint16_t dd = fx_mkdir(fs, 1, "dd");
  fx_link(fs, dd, "x", s.inner);
  const uint16_t t = fx_file(fs, 1, "t", "");
  fx_bytes img = fx_build(fs);
  const int32_t entries = version == 1 ? 512 : 256;
  fx_set_zone(fs, img, f, 2, far_zone);
  fx_set_size(fs, img, f, 5000);
  fx_set_zone(fs, img, g, 7, far_zone);
  fx_set_size(fs, img, g, 10000);
  // The largest zone number of the format: on V2 its first sector lies far past what a
  // 32-bit sector number holds, and a number that wraps must not bring it back onto the disk.
  fx_set_zone(fs, img, last, 0, version == 1 ? 0xFFFFu : 0x80000001u);
  fx_set_zone(fs, img, d, 0, far_zone);
  fx_set_zone(fs, img, e, 7, far_zone);
  fx_set_size(fs, img, e, 8 * 1024);
  fx_set_zone(fs, img, dd, 8, far_zone);
  fx_set_size(fs, img, dd, (7 + entries + 1) * 1024);
  // The triple-indirect zone (V2) or the double-indirect one (V1), after holes up to there.
  fx_set_zone(fs, img, t, version == 1 ? 8 : 9, far_zone);
  fx_set_size(fs, img, t, version == 1 ? (7 + 512 + 1) * 1024 : (7 + 256 + 65536 + 1) * 1024);

  const std::string past = message("minix_to_dos:readdisk", beyond_disk);
  scenario sc{{floppy(img)}, extraction_runs("fd0:/f", two, past, 1)};
  for (tool_run& r : extraction_runs("fd0:/g", seven, past, 1)) sc.runs.push_back(r);
  for (tool_run& r : extraction_runs("fd0:/last", "", past, 1)) sc.runs.push_back(r);
  sc.runs.push_back({"kxcp", {"fd0:/t", "/dev/null"}, 1, exactly(past)});
  sc.runs.push_back({"kxcat", {"fd0:/d/x"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxcwd", {"fd0:/d/x"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxcwd", {"fd0:/d"}, 0, exactly(""), exactly("cd to fd0:/d/\n")});
  sc.runs.push_back({"kxcat", {"fd0:/e/x"}, 1, exactly(message("readfile2", beyond_disk))});
  sc.runs.push_back({"kxcat", {"fd0:/dd/x"}, 1, exactly(message("readfile4", beyond_disk))});
  sc.runs.push_back({"kxcat", {"fd0:/dir/inner"}, 0, exactly(""), exactly(inner_data())});
  sc.runs.push_back({"kxls", {"-l", "fd0:/d"}, 1, exactly(message("readfile1", beyond_disk))});
  sc.runs.push_back({"kxls", {"-l", "fd0:/e"}, 1, exactly(message("readfile2", beyond_disk))});
  sc.runs.push_back({"kxls", {"-l", "fd0:/dd"}, 1, exactly(message("readfile4", beyond_disk))});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 1, exactly(message("readfile1", beyond_disk)), exactly("\n/d:\n")});
  return sc;
}

// Index zones whose entries all name the index zone itself: a zone met twice in one file's
// lists is damage, so the walk stops there, after the blocks met before it. "big" is the
// worst of them: 2 GiB by its size, its three index slots the one zone that lists itself,
// reached under three names.
scenario index_lists_itself(int version) {
  sample_fs s = sample(version);
  fx_fs& fs = s.fs;
  const std::string seven = text(7168, 9);
  const uint16_t f = fx_file(fs, 1, "f", seven);
  const uint16_t g = fx_file(fs, 1, "g", "");
  const uint16_t t = fx_file(fs, 1, "t", "");
  const uint16_t big = fx_file(fs, 1, "big", "");
  fx_link(fs, 1, "big2", big);
  fx_link(fs, 1, "big3", big);
  const uint16_t d = fx_mkdir(fs, 1, "d");
  fx_link(fs, d, "x", s.inner);
  fx_bytes img = fx_build(fs);
  const uint32_t z = fs.next_zone;  // free zones from here on
  for (uint32_t i = 0; i < 4; ++i) fill_index(fs, img, z + i, z + i);
  const int32_t entries = version == 1 ? 512 : 256;
  fx_set_zone(fs, img, f, 7, z);
  fx_set_size(fs, img, f, (7 + entries) * 1024);
  fx_set_zone(fs, img, g, 8, z + 1);
  fx_set_size(fs, img, g, (7 + entries + 3) * 1024 + 100);
  if (version == 2) {
    fx_set_zone(fs, img, t, 9, z + 2);
    fx_set_size(fs, img, t, (7 + 256 + 65536 + 2) * 1024);
  }
  for (int slot = 7; slot < (version == 1 ? 9 : 10); ++slot) fx_set_zone(fs, img, big, slot, z + 3);
  fx_set_size(fs, img, big, INT32_MAX);
  fx_set_zone(fs, img, d, 7, z);
  fx_set_size(fs, img, d, 8 * 1024);

  const auto repeat = [](const std::string& prefix) { return message(prefix, repeated_zone); };
  scenario sc{{floppy(img)}, extraction_runs("fd0:/f", seven, repeat("{tool}: /f"), 1)};
  for (tool_run& r : extraction_runs("fd0:/g", zeros((7 + entries) * 1024), repeat("{tool}: /g"), 1)) {
    sc.runs.push_back(r);
  }
  for (const char* name : {"big", "big2", "big3"}) {
    const std::string path = std::string("/") + name;
    for (tool_run& r : extraction_runs("fd0:" + path, zeros(7 * 1024), repeat("{tool}: " + path), 1)) {
      sc.runs.push_back(r);
    }
  }
  if (version == 2) sc.runs.push_back({"kxcp", {"fd0:/t", "/dev/null"}, 1, exactly(repeat("kxcp: /t"))});
  sc.runs.push_back({"kxcat", {"fd0:/d/x"}, 1, exactly(repeat("get_inode"))});
  sc.runs.push_back({"kxls", {"fd0:/d"}, 1, exactly(repeat("kxls:do_ls"))});
  sc.runs.push_back({"kxls", {"-l", "fd0:/"}, 0, exactly(""), containing(" 2147483647 Jan 01  1970 big2\n")});
  sc.runs.push_back({"kxcat", {"fd0:/dir/inner"}, 0, exactly(""), exactly(inner_data())});
  // "big" once wrote 2 GiB in seconds, and filled the disk under kxcp -R.
  for (tool_run& r : sc.runs) r.seconds = quick_seconds;
  return sc;
}

// ---------------------------------------------------------------- directories that loop

// /a holds "up", the root, and "self", itself; /b holds "c" and "d", both the root. Under -R
// a directory already on the path being listed is not descended into: a message names the
// sub-path, the listing goes on, and the status is 1 at the end.
scenario directories_that_loop() {
  fx_fs fs = fx_new_fs(2);
  const std::string data = text(1500, 13);
  const uint16_t a = fx_mkdir(fs, 1, "a");
  fx_link(fs, a, "up", 1);
  fx_link(fs, a, "self", a);
  const uint16_t f = fx_file(fs, a, "f", data);
  const uint16_t b = fx_mkdir(fs, 1, "b");
  fx_link(fs, b, "c", 1);
  fx_link(fs, b, "d", 1);
  const char* const dir = "drwxr-xr-x";
  const std::string root_dot = long_entry(1, dir, 4, 64, "."), root_dotdot = long_entry(1, dir, 4, 64, "..");
  const std::string a_list = "total 5\n" + long_entry(a, dir, 2, 80, ".") + long_entry(1, dir, 4, 64, "..") +
                             long_entry(f, "-rw-r--r--", 1, 1500, "f") + "\n";
  const std::string b_list = "total 4\n" + long_entry(b, dir, 2, 64, ".") + long_entry(1, dir, 4, 64, "..") + "\n";
  const std::string loops =
      "Directory loop at /a/self\nDirectory loop at /a/up\nDirectory loop at /b/c\nDirectory loop at /b/d\n";
  return {{floppy(fx_build(fs))},
          {
              {"kxcat", {"fd0:/a/up/a/self/self/f"}, 0, exactly(""), exactly(data)},
              {"kxcwd", {"fd0:/a/up/a/self"}, 0, exactly(""), exactly("cd to fd0:/a/up/a/self/\n")},
              {"kxcwd", {"fd0:/a/self/.."}, 0, exactly(""), exactly("cd to fd0:/a/\n")},
              {"kxls", {"-R", "fd0:/"}, 1, exactly(loops), exactly("\n/a:\nf\n\n\n/b:\n\n\n")},
              {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(loops),
               exactly("total 4\n" + root_dot + root_dotdot + "\n/a:\n" + a_list + "\n/b:\n" + b_list + "\n")},
              {"kxls", {"-lR", "fd0:/"}, 1, exactly(loops),
               exactly("total 4\n\n/a:\ntotal 5\n" + long_entry("-rw-r--r--", 1, 1500, "f") + "\n\n/b:\ntotal 4\n\n\n")},
              {"kxls", {"-R", "fd0:/a"}, 1,
               exactly("Directory loop at /a/self\nDirectory loop at /a/up/a\nDirectory loop at /a/up/b/c\n"
                       "Directory loop at /a/up/b/d\n"),
               exactly("f\n\n/a/up:\n\n/a/up/b:\n\n\n\n")},
              {"kxls", {"-l", "fd0:/a/up/a/self/up/b"}, 0, exactly(""),
               exactly("total 4\n" + long_entry(dir, 4, 64, "c") + long_entry(dir, 4, 64, "d") + "\n")},
          }};
}

// A chain of 24 directories, each named twice in its parent ("a" and "b"): no loop, but a
// walk that descends into every name would list the last one 2^24 times. Each directory is
// listed once; a second name of a directory already listed gets a message and status 1.
scenario directories_reached_twice() {
  constexpr int depth = 24;
  fx_fs fs = fx_new_fs(2);
  uint16_t parent = 1;
  for (int i = 0; i < depth; ++i) {
    const uint16_t d = fx_mkdir(fs, parent, "a");
    fx_link(fs, parent, "b", d);
    parent = d;
  }
  std::string out, err;
  std::string path;
  for (int i = 0; i < depth; ++i) {
    err = path + "/b\n" + err;
    path += "/a";
    out += "\n" + path + ":\n";
  }
  out += std::string(depth + 1, '\n');
  std::string err_listed;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    err_listed += "Directory already listed: " + err.substr(at, end - at + 1);
  }
  return {{floppy(fx_build(fs))},
          {
              {"kxls", {"-R", "fd0:/"}, 1, exactly(err_listed), exactly(out)},
              {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(err_listed), starting("total 4\n")},
              {"kxls", {"-R", "fd0:/b/b/a/b"}, 1, containing("Directory already listed: /b/b/a/b/b\n"),
               starting("\n/b/b/a/b/a:\n")},
              {"kxcwd", {"fd0:/b/a/b/a/b/a"}, 0, exactly(""), exactly("cd to fd0:/b/a/b/a/b/a/\n")},
          }};
}

// A chain of 20 directories of 16 MiB each, the largest size taken, all holes but their first
// zone: what a listing keeps while it lists the levels below follows what the directories
// hold, not their sizes.
scenario deep_large_directories() {
  constexpr int depth = 20;
  fx_fs fs = fx_new_fs(2);
  std::vector<uint16_t> dirs = {1};
  for (int i = 0; i < depth; ++i) dirs.push_back(fx_mkdir(fs, dirs.back(), "a"));
  fx_bytes img = fx_build(fs);
  for (uint16_t d : dirs) fx_set_size(fs, img, d, 16 << 20);
  std::string out, path;
  for (int i = 0; i < depth; ++i) {
    path += "/a";
    out += "\n" + path + ":\n";
  }
  out += std::string(depth + 1, '\n');
  return {{floppy(img)},
          {
              {"kxls", {"-R", "fd0:/"}, 0, exactly(""), exactly(out)},
              {"kxls", {"-lR", "fd0:/"}, 0, exactly(""), starting("total 3\n\n/a:\ntotal 3\n")},
              {"kxcwd", {"fd0:" + path}, 0, exactly(""), exactly("cd to fd0:" + path + "/\n")},
          }};
}

// Two sparse directories of 16 MiB on a 900 KiB image, whose only entries lie in their last
// block: A/x leads to B/y and B/y back to A/x, and five links of the root lead into the
// bounce. A lookup reads each directory once, however often its links pass through it, and
// the completion offers a link it cannot resolve cheaply as a plain name.
scenario links_between_large_directories() {
  fx_fs fs = fx_new_fs(2, 900);
  const uint16_t lx = fx_symlink(fs, 1, "lx", "../B/y");
  const uint16_t ly = fx_symlink(fs, 1, "ly", "../A/x");
  for (int i = 1; i <= 5; ++i) fx_symlink(fs, 1, "l" + std::to_string(i), "A/x");
  constexpr size_t size = 16 << 20;
  const auto directory = [&](uint16_t link, const char* name) {
    std::string data(size, '\0');
    const auto entry = [&](size_t at, uint16_t ino, const std::string& n) {
      data[at] = static_cast<char>(ino & 0xFF);
      data[at + 1] = static_cast<char>(ino >> 8);
      n.copy(&data[at + 2], 14);
    };
    entry(size - 48, 0, "");  // placeholder for ".", set below
    entry(size - 32, 1, "..");
    entry(size - 16, link, name);
    return data;
  };
  const uint16_t a = fx_sparse_file(fs, 1, "A", directory(lx, "x"));
  const uint16_t b = fx_sparse_file(fs, 1, "B", directory(ly, "y"));
  fx_bytes img = fx_build(fs);
  for (uint16_t d : {a, b}) {
    fx_put16(img, fx_inode_offset(fs, d), 040755);
    // "." in the directory's last block, which is its only zone.
    const uint32_t last = fx_get32(img, fx_inode_offset(fs, d) + 24 + 4 * 8);
    const uint32_t level1 = fx_get32(img, last * 1024 + 4 * 63);
    const uint32_t zone = fx_get32(img, level1 * 1024 + 4 * 255);
    fx_put16(img, zone * 1024 + 1024 - 48, d);
    img[zone * 1024 + 1024 - 46] = '.';
  }
  const std::string loop = "Too many levels of symbolic links: ";
  scenario sc{{floppy(img)},
      {
          {"kxcat", {"fd0:/A/x"}, 1, exactly(loop + "/A/x\n")},
          {"kxcat", {"fd0:/l3"}, 1, exactly(loop + "/l3\n")},
          {"kxls", {"fd0:/A/x"}, 1, exactly(loop + "/A/x\n")},
          {"kxcwd", {"fd0:/B/y"}, 1, exactly(loop + "/B/y\n")},
          {"kxls", {"--complete", "fd0:/"}, 0, exactly(""),
           exactly("fd0:/lx\nfd0:/ly\nfd0:/l1\nfd0:/l2\nfd0:/l3\nfd0:/l4\nfd0:/l5\nfd0:/A/\nfd0:/B/\n")},
          {"kxls", {"--complete", "fd0:/A/"}, 0, exactly(""), exactly("fd0:/A/x\n")},
      }};
  // Each of these took from 11 s to 76 s when every link read the directories again.
  for (tool_run& r : sc.runs) r.seconds = quick_seconds;
  return sc;
}

// ---------------------------------------------------------------- impossible sizes

scenario negative_sizes() {
  sample_fs s = sample(2);
  fx_fs& fs = s.fs;
  const uint16_t neg = fx_file(fs, 1, "neg", text(1024, 10));
  const uint16_t low = fx_file(fs, 1, "low", text(1024, 11));
  const uint16_t nd = fx_mkdir(fs, 1, "nd");
  fx_link(fs, nd, "x", s.inner);
  const uint16_t part = fx_mkdir(fs, 1, "part");
  fx_link(fs, part, "x", s.inner);
  fx_bytes img = fx_build(fs);
  fx_set_size(fs, img, neg, -1);
  fx_set_size(fs, img, low, INT32_MIN);
  fx_set_size(fs, img, nd, -16);
  fx_set_size(fs, img, part, 40);  // ".", ".." and half of the entry of "x"

  scenario sc{{floppy(img)}, extraction_runs("fd0:/neg", "", "{tool}: /neg: " + negative_size + "\n", 1, false)};
  for (tool_run& r : extraction_runs("fd0:/low", "", "{tool}: /low: " + negative_size + "\n", 1, false)) {
    sc.runs.push_back(r);
  }
  sc.runs.push_back({"kxcat", {"fd0:/nd/x"}, 1, exactly(message("get_inode", damaged_dir))});
  sc.runs.push_back({"kxcwd", {"fd0:/nd/x"}, 1, exactly(message("get_inode", damaged_dir))});
  sc.runs.push_back({"kxcwd", {"fd0:/nd"}, 0, exactly(""), exactly("cd to fd0:/nd/\n")});
  sc.runs.push_back({"kxcat", {"fd0:/part/x"}, 1, exactly("Cannot locate Minix file '/part/x'\n")});
  sc.runs.push_back({"kxcwd", {"fd0:/part/x"}, 1, exactly("No such Minix device or directory '/part/x'\n")});
  sc.runs.push_back({"kxls", {"-l", "fd0:/nd"}, 1, exactly(message("kxls:do_ls", damaged_dir))});
  sc.runs.push_back({"kxls", {"-a", "fd0:/part"}, 0, exactly(""), exactly(".\n..\n\n")});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 1, exactly(message("kxls:do_ls", damaged_dir)),
                     exactly("\n/dir:\ninner\n\nfile\nlow\n\n/nd:\n")});
  // The sizes are shown as the unsigned numbers their bits make.
  sc.runs.push_back({"kxls", {"-l", "fd0:/neg"}, 1, exactly("Minix file '/neg' is not a directory\n")});
  sc.runs.push_back({"kxls", {"-ld", "-i", "fd0:/part"}, 0, exactly(""),
                     exactly("total 1\n" + long_entry(part, "drwxr-xr-x", 2, 40, "part") + "\n")});
  return sc;
}

scenario negative_root_size() {
  sample_fs s = sample(2);
  fx_bytes img = fx_build(s.fs);
  fx_set_size(s.fs, img, 1, -1);
  const std::string e = message("get_inode", damaged_dir);
  return {{floppy(img)},
          {
              {"kxcat", {"fd0:/file"}, 1, exactly(e)},
              {"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/"}, 0, exactly(""), exactly("cd to fd0:/\n")},
              {"kxcwd", {"fd0:/dir"}, 1, exactly(e)},
              {"kxls", {"-l", "fd0:/"}, 1, exactly(message("kxls:do_ls", damaged_dir))},
              {"kxls", {"-ld", "fd0:/"}, 1, exactly(message("kxls:do_ls", damaged_dir))},
              {"kxls", {"fd0:/dir"}, 1, exactly(e)},
          }};
}

// Sizes close to 2 GiB: the output is bounded by what the zones hold, and memory does not
// grow with the size. Directories are read whole up to 16 MiB and refused above.
scenario sizes_near_2gib(int version) {
  sample_fs s = sample(version);
  fx_fs& fs = s.fs;
  const std::string three = text(3072, 12);
  const uint16_t huge = fx_file(fs, 1, "huge", three);
  const uint16_t holes = fx_file(fs, 1, "holes", three);
  const uint16_t hd = fx_mkdir(fs, 1, "hd");
  fx_link(fs, hd, "x", s.inner);
  const uint16_t m16 = fx_mkdir(fs, 1, "m16");
  fx_link(fs, m16, "x", s.inner);
  const uint16_t over = fx_mkdir(fs, 1, "over");
  fx_link(fs, over, "x", s.inner);
  fx_bytes img = fx_build(fs);
  fx_set_size(fs, img, huge, INT32_MAX);
  fx_set_zone(fs, img, huge, 3, far_zone);
  fx_set_size(fs, img, holes, INT32_MAX - 5);
  fx_set_zone(fs, img, holes, 7, far_zone);
  fx_set_size(fs, img, hd, INT32_MAX);
  fx_set_size(fs, img, m16, 16 << 20);
  fx_set_size(fs, img, over, (16 << 20) + 16);

  const std::string past = message("minix_to_dos:readdisk", beyond_disk);
  scenario sc{{floppy(img)}, extraction_runs("fd0:/huge", three, past, 1)};
  for (tool_run& r : extraction_runs("fd0:/holes", three + zeros(4096), past, 1)) sc.runs.push_back(r);
  sc.runs.push_back({"kxcat", {"fd0:/hd/x"}, 1, exactly(message("get_inode", damaged_dir))});
  sc.runs.push_back({"kxcwd", {"fd0:/hd/x"}, 1, exactly(message("get_inode", damaged_dir))});
  sc.runs.push_back({"kxcat", {"fd0:/m16/x"}, 0, exactly(""), exactly(inner_data())});
  sc.runs.push_back({"kxcwd", {"fd0:/m16/x"}, 1, exactly("Minix file '/m16/x' is not a directory\n")});
  sc.runs.push_back({"kxcat", {"fd0:/over/x"}, 1, exactly(message("get_inode", damaged_dir))});
  sc.runs.push_back({"kxls", {"-l", "fd0:/hd"}, 1, exactly(message("kxls:do_ls", damaged_dir))});
  sc.runs.push_back({"kxls", {"-laR", "-i", "fd0:/over"}, 1, exactly(message("kxls:do_ls", damaged_dir))});
  sc.runs.push_back({"kxls", {"fd0:/m16"}, 0, exactly(""), exactly("x\n\n")});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 1, exactly(message("kxls:do_ls", damaged_dir)),
                     exactly("\n/dir:\ninner\n\nfile\n\n/hd:\n")});
  return sc;
}

// ---------------------------------------------------------------- inodes out of reach

scenario inodes_past_table() {
  sample_fs s = sample(2);
  fx_link(s.fs, 1, "ghost", 65);
  fx_link(s.fs, 1, "far", 65535);
  const std::string e = message("get_inode", outside_table);
  const std::string entries_outside = message("kxls: /ghost", outside_table) + message("kxls: /far", outside_table);
  return {{floppy(fx_build(s.fs))},
          {
              {"kxcat", {"fd0:/ghost"}, 1, exactly(e)},
              {"kxcat", {"fd0:/far"}, 1, exactly(e)},
              {"kxcp", {"fd0:/far", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/ghost"}, 1, exactly(e)},
              {"kxcat", {"fd0:/file"}, 0, exactly(""), exactly(file_data())},
              // The listing goes on past the entries it cannot show, and ends with status 1.
              {"kxls", {"fd0:/"}, 1, exactly(entries_outside), exactly("dir\nfile\n\n")},
              {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(entries_outside), starting("total 4\n")},
              {"kxls", {"-R", "fd0:/"}, 1, exactly(entries_outside), exactly("\n/dir:\ninner\n\nfile\n\n")},
              {"kxls", {"-R", "fd0:/dir"}, 0, exactly(""), exactly("inner\n\n")},
              {"kxls", {"--complete", "fd0:/"}, 0, exactly(""), exactly("fd0:/file\nfd0:/dir/\n")},
          }};
}

// s_ninodes claims 65535 inodes; the table of inode 60000 would lie past the disk.
scenario inodes_past_disk() {
  sample_fs s = sample(2);
  fx_link(s.fs, 1, "remote", 60000);
  fx_bytes img = fx_build(s.fs);
  fx_put16(img, 1024, 65535);
  const std::string e = message("get_inode", beyond_disk);
  return {{floppy(img)},
          {
              {"kxsuper", {"fd0:"}, 0, exactly(""),
               containing(field("s_ninodes", 65535, " Usable number of inodes on minor device"))},
              {"kxcat", {"fd0:/remote"}, 1, exactly(e)},
              {"kxcwd", {"fd0:/remote"}, 1, exactly(e)},
              {"kxcat", {"fd0:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxls", {"-l", "fd0:/"}, 1, exactly(message("kxls: /remote", beyond_disk)), starting("total 4\n")},
              {"kxls", {"--complete", "fd0:/"}, 0, exactly(""), exactly("fd0:/file\nfd0:/dir/\n")},
          }};
}

// ---------------------------------------------------------------- superblock fields

scenario bitmap_blocks(int16_t imap, int16_t zmap) {
  sample_fs s = sample(2);
  fx_bytes img = fx_build(s.fs);
  fx_put16(img, 1024 + 4, static_cast<uint16_t>(imap));
  fx_put16(img, 1024 + 6, static_cast<uint16_t>(zmap));
  scenario sc{{floppy(img)},
              {{"kxsuper", {"fd0:"}, 0, exactly(""),
                containing(field("s_imap_blocks", static_cast<uint16_t>(imap), " # of blocks used by inode bit map") +
                           field("s_zmap_blocks", static_cast<uint16_t>(zmap), " # of blocks used by zone bit map"))}}};
  if (imap < 1 || zmap < 1) {
    sc.runs.push_back({"kxcat", {"fd0:/file"}, 1, exactly(message("kxcat", not_minix))});
    sc.runs.push_back({"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(message("kxcp", not_minix))});
    sc.runs.push_back({"kxcwd", {"fd0:/"}, 1, exactly(message("kxcwd", not_minix))});
    sc.runs.push_back({"kxls", {"-lR", "fd0:/"}, 1, exactly(message("kxls", not_minix))});
  } else {
    // The inode table would begin past the end of the disk.
    const std::string e = message("get_inode", beyond_disk);
    sc.runs.push_back({"kxcat", {"fd0:/file"}, 1, exactly(e)});
    sc.runs.push_back({"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(e)});
    sc.runs.push_back({"kxcwd", {"fd0:/"}, 1, exactly(e)});
    sc.runs.push_back({"kxcwd", {"fd0:/dir"}, 1, exactly(e)});
    sc.runs.push_back({"kxls", {"-lR", "fd0:/"}, 1, exactly(e)});
  }
  return sc;
}

scenario refused_zone_size(int16_t log_zone_size) {
  sample_fs s = sample(2);
  fx_bytes img = fx_build(s.fs);
  fx_put16(img, 1024 + 10, static_cast<uint16_t>(log_zone_size));
  return {{floppy(img)},
          {
              {"kxsuper", {"fd0:"}, 0, exactly(""),
               containing(field("s_log_zone_size", static_cast<uint16_t>(log_zone_size), " log2 of blocks/zone "))},
              {"kxcat", {"fd0:/file"}, 1, exactly(message("kxcat", not_minix))},
              {"kxcp", {"-a", "fd0:/file", "@DOS"}, 1, exactly(message("kxcp", not_minix))},
              {"kxcwd", {"fd0:/dir"}, 1, exactly(message("kxcwd", not_minix))},
              {"kxls", {"-laR", "-i", "fd0:/"}, 1, exactly(message("kxls", not_minix))},
          }};
}

// Zones of 256 blocks, the largest accepted: "file" claims a second zone with the largest
// zone number of the format.
scenario largest_zones(int version) {
  sample_fs s = sample(version, 1440, 8);
  fx_bytes img = fx_build(s.fs);
  fx_set_size(s.fs, img, s.file, 300000);
  fx_set_zone(s.fs, img, s.file, 1, version == 1 ? 0xFFFFu : 0xFFFFFFFFu);
  scenario sc{{floppy(img)}, extraction_runs("fd0:/file", file_data() + zeros(256 * 1024 - file_data().size()),
                                             message("minix_to_dos:readdisk", beyond_disk), 1)};
  sc.runs.push_back({"kxcat", {"fd0:/dir/inner"}, 0, exactly(""), exactly(inner_data())});
  sc.runs.push_back({"kxcwd", {"fd0:/dir"}, 0, exactly(""), exactly("cd to fd0:/dir/\n")});
  sc.runs.push_back({"kxls", {"-R", "fd0:/"}, 0, exactly(""), exactly("\n/dir:\ninner\n\nfile\n\n")});
  return sc;
}

// ---------------------------------------------------------------- partition tables

scenario zero_sized_primary() {
  fx_bytes d = fx_new_disk(4096, {{minix, 63, 0}});
  fx_place(d, 63, v2_image());
  const std::string where = "Starting sector of filesystem = 63\nPartition size = 0 bytes = 0 blocks = 0 sectors\n\n";
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1:"}, 0, exactly(""), starting(header("hd1", 0x80, 1) + where)},
              {"kxsuper", {"-a"}, 0, exactly(""), starting(header("hd1:", 0x80, 1) + where), std::nullopt, {},
               same_blocks({"hd1:"})},
              {"kxcat", {"hd1:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxls", {"hd1:/"}, 0, exactly(""), exactly("dir\nfile\n\n")},
          }};
}

// Sub-partition entries of size 0 take no letter.
scenario zero_sized_subpartitions() {
  fx_bytes d = fx_new_disk(8192, {{minix, 63, 3000}, {minix, 3100, 3000}});
  fx_set_subparts(d, 63, {{minix, 64, 0}, {minix, 64, 2880}});
  fx_place(d, 64, v2_image());
  fx_set_subparts(d, 3100, {{minix, 3101, 0}, {minix, 3102, 0}});
  const std::string none = message("name2parms", "No such partition");
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1a:"}, 0, exactly(""),
               starting(header("hd1a", 0x80, 5) + "Starting sector of filesystem = 64\n" +
                        "Partition size = 1474560 bytes = 1440 blocks = 2880 sectors\n\n")},
              {"kxcat", {"hd1a:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcat", {"hd1b:/file"}, 1, exactly(none)},
              {"kxsuper", {"hd2a:"}, 1, exactly(none)},
              {"kxcwd", {"hd2a:/"}, 1, exactly(none)},
              {"kxls", {"hd1b:/"}, 1, exactly(none)},
          }};
}

// A Minix primary past the end of the disk: its sub-partition table cannot be read, so its
// devices fail; the other primary is read all the same.
scenario minix_primary_past_disk() {
  fx_bytes d = fx_new_disk(4096, {{minix, 100000, 2880}, {minix, 63, 2880}});
  fx_place(d, 63, v2_image());
  const std::string e = message("name2parms:get_part", beyond_disk);
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1:"}, 1, exactly(e)},
              {"kxsuper", {"hd1a:"}, 1, exactly(e)},
              {"kxsuper", {"-a"}, 1, exactly(message("kxsuper:get_part: hd1", beyond_disk)),
               starting(header("hd2:", 0x80, 2)), std::nullopt, {}, same_blocks({"hd2:"})},
              {"kxcat", {"hd2:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcat", {"hd1:/file"}, 1, exactly(e)},
              {"kxcwd", {"hd1:/"}, 1, exactly(e)},
              {"kxcwd", {"hd2:/dir"}, 0, exactly(""), exactly("cd to hd2:/dir/\n")},
              {"kxls", {"-l", "hd1b:/"}, 1, exactly(e)},
              {"kxls", {"-R", "hd2:/"}, 0, exactly(""), exactly("\n/dir:\ninner\n\nfile\n\n")},
          }};
}

// kxsuper -a: the headers of these file systems in this order, one separator after each.
std::function<void(const tool_result&)> headers_in_order(std::vector<std::pair<std::string, int>> systems) {
  return [systems](const tool_result& r) {
    size_t at = 0;
    for (const auto& [name, index] : systems) {
      const size_t found = r.out.find(header(name, 0x80, index), at);
      ASSERT_NE(found, std::string::npos) << name;
      at = found + 1;
    }
    size_t separators = 0;
    for (size_t p = r.out.find("------------------\n\n"); p != std::string::npos; p = r.out.find("------------------\n\n", p + 1)) {
      ++separators;
    }
    EXPECT_EQ(separators, systems.size());
  };
}

// One bad slot among four: a Minix primary past the end of the disk between two Minix
// primaries with sub-partitions and a DOS one. Only the bad slot's devices fail.
scenario one_bad_slot() {
  fx_bytes d = fx_new_disk(4096, {{minix, 100, 1500}, {minix, 100000, 2880}, {minix, 1700, 1500}, {6, 3300, 700}});
  sample_fs s = sample(2, 360);
  const fx_bytes fs = fx_build(s.fs);
  fx_set_subparts(d, 100, {{minix, 101, 720}, {minix, 821, 720}});
  fx_place(d, 101, fs);
  fx_place(d, 821, fs);
  fx_set_subparts(d, 1700, {{minix, 1701, 720}});
  fx_place(d, 1701, fs);
  const std::string e = message("name2parms:get_part", beyond_disk);
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxcat", {"hd1a:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcat", {"hd1b:/dir/inner"}, 0, exactly(""), exactly(inner_data())},
              {"kxcat", {"hd3a:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcp", {"hd3a:/dir/inner", "@DOS"}, 0, exactly(""), exactly(""), exactly(inner_data())},
              {"kxcat", {"hd2:/file"}, 1, exactly(e)},
              {"kxcat", {"hd2a:/file"}, 1, exactly(e)},
              {"kxcp", {"hd2b:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"hd2a:/"}, 1, exactly(e)},
              {"kxls", {"hd2:/"}, 1, exactly(e)},
              {"kxsuper", {"hd2:"}, 1, exactly(e)},
              {"kxsuper", {"hd3a:"}, 0, exactly(""), starting(header("hd3a", 0x80, 7))},
              {"kxsuper", {"hd4:"}, 1, exactly(message("kxsuper", not_minix))},
              {"kxsuper", {"-a"}, 1, exactly(message("kxsuper:get_part: hd2", beyond_disk)),
               starting(header("hd1a:", 0x80, 5)), std::nullopt, {},
               headers_in_order({{"hd1a:", 5}, {"hd1b:", 6}, {"hd3a:", 7}})},
          }};
}

// Other primaries past the end of the disk, one of them so far that its superblock's sector
// number does not fit 32 bits.
scenario other_primaries_past_disk() {
  fx_bytes d = fx_new_disk(4096, {{0x83, 100000, 100}, {minix, 63, 2880}, {0x83, 0xFFFFFFFEu, 100}});
  fx_place(d, 63, v2_image());
  const std::string e = message("init_fs:getfstype", beyond_disk);
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1:"}, 1, exactly(message("kxsuper:getfstype", beyond_disk))},
              {"kxsuper", {"hd3:"}, 1, exactly(message("kxsuper:getfstype", beyond_disk))},
              {"kxcat", {"hd1:/file"}, 1, exactly(e)},
              {"kxcat", {"hd3:/file"}, 1, exactly(e)},
              {"kxcwd", {"hd3:/"}, 1, exactly(e)},
              {"kxls", {"hd3:/"}, 1, exactly(e)},
              {"kxcat", {"hd2:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxsuper", {"-a"}, 0, exactly(""), starting(header("hd2:", 0x80, 2)), std::nullopt, {},
               same_blocks({"hd2:"})},
          }};
}

// Sub-partitions past the end of the disk. Sector 0 carries a V2 magic number where a
// superblock would be, so that a sector number that wrapped would find a file system there.
scenario subpartitions_past_disk() {
  fx_bytes d = fx_new_disk(4096, {{minix, 63, 4000}});
  fx_set_subparts(d, 63, {{minix, 100000, 100}, {minix, 0xFFFFFFFEu, 100}, {minix, 64, 2880}});
  fx_place(d, 64, v2_image());
  fx_put16(d, 16, 0x2468);
  const std::string e = message("init_fs:getfstype", beyond_disk);
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"hd1a:"}, 1, exactly(message("kxsuper:getfstype", beyond_disk))},
              {"kxsuper", {"hd1b:"}, 1, exactly(message("kxsuper:getfstype", beyond_disk))},
              {"kxsuper", {"-a"}, 1, exactly(message("kxsuper:getfstype", beyond_disk))},
              {"kxcat", {"hd1a:/file"}, 1, exactly(e)},
              {"kxcat", {"hd1b:/file"}, 1, exactly(e)},
              {"kxcp", {"hd1b:/file", "@DOS"}, 1, exactly(e)},
              {"kxcwd", {"hd1b:/"}, 1, exactly(e)},
              {"kxls", {"-R", "hd1b:/"}, 1, exactly(e)},
              {"kxcat", {"hd1c:/file"}, 0, exactly(""), exactly(file_data())},
          }};
}

// Two primaries and a sub-partition of a third all name the same file system.
scenario overlapping_partitions() {
  fx_bytes d = fx_new_disk(4096, {{minix, 63, 2880}, {minix, 63, 2880}, {minix, 3000, 1000}});
  fx_place(d, 63, v2_image());
  fx_set_subparts(d, 3000, {{minix, 63, 2880}});
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"-a"}, 0, exactly(""), starting(header("hd1:", 0x80, 1)), std::nullopt, {},
               same_blocks({"hd1:", "hd2:", "hd3a:"})},
              {"kxcat", {"hd1:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcat", {"hd2:/dir/inner"}, 0, exactly(""), exactly(inner_data())},
              {"kxcat", {"hd3a:/file"}, 0, exactly(""), exactly(file_data())},
          }};
}

// A sub-partition table whose four entries all name the partition that holds the table.
scenario subpartition_table_names_itself() {
  fx_bytes d = fx_new_disk(4096, {{minix, 63, 2880}});
  fx_set_subparts(d, 63, {{minix, 63, 2880}, {minix, 63, 2880}, {minix, 63, 2880}, {minix, 63, 2880}});
  fx_place(d, 63, v2_image());
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"-a"}, 0, exactly(""), starting(header("hd1:", 0x80, 1)), std::nullopt, {},
               same_blocks({"hd1:", "hd1a:", "hd1b:", "hd1c:", "hd1d:"})},
              {"kxcat", {"hd1d:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcwd", {"hd1b:/dir"}, 0, exactly(""), exactly("cd to hd1b:/dir/\n")},
              {"kxls", {"-R", "hd1c:/"}, 0, exactly(""), exactly("\n/dir:\ninner\n\nfile\n\n")},
          }};
}

// A Minix primary of size 0 at sector 0: its sub-partition table is the partition table
// itself, whose entries become its sub-partitions.
scenario partition_table_as_subpartition_table() {
  fx_bytes d = fx_new_disk(4096, {{minix, 0, 0}, {minix, 100, 2880}});
  fx_place(d, 100, v2_image());
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxsuper", {"-a"}, 0, exactly(""), starting(header("hd2:", 0x80, 2)), std::nullopt, {},
               same_blocks({"hd2:", "hd1a:"})},
              {"kxsuper", {"hd1:"}, 1, exactly(message("kxsuper", not_minix))},
              {"kxcat", {"hd1a:/file"}, 0, exactly(""), exactly(file_data())},
          }};
}

// Four Minix primaries with four sub-partitions each: the table keeps the first twelve.
scenario too_many_subpartitions() {
  const uint32_t starts[4] = {100, 4100, 8100, 12100};
  fx_bytes d = fx_new_disk(16384, {{minix, starts[0], 4000}, {minix, starts[1], 4000}, {minix, starts[2], 4000},
                                   {minix, starts[3], 4000}});
  for (uint32_t p : starts) {
    fx_set_subparts(d, p, {{minix, p + 1, 900}, {minix, p + 901, 900}, {minix, p + 1801, 900}, {minix, p + 2701, 900}});
  }
  sample_fs s = sample(2, 360);
  fx_place(d, starts[2] + 2701, fx_build(s.fs));
  const std::string none = message("name2parms", "No such partition");
  return {{first_disk(d), empty_second_disk()},
          {
              {"kxcat", {"hd3d:/file"}, 0, exactly(""), exactly(file_data())},
              {"kxcat", {"hd4a:/file"}, 1, exactly(none)},
              {"kxsuper", {"hd4d:"}, 1, exactly(none)},
          }};
}

// ---------------------------------------------------------------- no image

scenario empty_images() {
  const std::string fd = message("init_fs:getfstype", "Error number 4");
  const std::string hd = message("name2parms:get_part", beyond_disk);
  return {{floppy({}), first_disk({})},
          {
              {"kxsuper", {"fd0:"}, 1, exactly(message("kxsuper:getfstype", "Error number 4"))},
              {"kxcat", {"fd0:/file"}, 1, exactly(fd)},
              {"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(fd)},
              {"kxcwd", {"fd0:/"}, 1, exactly(fd)},
              {"kxsuper", {"hd1:"}, 1, exactly(hd)},
              {"kxsuper", {"-a"}, 1, exactly(message("kxsuper:get_part", beyond_disk))},
              {"kxcat", {"hd1a:/file"}, 1, exactly(hd)},
              {"kxcwd", {"hd1:/"}, 1, exactly(hd)},
              {"kxls", {"fd0:/"}, 1, exactly(fd)},
              {"kxls", {"-l", "hd1:/"}, 1, exactly(hd)},
          }};
}

// Drives naming a directory, or a path where there is nothing: the reason is given once,
// then the drive answers like an empty one.
scenario unopenable_images(drive_file::kind_t kind, const std::string& reason) {
  const std::string fd = "kx: KXFD0: cannot open '@KXFD0': " + reason + "\n";
  const std::string hd = "kx: KXHD0: cannot open '@KXHD0': " + reason + "\n";
  return {{{"KXFD0", kind}, {"KXHD0", kind}},
          {
              {"kxsuper", {"fd0:"}, 1, exactly(fd + message("kxsuper:getfstype", "Disk not ready"))},
              {"kxcat", {"fd0:/file"}, 1, exactly(fd + message("init_fs:getfstype", "Disk not ready"))},
              {"kxcp", {"fd0:/file", "@DOS"}, 1, exactly(fd + message("init_fs:getfstype", "Disk not ready"))},
              {"kxcwd", {"fd0:/"}, 1, exactly(fd + message("init_fs:getfstype", "Disk not ready"))},
              {"kxsuper", {"hd1:"}, 1, exactly(hd + message("name2parms:get_part", "Illegal disk number"))},
              {"kxsuper", {"-a"}, 1, exactly(hd + message("kxsuper:get_part", "Illegal disk number"))},
              {"kxcat", {"hd1:/file"}, 1, exactly(hd + message("name2parms:get_part", "Illegal disk number"))},
              {"kxls", {"-l", "fd0:/"}, 1, exactly(fd + message("init_fs:getfstype", "Disk not ready"))},
              {"kxls", {"hd2:/"}, 1, exactly(hd + message("name2parms:get_part", "Illegal disk number"))},
          }};
}

// ---------------------------------------------------------------- names

// A name of exactly 14 characters has no terminator; the entry after it must not run into it.
scenario names_of_fourteen_characters() {
  fx_fs fs = fx_new_fs(2);
  const std::string a = text(500, 14), b = text(600, 15);
  fx_file(fs, 1, "abcdefghijklmn", a);
  fx_file(fs, 1, "z", b);
  return {{floppy(fx_build(fs))},
          {
              {"kxcat", {"fd0:/abcdefghijklmn"}, 0, exactly(""), exactly(a)},
              {"kxcat", {"fd0:/abcdefghijklmnop"}, 0, exactly(""), exactly(a)},
              {"kxcat", {"fd0:/abcdefghijklm"}, 1, exactly("Cannot locate Minix file '/abcdefghijklm'\n")},
              {"kxcat", {"fd0:/z"}, 0, exactly(""), exactly(b)},
              {"kxls", {"fd0:/"}, 0, exactly(""), exactly("abcdefghijklmn\nz\n\n")},
          }};
}

// Directory entries whose names hold a "/" or nothing at all: a sub-path built from them
// names another directory, or none.
scenario names_that_are_paths() {
  fx_fs fs = fx_new_fs(2);
  fx_mkdir(fs, 1, "");
  const uint16_t xy = fx_mkdir(fs, 1, "x/y");
  fx_file(fs, xy, "f", "data\n");
  return {{floppy(fx_build(fs))},
          {
              {"kxcat", {"fd0:/x/y/f"}, 1, exactly("Cannot locate Minix file '/x/y/f'\n")},
              {"kxcwd", {"fd0:/x/y"}, 1, exactly("No such Minix device or directory '/x/y'\n")},
              {"kxls", {"-R", "fd0:/"}, 1,
               exactly("Directory loop at /\nCannot locate Minix directory '/x/y'\n"), exactly("\n/:\n\n/x/y:\n")},
              {"kxls", {"-a", "fd0:/"}, 0, exactly(""), exactly("\n.\n..\nx/y\n\n")},
              // No path reaches a name holding "/", so none is offered.
              {"kxls", {"--complete", "fd0:/"}, 0, exactly(""), exactly("")},
              {"kxls", {"--complete", "fd0:/x"}, 0, exactly(""), exactly("")},
          }};
}

// ---------------------------------------------------------------- hostile order

// A directory of 262,144 names (4 MiB) in an order against which the exchange sort of the
// listing compares nearly every pair, for minutes: the listing ends within the time limit.
scenario hostile_directory_order() {
  constexpr size_t n = size_t{1} << 18;
  fx_fs fs = fx_new_fs(2, 4400, 64);
  fx_node f;
  f.data = "x";
  const uint16_t file = fx_new_node(fs, f);
  fx_node& root = fx_at(fs, 1);
  root.entries.clear();
  for (const std::string& name : hostile_names(n, true)) root.entries.emplace_back(name == "." || name == ".." ? 1 : file, name);
  std::string listing, all = ".\n..\n";
  for (uint32_t rank = 2; rank < n; ++rank) listing += hostile_name(rank, true) + "\n";
  all += listing;
  return {{first_disk(disk_holding(fx_build(fs))), empty_second_disk()},
          {
              {"kxls", {"hd1:/"}, 0, exactly(""), exactly(listing + "\n")},
              {"kxls", {"-a", "hd1:/"}, 0, exactly(""), exactly(all + "\n")},
          }};
}

// One name given twice in a directory: to two directories, and to a file and then a
// directory. A sub-path names the first entry of its name, so -R lists the first directory
// "a" once, whichever of the two entries comes first in the listing's order (under the
// heading of the first), and stops at the sub-path /d/x, which names a file.
scenario names_given_twice() {
  fx_fs fs = fx_new_fs(2);
  const uint16_t first = fx_mkdir(fs, 1, "a");
  fx_file(fs, first, "one", "1\n");
  const uint16_t second = fx_mkdir(fs, 1, "a");
  fx_file(fs, second, "two", "2\n");
  const uint16_t d = fx_mkdir(fs, 1, "d");
  fx_file(fs, d, "x", "file\n");
  const uint16_t x = fx_mkdir(fs, d, "x");
  fx_file(fs, x, "three", "3\n");
  // Under -t the second "a" comes first.
  fx_at(fs, second).mtime = 1000;
  fx_at(fs, first).mtime = 2000;
  fx_at(fs, d).mtime = 3000;
  const std::string not_a_directory = "Minix file '/d/x' is not a directory\n";
  return {{floppy(fx_build(fs))},
          {
              {"kxls", {"-R", "fd0:/"}, 1, exactly("Directory already listed: /a\n" + not_a_directory),
               exactly("\n/a:\none\n\n\n/a:\n\n/d:\nx\n\n/d/x:\n")},
              {"kxls", {"-Rf", "fd0:/"}, 1, exactly("Directory already listed: /a\n" + not_a_directory),
               exactly("\n/a:\none\n\n\n/a:\n\n/d:\nx\n\n/d/x:\n")},
              {"kxls", {"-Rt", "fd0:/"}, 1, exactly("Directory already listed: /a\n" + not_a_directory),
               exactly("\n/a:\none\n\n\n/d:\nx\n\n/d/x:\n")},
              {"kxls", {"-R", "fd0:/d"}, 1, exactly(not_a_directory), exactly("x\n\n/d/x:\n")},
              {"kxcat", {"fd0:/a/two"}, 1, exactly("Cannot locate Minix file '/a/two'\n")},
              // A name is offered once, as what its first entry is.
              {"kxls", {"--complete", "fd0:/"}, 0, exactly(""), exactly("fd0:/a/\nfd0:/d/\n")},
              {"kxls", {"--complete", "fd0:/d/"}, 0, exactly(""), exactly("fd0:/d/x\n")},
          }};
}

const std::vector<named_scenario>& scenarios() {
  static const std::vector<named_scenario> all = {
      {"floppy_cut_in_superblock", floppy_cut_in_superblock},
      {"disk_cut_in_superblock", disk_cut_in_superblock},
      {"disk_cut_in_second_half_of_superblock", disk_cut_in_second_half_of_superblock},
      {"v1_floppy_cut_in_inode_table", [] { return floppy_cut_in_inode_table(1); }},
      {"v2_floppy_cut_in_inode_table", [] { return floppy_cut_in_inode_table(2); }},
      {"floppy_cut_in_directory", floppy_cut_in_directory},
      {"v1_floppy_cut_in_file", [] { return floppy_cut_in_file(1, false); }},
      {"v2_floppy_cut_in_file", [] { return floppy_cut_in_file(2, false); }},
      {"v1_floppy_cut_in_index_zone", [] { return floppy_cut_in_file(1, true); }},
      {"v2_floppy_cut_in_index_zone", [] { return floppy_cut_in_file(2, true); }},
      {"v1_zones_past_disk", [] { return zones_past_disk(1); }},
      {"v2_zones_past_disk", [] { return zones_past_disk(2); }},
      {"v1_index_lists_itself", [] { return index_lists_itself(1); }},
      {"v2_index_lists_itself", [] { return index_lists_itself(2); }},
      {"directories_that_loop", directories_that_loop},
      {"directories_reached_twice", directories_reached_twice},
      {"deep_large_directories", deep_large_directories},
      {"links_between_large_directories", links_between_large_directories},
      {"negative_sizes", negative_sizes},
      {"negative_root_size", negative_root_size},
      {"v1_sizes_near_2gib", [] { return sizes_near_2gib(1); }},
      {"v2_sizes_near_2gib", [] { return sizes_near_2gib(2); }},
      {"inodes_past_table", inodes_past_table},
      {"inodes_past_disk", inodes_past_disk},
      {"inode_bitmap_of_0_blocks", [] { return bitmap_blocks(0, 1); }},
      {"zone_bitmap_of_0_blocks", [] { return bitmap_blocks(1, 0); }},
      {"inode_bitmap_of_minus_1_blocks", [] { return bitmap_blocks(-1, 1); }},
      {"inode_bitmap_of_32767_blocks", [] { return bitmap_blocks(32767, 1); }},
      {"zone_bitmap_of_32767_blocks", [] { return bitmap_blocks(1, 32767); }},
      {"log_zone_size_15", [] { return refused_zone_size(15); }},
      {"log_zone_size_minus_1", [] { return refused_zone_size(-1); }},
      {"log_zone_size_9", [] { return refused_zone_size(9); }},
      {"v1_log_zone_size_8", [] { return largest_zones(1); }},
      {"v2_log_zone_size_8", [] { return largest_zones(2); }},
      {"zero_sized_primary", zero_sized_primary},
      {"zero_sized_subpartitions", zero_sized_subpartitions},
      {"minix_primary_past_disk", minix_primary_past_disk},
      {"one_bad_slot", one_bad_slot},
      {"other_primaries_past_disk", other_primaries_past_disk},
      {"subpartitions_past_disk", subpartitions_past_disk},
      {"overlapping_partitions", overlapping_partitions},
      {"subpartition_table_names_itself", subpartition_table_names_itself},
      {"partition_table_as_subpartition_table", partition_table_as_subpartition_table},
      {"too_many_subpartitions", too_many_subpartitions},
      {"empty_images", empty_images},
      {"directories_as_images", [] { return unopenable_images(drive_file::directory, "Is a directory"); }},
      {"missing_images", [] { return unopenable_images(drive_file::missing, "No such file or directory"); }},
      {"names_of_fourteen_characters", names_of_fourteen_characters},
      {"names_that_are_paths", names_that_are_paths},
      {"hostile_directory_order", hostile_directory_order},
      {"names_given_twice", names_given_twice},
  };
  return all;
}

class damaged_images : public testing::TestWithParam<named_scenario> {};

TEST_P(damaged_images, every_run_ends_as_expected) { run_scenario(GetParam().build()); }

INSTANTIATE_TEST_SUITE_P(tools, damaged_images, testing::ValuesIn(scenarios()), scenario_name);

}  // namespace
