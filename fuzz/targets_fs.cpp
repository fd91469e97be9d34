// Target of the file layer: an arbitrary image as a floppy and as a primary partition,
// opened as the tools open it, then inode fetches, lookups of fixed paths, whole reads of
// what they find and extraction of it, plain and translated.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "tools/common/file_sink.h"

namespace {

// Bounds on the work of one input, so that a large damaged image still runs in far less
// than the fuzzer's time limit; the library itself is not bounded by them.
constexpr uint32_t entries_examined = 64;
constexpr size_t extraction_budget = 256 << 10;
constexpr size_t read_file_cap = 256 << 10;
// Every lookup reads its directories whole; a damaged size makes the root up to 16 MiB of
// holes, so lookups are made only on smaller roots.
constexpr int32_t followed_root_budget = 1 << 20;

std::vector<std::string> fixed_paths() {
  std::vector<std::string> paths = {"/", "/etc/passwd", "/usr/src/a/b", "/abcdefghijklmn", "/abcdefghijklmnopq",
                                    "/usr/./../usr/src"};
  // Names of the full length of 30 and 60 characters, and one longer than any entry holds.
  for (size_t n : {30, 60, 61}) paths.push_back("/" + std::string(n, 'n'));
  // A deep path of "." and "..": each component scans the root again.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += i % 2 ? "/.." : "/.";
  paths.push_back(deep);
  return paths;
}

// Paths through the links of the seeds: a loop of two, a link to itself, a target of 1023
// bytes, an absolute target, ".." in a target.
const char* const link_paths[] = {"/usr/src/a/b", "/loop1/x", "/self", "/long/x", "/abs", "/up/usr/etc/passwd"};

struct fs_run {
  volume vol;
  sink_budget budget{extraction_budget};
};

// Extracts the file plain and translated. An extraction that reports neither a failure nor
// a size past the zone lists' reach must have written the whole file: i_size bytes plain, and
// translated one CR more per LF and the end-of-file mark.
void extract(fs_run& r, const minix_inode& inode) {
  bool plain_whole = false;
  uint64_t plain_newlines = 0;
  for (uint8_t translate : {uint8_t{0}, uint8_t{1}}) {
    sink_stream counted{&r.budget};
    FILE* out = fuzz_sink(counted);
    if (!out) return;
    const min2dos_result result = min2dos(translate, inode, r.vol, out);
    const bool flushed = std::fflush(out) == 0;
    std::fclose(out);
    if (result.failure.failed() || !flushed || result.write_errno || result.damage || result.negative_size) continue;
    const uint64_t size = static_cast<uint64_t>(inode.i_size);
    if (!translate) {
      if (counted.bytes != size) std::abort();
      plain_whole = true;
      plain_newlines = counted.newlines;
    } else if (plain_whole && counted.bytes != size + plain_newlines + (size > 0 ? 1 : 0)) {
      std::abort();
    }
  }
}

// A link's target, when it can be read, is at most its size and one block, without a NUL.
void read_target(fs_run& r, const minix_inode& inode) {
  std::string target;
  if (read_link(r.vol, inode, target) != 0) {
    if (!target.empty()) std::abort();
    return;
  }
  if (target.size() > static_cast<size_t>(inode.i_size) || target.size() > r.vol.block_size) std::abort();
  if (target.find('\0') != std::string::npos) std::abort();
}

void read_whole(fs_run& r, const minix_inode& inode) {
  const size_t size = inode.i_size > 0 ? std::min(static_cast<size_t>(inode.i_size), read_file_cap) : 0;
  std::vector<unsigned char> buffer(size);
  size_t got = 0;
  const kx_status st = read_file(buffer.data(), buffer.size(), inode, r.vol, got);
  if (got > buffer.size()) std::abort();
  (void)st;
}

// What a found inode leads to: its data read whole and extracted, and for a directory the
// inodes of its first entries, and their data in turn.
void examine(fs_run& r, const minix_inode& inode, bool descend) {
  read_whole(r, inode);
  extract(r, inode);
  if (is_symbolic_link(inode.i_mode)) read_target(r, inode);
  if (!descend || !is_directory(inode.i_mode)) return;
  fuzz_run([&] {
    dir_data d;
    if (read_directory(inode, r.vol, "fuzz:dir", d).failed()) return;
    const uint32_t n = std::min(d.count, entries_examined);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t ino = d.entry(i).d_ino;
      if (ino == 0) continue;
      inode_ptr child;
      if (!fetch_inode(r.vol, ino, child).failed()) examine(r, *child, false);
    }
  });
}

void lookups(fs_run& r) {
  fuzz_run([&] {
    const uint32_t ninodes = r.vol.sb.s_ninodes;
    for (uint32_t n : {uint32_t{2}, ninodes, ninodes + 1, uint32_t{0}}) {
      inode_ptr p;
      if (fetch_inode(r.vol, n, p).failed() != (p == nullptr)) std::abort();
    }
    uint32_t inum = ROOT_INODE;
    inode_ptr root;
    if (get_inode(r.vol, inum, nullptr, nullptr, root).failed()) return;
    // A root of megabytes scanned once per component of the longest paths takes seconds
    // under the sanitizers: such roots get the examination below, not the lookups.
    if (root->i_size > followed_root_budget) {
      examine(r, *root, true);
      return;
    }
    for (const std::string& path : fixed_paths()) {
      std::string cut = path;  // fuzz_components cuts its copy in place
      std::vector<const char*> list;
      fuzz_components(cut, list);
      fuzz_run([&] {
        uint32_t found = ROOT_INODE;
        inode_ptr p;
        if (get_inode(r.vol, found, root.get(), list.data(), p).failed() || !p) return;
        // The number left in `found` names the inode returned.
        inode_ptr again;
        if (fetch_inode(r.vol, found, again).failed()) std::abort();
        if (std::memcmp(again.get(), p.get(), sizeof(minix_inode)) != 0) std::abort();
        examine(r, *p, true);
      });
    }
    // From the root with the last component followed too (get_inode follows the others).
    for (const char* path : link_paths) {
      component_list c;
      cut_path(path, c);
      fuzz_run([&] {
        inode_ptr p;
        uint32_t n = 0;
        kx_status failure;
        const lookup_status how = lookup_path(r.vol, c, true, p, n, failure);
        // A failure comes with its status, and only then.
        if ((how == LOOKUP_FAILED) != failure.failed()) std::abort();
        if (how != LOOKUP_FOUND) return;
        inode_ptr again;
        if (fetch_inode(r.vol, n, again).failed()) std::abort();
        if (std::memcmp(again.get(), p.get(), sizeof(minix_inode)) != 0) std::abort();
        // A followed last component is never a link: only the root is taken as it is.
        if (n != ROOT_INODE && is_symbolic_link(p->i_mode)) std::abort();
        examine(r, *p, false);
      });
    }
  });
}

void open_and_look(const char* name) {
  fs_run r;
  fuzz_run([&] {
    if (open_volume(name, "fuzz:readdisk", "fuzz", r.vol).failed()) return;
    lookups(r);
  });
}

}  // namespace

int fuzz_fs(const uint8_t* data, size_t size) {
  fuzz_init();
  fake_disk_scope fake;
  fake_set_image(0, fuzz_bytes(data, size));
  open_and_look("fd0");

  // The same bytes as the first primary partition of a fixed disk, one sector in, so that
  // every block position is off the disk's own block grid.
  const size_t sectors = (size + 511) / 512;
  std::vector<uint8_t> disk((1 + sectors) * 512, 0);
  uint8_t* entry = disk.data() + 446;
  entry[4] = 0x81;
  entry[8] = 1;
  for (int b = 0; b < 4; ++b) entry[12 + b] = static_cast<uint8_t>(sectors >> (8 * b));
  disk[510] = 0x55;
  disk[511] = 0xAA;
  std::copy(data, data + size, disk.begin() + 512);
  fake_set_image(0x80, std::move(disk));
  open_and_look("hd1");
  return 0;
}
