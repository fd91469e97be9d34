// Damaged containers in the damaged-image suite: compressed images and floppy archive files
// cut short, tracks that point past the end, data that fails its CRC, decompression bombs.
// Each is refused at opening with one clear message naming the format, status 1, within the
// suite's limits of time and memory.
#include <fcntl.h>
#include <unistd.h>

#include "tests/e2e/damaged_support.h"
#include "tests/support/containers.h"

namespace {

using namespace damaged;

// The corpus floppy in a container, as bytes.
fx_bytes packed_floppy(container kind) {
  const std::string raw = corpus_find("v1-floppy--whole").image;
  // The container is read back into memory, so callers damage a copy and the corpus image stays as
  // it was.
  return fx_read_file(make_container(kind, raw, fx_temp_dir()));
}

// `keep` must not exceed the size of `b`: resize would then pad with zeros instead of cutting.
fx_bytes cut(fx_bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// Takes `drop` bytes off the end, then adds `tail`. `drop` must not exceed the size of `b`, or the
// unsigned subtraction wraps to a huge length.
fx_bytes appended(fx_bytes b, size_t drop, const fx_bytes& tail) {
  b.resize(b.size() - drop);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// `mib` MiB of zeros packed by `kind`.
fx_bytes bomb(container kind, unsigned mib) {
  const std::string dir = fx_temp_dir();
  const std::string zeros = dir + "/zeros.img";
  const int fd = open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // Extending the empty file gives zeros without writing them; 200 MiB is 209,715,200 bytes.
  // Widening before the shift keeps sizes of 4096 MiB and more from wrapping in 32 bits.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(mib) << 20), 0);
  close(fd);
  // The refusal needs a ratio above 1000 as well as more than 64 MiB, so 200 MiB of zeros must
  // pack into less than about 0.2 MiB.
  if (kind == container::zip) {
    // bzip2 inside the zip: deflate stops near 1000 to 1.
    EXPECT_TRUE(run_quietly("cd " + dir + " && 7z a -tzip -mm=BZip2 bomb.zip zeros.img"));
    return fx_read_file(dir + "/bomb.zip");
  }
  return fx_read_file(make_container(kind, zeros, dir));
}

// Ends with a newline, so even a prefix match checks the message to the end of its line.
const std::string bomb_refusal = "unpacks to more than 64 MiB and more than 1000 times its packed size: "
                                 "refused as a likely decompression bomb\n";

// The tools that open the floppy, each refused with `reason` (after "FORMAT: ").
scenario refused_floppy(fx_bytes image, const std::string& reason) {
  // '@KXFD0' becomes the path of the image file when check_text compares. Only the start of
  // standard error is matched, so a tool may add a message of its own after this one.
  const std::string first = "kx: KXFD0: cannot read '@KXFD0': " + reason;
  return {{floppy(std::move(image))},
          {{"kxls", {"-lR", "fd0:/"}, 1, starting(first)},
           {"kxcat", {"fd0:/etc/rc"}, 1, starting(first)},
           {"kxsuper", {"fd0:"}, 1, starting(first)}}};
}

// The same for the first fixed disk, reached once by a partition name and once by the scan of
// kxsuper -a. No empty second disk is needed, as the scan is expected to end with status 1 anyway.
scenario refused_disk(fx_bytes image, const std::string& reason) {
  const std::string first = "kx: KXHD0: cannot read '@KXHD0': " + reason;
  return {{first_disk(std::move(image))},
          {{"kxls", {"hd1a:/"}, 1, starting(first)}, {"kxsuper", {"-a"}, 1, starting(first)}}};
}

// One format answers for its whole group: ImageDisk also for TeleDisk and CopyQM, gzip also for
// xz, zstd, zip and bzip2. If a build could read only part of a group, these gates would not skip
// the rest.
bool floppy_formats_read() { return container_read(container::imd); }
bool archives_read() { return container_read(container::gzip); }

struct gated_scenario {
  named_scenario s;
  bool (*read)();
};

// The list is first built while googletest registers the tests, so the images are made inside
// lambdas: nothing is packed until a test calls build().
const std::vector<gated_scenario>& scenarios() {
  static const std::vector<gated_scenario> list = {
      {{"gzip_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::gzip);
          // The expected text stops after "damaged: ", which leaves the wording of the reason
          // open.
          return refused_floppy(cut(b, b.size() / 2), "gzip: damaged: ");
        }},
       archives_read},
      {{"xz_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::xz);
          return refused_floppy(cut(b, b.size() / 2), "xz: damaged: ");
        }},
       archives_read},
      {{"zstd_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::zstd);
          return refused_floppy(cut(b, b.size() / 2), "zstd: damaged: ");
        }},
       archives_read},
      {{"zip_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::zip);
          // A zip keeps its central directory at the end, so the half that is left has none. Only
          // the format name is checked here.
          return refused_floppy(cut(b, b.size() / 2), "zip: ");
        }},
       archives_read},
      {{"zip_bomb", [] { return refused_disk(bomb(container::zip, 200), "zip: " + bomb_refusal); }}, archives_read},
      {{"xz_bomb", [] { return refused_disk(bomb(container::xz, 200), "xz: " + bomb_refusal); }}, archives_read},
      {{"bzip2_bomb", [] { return refused_disk(bomb(container::bzip2, 200), "bzip2: " + bomb_refusal); }},
       archives_read},
      {{"imd_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::imd);
          return refused_floppy(cut(b, b.size() / 2), "ImageDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"imd_track_past_the_end",
        [] {
          // A last track of 18 sectors whose sector records the file ends before.
          fx_bytes tail = {5, 80, 0, 18, 2};
          // The sector map, one byte for each of the 18 sectors, is complete, so the file ends
          // exactly where the first sector record should begin.
          for (uint8_t s = 1; s <= 18; ++s) tail.push_back(s);
          return refused_floppy(appended(packed_floppy(container::imd), 0, tail),
                                "ImageDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"imd_track_of_255_large_sectors",
        [] {
          fx_bytes tail = {5, 0, 0, 255, 6};
          // With its 5 header bytes and this map the tail has 260 bytes, yet it announces 255
          // sectors of 8192 bytes, about 2 MB. The reader must find that the data is missing,
          // whatever the header claims.
          for (int s = 0; s < 255; ++s) tail.push_back(static_cast<uint8_t>(s));
          return refused_floppy(appended(packed_floppy(container::imd), 0, tail),
                                "ImageDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"teledisk_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::teledisk);
          return refused_floppy(cut(b, b.size() / 2), "TeleDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"teledisk_track_past_the_end",
        [] {
          // The end-of-image track replaced by one of 200 sectors that are not there.
          return refused_floppy(appended(packed_floppy(container::teledisk), 4, {200, 80, 0, 0}),
                                "TeleDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"teledisk_advanced_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::teledisk_advanced);
          // The advanced variant must be refused in the same words as the plain one.
          return refused_floppy(cut(b, b.size() / 2), "TeleDisk: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"copyqm_cut_short",
        [] {
          const fx_bytes b = packed_floppy(container::copyqm);
          return refused_floppy(cut(b, b.size() / 2), "CopyQM: the image is cut short\n");
        }},
       floppy_formats_read},
      {{"copyqm_data_failing_its_crc",
        [] {
          fx_bytes b = packed_floppy(container::copyqm);
          // Flipping the eight bits of one byte leaves the file's length as it was, so the refusal
          // has to come from the CRC and not from a missing end.
          b[b.size() / 2] ^= 0xff;
          return refused_floppy(b, "CopyQM: damaged image: the data does not match its CRC\n");
        }},
       floppy_formats_read},
  };
  return list;
}

// Drops the gates, because the test parameter, scenario_name and PrintTo work on named_scenario
// alone.
std::vector<named_scenario> names() {
  std::vector<named_scenario> out;
  for (const gated_scenario& g : scenarios()) out.push_back(g.s);
  return out;
}

class damaged_containers : public testing::TestWithParam<named_scenario> {};

TEST_P(damaged_containers, refused_with_one_clear_message) {
  // The parameter carries no gate, so its entry is looked up again by name, and names must be
  // unique. GTEST_SKIP returns from the test body, so a skipped case never reaches build().
  for (const gated_scenario& g : scenarios()) {
    if (std::string(g.s.name) == GetParam().name && !g.read()) GTEST_SKIP() << "this build does not read it";
  }
  run_scenario(GetParam().build());
}

// scenario_name makes each entry's name part of the test's name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(containers, damaged_containers, testing::ValuesIn(names()), scenario_name);

}  // namespace
