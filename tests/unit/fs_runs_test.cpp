// The reader of a file's runs: what the data come as (blocks, holes, pieces, extents of the
// image's file), cut at the file's size, with the reads they cost, and where a failed read is
// placed in the zone lists, whoever walks them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/fs/file_runs.h"
#include "platform/disk/image_disk.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/fs_support.h"

static std::ostream& operator<<(std::ostream& os, const walk_place& p) {
  return os << "{site " << int(p.site) << ", read " << int(p.read) << ", height " << int(p.height) << ", level "
            << int(p.level) << "}";
}

namespace {

constexpr uint32_t kib = 1024;

struct seen_run {
  run_kind kind;
  uint64_t bytes;
  bool operator==(const seen_run&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seen_run& r) {
  static const char* const names[] = {"image", "piece", "block", "hole", "whole_run"};
  return os << names[static_cast<int>(r.kind)] << " " << r.bytes;
}

// Keeps what it is handed: the runs, and the file's bytes as they give them. `most` bounds
// what it takes of an extent.
struct recording_sink final : run_sink {
  std::vector<seen_run> runs;
  std::string data;
  uint64_t most = UINT64_MAX;

  bool take(const file_run& run, uint64_t& taken) override {
    runs.push_back({run.kind, run.bytes});
    taken = run.bytes;
    switch (run.kind) {
      case run_kind::block:
      case run_kind::piece:
        data.append(reinterpret_cast<const char*>(run.data), static_cast<size_t>(run.bytes));
        break;
      case run_kind::hole:
        data.append(static_cast<size_t>(run.bytes), '\0');
        break;
      case run_kind::image: {
        taken = std::min(run.bytes, most);
        std::string bytes(static_cast<size_t>(taken), '\0');
        EXPECT_EQ(pread(run.extent.fd, bytes.data(), bytes.size(), static_cast<off_t>(run.extent.offset)),
                  static_cast<ssize_t>(bytes.size()));
        data += bytes;
        break;
      }
      case run_kind::whole_run:
        break;
    }
    return true;
  }
};

// A file of the zones given, on a V2 floppy: direct zones, and a single-indirect zone that
// lists `listed`. Each data zone holds its own pattern.
struct built_file {
  fx_fs f;
  uint16_t ino = 0;
  fx_bytes img;
  std::string want;  // the file's bytes

  built_file(int log_zone_size, const std::vector<uint32_t>& direct, uint32_t single,
             const std::vector<uint32_t>& listed, int32_t size)
      : f(fx_new_fs(2, 1440, 64, log_zone_size)) {
    fx_node node;
    node.raw_zones = true;
    node.size_given = true;
    node.size = size;
    for (size_t i = 0; i < direct.size(); ++i) node.zones[i] = direct[i];
    node.zones[SINGLE_INDIRECT_SLOT] = single;
    ino = fx_new_node(f, node);
    fx_link(f, 1, "x", ino);
    img = fx_build(f);
    const size_t zone_bytes = size_t{kib} << log_zone_size;
    std::vector<uint32_t> data_zones = direct;
    data_zones.resize(DIRECT_ZONES, 0);
    if (single) data_zones.insert(data_zones.end(), listed.begin(), listed.end());
    for (size_t i = 0; i < listed.size(); ++i) fx_put32(img, single * zone_bytes + 4 * i, listed[i]);
    for (uint32_t z : data_zones) {
      if (z == 0) {
        want += std::string(zone_bytes, '\0');
        continue;
      }
      const std::string bytes = fs_pattern(zone_bytes, z);
      std::copy(bytes.begin(), bytes.end(), img.begin() + static_cast<std::ptrdiff_t>(z * zone_bytes));
      want += bytes;
    }
    want.resize(static_cast<size_t>(size), '\0');
  }
};

// The file's image as fd0, served by the image-file service from a file.
struct served_from_file {
  scoped_env drive;
  volume vol;
  explicit served_from_file(const built_file& b) : drive("KXFD0", write(b).c_str()) {
    forget_test_drives();
    reset_geometry();
    EXPECT_FALSE(open_volume("fd0", "test:readdisk", "test", vol).failed());
  }
  ~served_from_file() { forget_test_drives(); }
  static std::string write(const built_file& b) {
    const std::string path = fx_temp_dir() + "/runs.img";
    fx_write_file(path, b.img);
    return path;
  }
};

// A read the walk makes: block `block` of data zone `zone`, or (block -1) the index zone whole.
struct want_read {
  uint32_t zone;
  int block;
};

struct block_case {
  const char* name;
  int log_zone_size;
  std::vector<uint32_t> direct;
  uint32_t single;
  std::vector<uint32_t> listed;
  int32_t size;
  std::vector<seen_run> runs;
  std::vector<want_read> reads;
  want_read fail = {0, 0};  // the read that fails (zone 0: none)
  walk_place failed_at = {};
  const char* read_file_prefix = nullptr;
  lib_status damage = 0;
};

seen_run block(uint64_t bytes) { return {run_kind::block, bytes}; }
seen_run hole(uint64_t bytes) { return {run_kind::hole, bytes}; }

std::vector<seen_run> blocks(size_t n, uint64_t bytes = kib) { return std::vector<seen_run>(n, block(bytes)); }

template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<want_read> zone_reads(uint32_t first, uint32_t count, int blocks_each = 1) {
  std::vector<want_read> r;
  for (uint32_t z = first; z < first + count; ++z) {
    for (int b = 0; b < blocks_each; ++b) r.push_back({z, b});
  }
  return r;
}

const std::vector<uint32_t> seven = {300, 301, 302, 303, 304, 305, 306};

std::vector<block_case> block_cases() {
  return {
      {"a hole between two zones", 0, {300, 0, 302}, 0, {}, 2 * kib + 100, {block(kib), hole(kib), block(100)},
       {{300, 0}, {302, 0}}},
      {"a file ending in a hole", 0, {300, 0}, 0, {}, kib + 10, {block(kib), hole(10)}, {{300, 0}}},
      {"consecutive zones across the index zone", 0, seven, 400, {307, 308}, 9 * kib - 1,
       blocks(8) + std::vector<seen_run>{block(kib - 1)}, zone_reads(300, 7) + std::vector<want_read>{{400, -1}} +
                                                            zone_reads(307, 2)},
      {"cut at the size inside a zone of two blocks", 1, {300, 301}, 0, {}, 2 * kib + 100,
       {block(kib), block(kib), block(100), block(0)}, zone_reads(300, 2, 2)},
      {"a failed index zone", 0, seven, 400, {307, 308}, 9 * kib, blocks(7),
       zone_reads(300, 7) + std::vector<want_read>{{400, -1}}, {400, -1},
       {walk_site::min2dos, walk_read::index, 1, 1}, "readfile2"},
      {"a failed block of a zone the index zone lists", 0, seven, 400, {307, 308}, 9 * kib, blocks(7),
       zone_reads(300, 7) + std::vector<want_read>{{400, -1}, {307, 0}}, {307, 0},
       {walk_site::min2dos, walk_read::data, 1, 0}, "readfile3"},
      {"a failed direct block", 0, {300, 301}, 0, {}, 2 * kib, blocks(1), zone_reads(300, 2), {301, 0},
       {walk_site::min2dos, walk_read::data, 0, 0}, "readfile1"},
      {"a zone named twice", 0, {300, 301, 300}, 0, {}, 3 * kib, blocks(2), zone_reads(300, 2), {0, 0}, {}, nullptr,
       KX_REPEATED_ZONE},
  };
}

fs_read read_of(const mounted_fs& m, const want_read& r) {
  return r.block < 0 ? fs_index_read(m, r.zone) : fs_block_read(m, r.zone, static_cast<uint32_t>(r.block));
}

// On the scripted disk, block by block: the runs, the reads, and a failure placed and named
// as each walker names it.
TEST(file_runs, block_by_block_on_the_scripted_disk) {
  for (const block_case& c : block_cases()) {
    for (walk_site site : {walk_site::min2dos, walk_site::read_file}) {
      SCOPED_TRACE(std::string(c.name) + (site == walk_site::min2dos ? ", min2dos" : ", read_file"));
      fake_disk_scope fake;
      built_file b(c.log_zone_size, c.direct, c.single, c.listed, c.size);
      mounted_fs m(b.img);
      inode_ptr n = must_fetch(m.vol, b.ino);
      if (c.fail.zone) fs_fail_read_at(read_of(m, c.fail).sector, 0x10);
      fake_clear_log();
      recording_sink sink;
      const file_runs_result r = each_file_run(m.vol, *n, sink, site);
      EXPECT_EQ(sink.runs, c.runs);
      EXPECT_EQ(sink.data, b.want.substr(0, sink.data.size()));
      std::vector<fs_read> reads;
      for (const want_read& w : c.reads) reads.push_back(read_of(m, w));
      EXPECT_EQ(fs_reads(), reads);
      EXPECT_EQ(r.damage, c.damage);
      EXPECT_FALSE(r.stopped);
      if (!c.fail.zone) {
        EXPECT_FALSE(r.failure.failed());
        if (!c.damage) {
          EXPECT_EQ(sink.data.size(), b.want.size());
        }
        continue;
      }
      walk_place at = c.failed_at;
      at.site = site;
      EXPECT_EQ(r.failed_at, at);
      EXPECT_EQ(r.failure.code, 0x10);
      EXPECT_EQ(r.failure.prefix, site == walk_site::min2dos ? "minix_to_dos:readdisk" : c.read_file_prefix);
    }
  }
}

struct image_case {
  const char* name;
  std::vector<uint32_t> direct;
  uint32_t single;
  std::vector<uint32_t> listed;
  int32_t size;
  bool extents;
  size_t piece_bytes;  // 0: no buffer
  uint64_t most;       // of an extent the sink takes
  std::vector<seen_run> runs;
};

seen_run image(uint64_t bytes) { return {run_kind::image, bytes}; }
seen_run piece(uint64_t bytes) { return {run_kind::piece, bytes}; }
const seen_run whole = {run_kind::whole_run, 0};

std::vector<image_case> image_cases() {
  const std::vector<uint32_t> ten = {307, 308, 309};
  return {
      {"one run across the index zone", seven, 400, ten, 10 * kib - 10, true, 4 * kib, UINT64_MAX,
       {image(10 * kib - 10), whole}},
      {"read in pieces, up to the size", seven, 400, ten, 10 * kib - 10, false, 4 * kib, UINT64_MAX,
       {piece(4 * kib), piece(4 * kib), piece(2 * kib - 10), whole}},
      {"runs apart and a hole", {300, 302, 0, 304}, 0, {}, 3 * kib + 5, true, 4 * kib, UINT64_MAX,
       {image(kib), whole, image(kib), whole, hole(kib), image(5), whole}},
      {"an extent taken in part: the rest block by block, and every run after it", {300, 301, 303}, 0, {}, 3 * kib,
       true, 4 * kib, 1000, {image(2 * kib), block(24), block(kib), block(kib)}},
      {"no buffer: block by block", {300, 301}, 0, {}, 2 * kib, false, 0, UINT64_MAX, blocks(2)},
  };
}

// On the image-file service: consecutive zones come as one run, as the sink takes them.
TEST(file_runs, runs_of_the_image_file) {
  for (const image_case& c : image_cases()) {
    SCOPED_TRACE(c.name);
    built_file b(0, c.direct, c.single, c.listed, c.size);
    served_from_file served(b);
    const volume& vol = served.vol;
    inode_ptr n = must_fetch(vol, b.ino);
    std::vector<unsigned char> buffer(c.piece_bytes);
    recording_sink sink;
    sink.extents = c.extents;
    sink.piece_buffer = c.piece_bytes ? buffer.data() : nullptr;
    sink.piece_bytes = c.piece_bytes;
    sink.most = c.most;
    const file_runs_result r = each_file_run(vol, *n, sink);
    EXPECT_EQ(sink.runs, c.runs);
    EXPECT_TRUE(sink.data == b.want) << sink.data.size() << " bytes of " << b.want.size();
    EXPECT_FALSE(r.failure.failed());
    EXPECT_EQ(r.damage, 0);
  }
}

// A run that went on past its index zone and then fails block by block: the failed block is
// placed at its own depth, not at that of the run's first zone.
TEST(file_runs, a_failure_inside_a_run_across_depths_is_placed_at_its_depth) {
  built_file b(0, seven, 100, {307, 308}, 9 * kib);
  // The image ends inside the run: it cannot be moved in pieces, and its last zone's read fails.
  b.img.resize(308 * kib);
  served_from_file served(b);
  const volume& vol = served.vol;
  inode_ptr n = must_fetch(vol, b.ino);
  std::vector<unsigned char> buffer(4 * kib);
  recording_sink sink;
  sink.extents = true;
  sink.piece_buffer = buffer.data();
  sink.piece_bytes = buffer.size();
  const file_runs_result r = each_file_run(vol, *n, sink, walk_site::read_file);
  EXPECT_EQ(sink.runs, blocks(8));
  EXPECT_TRUE(sink.data == b.want.substr(0, 8 * kib));
  EXPECT_EQ(r.failed_at, (walk_place{walk_site::read_file, walk_read::data, 1, 0}));
  EXPECT_EQ(r.failure.prefix, "readfile3");
}

}  // namespace
