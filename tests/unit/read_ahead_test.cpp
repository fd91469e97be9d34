// The read-ahead of drives read by positioned reads: requests served from the windows, what
// a miss reads, two interleaved streams each keeping its window, random reads costing one
// page each, the drive's end, failed and short reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/disk/read_ahead.h"

namespace {

constexpr size_t kib = 1024;
constexpr size_t window = read_ahead_window_bytes;

// A drive in memory whose every 4-byte word holds its own offset / 4; its reads are logged.
struct fake_drive {
  uint64_t bytes = 0;
  uint64_t shrunk_to = UINT64_MAX;  // reads past this come back short
  bool failing = false;
  std::vector<std::pair<uint64_t, size_t>> reads;

  static ssize_t fill(void* self, uint64_t offset, void* to, size_t len) {
    auto* d = static_cast<fake_drive*>(self);
    d->reads.emplace_back(offset, len);
    if (d->failing) return -1;
    const uint64_t end = std::min({offset + len, d->bytes, d->shrunk_to});
    const size_t n = end > offset ? static_cast<size_t>(end - offset) : 0;
    auto* out = static_cast<unsigned char*>(to);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      out[i] = static_cast<unsigned char>((at / 4) >> (8 * (at % 4)));
    }
    return static_cast<ssize_t>(n);
  }
};

struct reader {
  fake_drive drive;
  read_ahead ra;
  explicit reader(uint64_t bytes) { drive.bytes = bytes; }

  read_ahead_status get(uint64_t offset, size_t bytes, std::vector<unsigned char>& out) {
    out.assign(bytes, 0xEE);
    return read_ahead_get(ra, offset, out.data(), bytes, drive.bytes, fake_drive::fill, &drive);
  }
  // Reads and checks the bytes; the number of drive reads it took.
  size_t expect(uint64_t offset, size_t bytes) {
    const size_t before = drive.reads.size();
    std::vector<unsigned char> out;
    EXPECT_EQ(get(offset, bytes, out), read_ahead_status::ok) << offset;
    for (size_t i = 0; i < bytes; i += 4) {
      uint32_t word = 0;
      std::memcpy(&word, out.data() + i, 4);
      if (word != (offset + i) / 4) {
        ADD_FAILURE() << "wrong bytes at " << offset + i;
        break;
      }
    }
    return drive.reads.size() - before;
  }
};

TEST(read_ahead, a_stream_reads_further_ahead_as_it_goes_on) {
  reader r(64 * window);
  const uint64_t from = 3 * window + 1024;  // not on a page: the window starts on its page
  for (uint64_t at = from; at < from + 16 * window; at += kib) r.expect(at, kib);
  ASSERT_GE(r.drive.reads.size(), 5u);
  // One page, then twice as far each time, up to a window.
  std::vector<std::pair<uint64_t, size_t>> want = {{from - 1024, 4 * kib}};
  for (size_t len = 8 * kib; len <= window; len *= 2) want.emplace_back(want.back().first + want.back().second, len);
  while (want.back().first + want.back().second < from + 16 * window) {
    want.emplace_back(want.back().first + want.back().second, window);
  }
  EXPECT_EQ(r.drive.reads, want);
  EXPECT_EQ(r.ra.fills, want.size());
}

TEST(read_ahead, requests_inside_a_window_are_served_from_it) {
  reader r(64 * window);
  for (uint64_t at = 0; at < 2 * window; at += kib) r.expect(at, kib);
  const size_t reads = r.drive.reads.size();
  // Back inside what the stream's window holds now, in any order and size.
  const uint64_t last = r.drive.reads.back().first;
  for (uint64_t at : {last, last + 7 * kib, last + 512, last + 3 * kib}) EXPECT_EQ(r.expect(at, 1024), 0u) << at;
  EXPECT_EQ(r.expect(last + window - 2 * kib, 2 * kib), 0u);
  EXPECT_EQ(r.drive.reads.size(), reads);
}

TEST(read_ahead, a_miss_elsewhere_reads_only_its_pages) {
  reader r(1024 * window);
  struct miss_case {
    uint64_t offset;
    size_t bytes;
    uint64_t read_at;
    size_t read_len;
  };
  const miss_case cases[] = {
      {500 * window + 100, 1024, 500 * window, 4 * kib},     // one page
      {700 * window + 3584, 1024, 700 * window, 8 * kib},    // across a page edge: both pages
      {900 * window, 8 * kib, 900 * window, 8 * kib},        // an index zone of 8 KiB
      {10 * window + 4096 * 3, 4096, 10 * window + 4096 * 3, 4 * kib},
  };
  for (const miss_case& c : cases) {
    r.drive.reads.clear();
    EXPECT_EQ(r.expect(c.offset, c.bytes), 1u);
    ASSERT_EQ(r.drive.reads.size(), 1u);
    EXPECT_EQ(r.drive.reads[0], std::make_pair(c.read_at, c.read_len)) << c.offset;
  }
  // Random reads cost one read each, of their own pages, never more.
  r.drive.reads.clear();
  uint64_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    r.expect((x >> 20) % (1000 * window) / kib * kib, kib);
  }
  EXPECT_LE(r.drive.reads.size(), 2000u);
  for (const auto& [at, len] : r.drive.reads) ASSERT_LE(len, 8 * kib) << at;
}

TEST(read_ahead, two_interleaved_streams_each_keep_their_window) {
  // A file's data, read block by block, and its index zones, one every 256 blocks, elsewhere.
  const uint64_t data_at = 100 * window, index_at = 20 * window;
  const size_t blocks = 4096;
  reader alone(400 * window);
  for (size_t b = 0; b < blocks; ++b) alone.expect(data_at + b * kib, kib);
  reader both(400 * window);
  size_t index_reads = 0;
  for (size_t b = 0; b < blocks; ++b) {
    if (b % 256 == 0) {
      both.expect(index_at + (b / 256) * 257 * kib, kib);
      ++index_reads;
    }
    both.expect(data_at + b * kib, kib);
  }
  // The data stream reads exactly as it does alone; each index zone costs its one read.
  EXPECT_EQ(both.drive.reads.size(), alone.drive.reads.size() + index_reads);
  // A third stream and random reads in between do not take the data stream's window either.
  reader three(400 * window);
  for (size_t b = 0; b < blocks; ++b) {
    if (b % 64 == 0) three.expect(300 * window + (b / 64) * 4 * kib, kib);
    if (b % 100 == 0) three.expect(200 * window + (b / 100) * 37 * kib, kib);
    three.expect(data_at + b * kib, kib);
  }
  size_t data_reads = 0;
  for (const auto& [at, len] : three.drive.reads) data_reads += at >= data_at && at < data_at + blocks * kib;
  EXPECT_EQ(data_reads, alone.drive.reads.size());
}

TEST(read_ahead, the_drives_end) {
  const uint64_t bytes = 10 * window + 3 * kib;  // ends inside a window, not on a page
  reader r(bytes);
  for (uint64_t at = 0; at + kib <= bytes; at += kib) r.expect(at, kib);
  const auto& last = r.drive.reads.back();
  EXPECT_EQ(last.first + last.second, bytes);  // the last read stops at the end
  // The last sectors, alone: the page they need, cut at the end.
  reader alone(bytes);
  EXPECT_EQ(alone.expect(bytes - 512, 512), 1u);
  EXPECT_EQ(alone.drive.reads[0], std::make_pair(bytes - 3 * kib, size_t{3 * kib}));
}

TEST(read_ahead, short_and_failed_reads) {
  reader r(64 * window);
  std::vector<unsigned char> out;
  // The drive holds less than it said: what is asked is not there.
  r.drive.shrunk_to = 5 * window;
  for (uint64_t at = 0; at < 4 * window; at += kib) r.expect(at, kib);
  read_ahead_status st = read_ahead_status::ok;
  for (uint64_t at = 4 * window; at < 6 * window && st == read_ahead_status::ok; at += kib) st = r.get(at, kib, out);
  EXPECT_EQ(st, read_ahead_status::short_read);
  EXPECT_EQ(r.get(20 * window, kib, out), read_ahead_status::short_read);
  // A failed read fails the request and leaves nothing behind to serve later.
  reader f(64 * window);
  f.drive.failing = true;
  EXPECT_EQ(f.get(kib, kib, out), read_ahead_status::failed);
  f.drive.failing = false;
  EXPECT_EQ(f.expect(kib, kib), 1u);
}

TEST(read_ahead, a_large_request_is_read_directly) {
  reader r(64 * window);
  r.expect(0, kib);
  const size_t reads = r.drive.reads.size();
  EXPECT_EQ(r.expect(8 * window, window), 1u);
  EXPECT_EQ(r.drive.reads.back(), std::make_pair(uint64_t{8 * window}, window));
  // It takes no window: the stream at 0 still serves.
  EXPECT_EQ(r.expect(kib, kib), 0u);
  EXPECT_EQ(r.drive.reads.size(), reads + 1);
  std::vector<unsigned char> out;
  r.drive.shrunk_to = 9 * window;
  EXPECT_EQ(r.get(8 * window + kib, window, out), read_ahead_status::short_read);
}

}  // namespace
