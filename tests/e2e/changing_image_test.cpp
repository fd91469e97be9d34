// kxcat and kxcp while their image is cut short, emptied or grown: a message naming the image,
// the failed read, status 1, never a signal. The change is made at a known point of the run:
// the tool writes into a FIFO that the test reads, and so cannot be more than its own output
// buffer and the FIFO's capacity ahead of what the test has read when it changes the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/e2e/cat_cp_support.h"

namespace {

using namespace cat_cp_test;

constexpr size_t kib = 1024;
constexpr size_t mib = kib * kib;
constexpr uint32_t part_start = 63;
constexpr size_t file_bytes = 8 * mib;

const std::string& file_data() {
  static const std::string data = byte_pattern(file_bytes, 7);
  return data;
}

// A disk whose first partition holds /big, 8 MiB whose zones follow each other from the
// start of the file system; where /big's data begins in the image.
struct disk_image {
  fx_bytes bytes;
  uint64_t data_offset = 0;
};

const disk_image& disk() {
  static const disk_image d = [] {
    fx_fs fs = fx_new_fs(2, 10 * 1024, 64);
    fx_file(fs, 1, "big", file_data());
    const fx_bytes img = fx_build(fs);
    disk_image out;
    const uint32_t sectors = part_start + 2 * fs.blocks;
    out.bytes = fx_new_disk(sectors, {{0x81, part_start, sectors - part_start}});
    fx_place(out.bytes, part_start, img);
    // The root directory takes the first data zone, /big the ones after it.
    out.data_offset = part_start * 512ull + (fs.first_data_zone + 1) * 1024ull;
    return out;
  }();
  return d;
}

struct change {
  const char* name;
  size_t read_first;                                   // output read before the change
  std::function<void(const std::string& image)> make;  // the change
};

// Reads what a FIFO gives until `limit` bytes or its end.
std::string read_fifo(int fd, size_t limit) {
  std::string out;
  char buf[16 * kib];
  while (out.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct paced_run {
  tool_result result;
  std::string output;  // what the tool wrote into the FIFO
};

// Runs the tool with its output into a FIFO; reads `c.read_first` bytes of it, changes the
// image, and reads the rest.
paced_run run_paced(const std::string& tool, const std::vector<std::string>& args, bool output_is_target,
                    const std::string& image, const change& c) {
  const std::string fifo = fx_temp_dir() + "/out.fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  std::vector<std::string> full_args = args;
  if (output_is_target) full_args.push_back(fifo);
  paced_run run;
  std::thread tool_thread([&] {
    run.result = run_to_file(tool, full_args, {{"KXHD0", image}}, output_is_target ? "/dev/null" : fifo);
  });
  const int fd = open(fifo.c_str(), O_RDONLY);
  run.output = read_fifo(fd, c.read_first);
  c.make(image);
  run.output += read_fifo(fd, SIZE_MAX);
  close(fd);
  tool_thread.join();
  return run;
}

const change changes[] = {
    {"emptied", 64 * kib, [](const std::string& image) { ASSERT_EQ(truncate(image.c_str(), 0), 0); }},
    {"cut_in_the_middle", 64 * kib,
     [](const std::string& image) {
       ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(disk().data_offset + 3 * mib)), 0);
     }},
    {"cut_near_the_end", 4 * mib,
     [](const std::string& image) {
       ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(disk().data_offset + 7 * mib + 5000)), 0);
     }},
    {"grown", 1 * mib,
     [](const std::string& image) {
       ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(disk().bytes.size() + mib)), 0);
     }},
};

struct tool_case {
  const char* name;
  std::string tool;
  std::vector<std::string> args;
  bool output_is_target;
  bool translated;
  std::string failure;  // the tool's own line after the image's
};

const tool_case tools[] = {
    {"kxcat", "kxcat", {"hd1:/big"}, false, false, "minix_to_dos:readdisk: Error number 6\n"},
    {"kxcat_a", "kxcat", {"-a", "hd1:/big"}, false, true, "minix_to_dos:readdisk: Error number 6\n"},
    {"kxcp", "kxcp", {"hd1:/big"}, true, false, "minix_to_dos:readdisk: Error number 6\n"},
};

class image_changed_while_read : public testing::TestWithParam<std::tuple<tool_case, change>> {};

TEST_P(image_changed_while_read, ends_with_a_message_and_status_1) {
  const auto& [t, c] = GetParam();
  const std::string image = write_image(disk().bytes);
  const paced_run run = run_paced(t.tool, t.args, t.output_is_target, image, c);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err, "kx: KXHD0: '" + image + "': image changed while being read\n" + t.failure);
  const std::string whole = t.translated ? translated(file_data()) : file_data();
  EXPECT_GE(run.output.size(), c.read_first);
  EXPECT_LT(run.output.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, run.output.size(), run.output) == 0) << "what was written is not the file's start";
}

INSTANTIATE_TEST_SUITE_P(changes, image_changed_while_read, testing::Combine(testing::ValuesIn(tools),
                                                                            testing::ValuesIn(changes)),
                         [](const testing::TestParamInfo<std::tuple<tool_case, change>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

TEST(image_removed_while_read, the_open_image_keeps_its_bytes) {
  const std::string image = write_image(disk().bytes);
  const change removed{"removed", 64 * kib, [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }};
  const paced_run run = run_paced("kxcat", {"hd1:/big"}, false, image, removed);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.output == file_data()) << "the output differs from the file";
}

}  // namespace
