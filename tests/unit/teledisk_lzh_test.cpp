// TeleDisk's advanced compression: the decoder against the tests' encoder on data of every
// shape, its bound on the output, and the encoder's output read by libdsk's own decoder, so
// that both follow TeleDisk's format and not merely each other.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/sources/teledisk_lzh.h"
#include "tests/support/containers.h"
#include "tests/support/corpus.h"

#ifdef KX_HAVE_LIBDSK
extern "C" {
#include <libdsk.h>
}
#endif

namespace {

fx_bytes pseudo_random(size_t n, uint32_t seed) {
  fx_bytes b(n);
  for (auto& c : b) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

// The advanced form's body, decoded.
fx_bytes round_trip(const fx_bytes& data, size_t limit = size_t{1} << 24) {
  fx_bytes plain(12 + data.size(), 0);
  plain[0] = 'T';
  plain[1] = 'D';
  std::copy(data.begin(), data.end(), plain.begin() + 12);
  const fx_bytes packed = teledisk_advanced(plain);
  std::vector<unsigned char> out;
  EXPECT_EQ(teledisk_lzh_decode(packed.data() + 12, packed.size() - 12, out, limit), lzh_status::ok);
  return fx_bytes(out.begin(), out.end());
}

struct shape {
  const char* name;
  fx_bytes data;
};

TEST(teledisk_lzh, decodes_what_the_encoder_wrote) {
  const std::string text = "the quick brown fox jumps over the lazy dog; ";
  fx_bytes repeated;
  for (int i = 0; i < 2000; ++i) repeated.insert(repeated.end(), text.begin(), text.end());
  const std::vector<shape> shapes = {
      {"one byte", {0x41}},
      {"spaces, matched against the ring's first fill", fx_bytes(5000, ' ')},
      {"zeros", fx_bytes(70000, 0)},
      {"text with repeats far and near", repeated},
      {"random bytes, past the rebuilds of the tree", pseudo_random(200000, 7)},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const fx_bytes got = round_trip(s.data);
    // The last byte's padding bits may decode as a few bytes more.
    ASSERT_GE(got.size(), s.data.size());
    EXPECT_LE(got.size(), s.data.size() + teledisk_lzh::lookahead);
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), got.begin()));
  }
}

TEST(teledisk_lzh, stops_at_its_bound) {
  const fx_bytes plain(12 + 100000, 0);
  const fx_bytes packed = teledisk_advanced(plain);
  std::vector<unsigned char> out;
  EXPECT_EQ(teledisk_lzh_decode(packed.data() + 12, packed.size() - 12, out, 50000), lzh_status::too_large);
  EXPECT_LE(out.size(), 50000u);
}

#ifdef KX_HAVE_LIBDSK
TEST(teledisk_lzh, libdsk_reads_the_encoders_images) {
  const std::string raw = corpus_find("v2-720k--whole").image;
  const std::string dir = fx_temp_dir();
  const std::string packed = make_container(container::teledisk_advanced, raw, dir);
  ASSERT_FALSE(packed.empty());
  // libdsk unpacks the advanced form into a named file under TMPDIR: this test's directory.
  setenv("TMPDIR", dir.c_str(), 1);
  DSK_PDRIVER d = nullptr;
  ASSERT_EQ(dsk_open(&d, packed.c_str(), "tele", nullptr), DSK_ERR_OK);
  DSK_GEOMETRY g{};
  dg_stdformat(&g, FMT_720K, nullptr, nullptr);
  const fx_bytes want = fx_read_file(raw);
  fx_bytes got(want.size());
  size_t sectors = 0;
  for (unsigned c = 0; c < 80; ++c) {
    for (unsigned h = 0; h < 2; ++h) {
      for (unsigned s = 0; s < 9; ++s) {
        const size_t at = ((c * 2 + h) * 9 + s) * 512;
        sectors += dsk_pread(d, &g, got.data() + at, c, h, s + 1) == DSK_ERR_OK;
      }
    }
  }
  dsk_close(&d);
  unsetenv("TMPDIR");
  EXPECT_EQ(sectors, 1440u);
  EXPECT_TRUE(got == want);
}
#endif

}  // namespace
