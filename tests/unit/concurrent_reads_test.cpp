// Threads reading one drive at once, and two drives, get every byte right: each of 8 threads
// looks up and reads every file of two corpus volumes, each from its own place in the list,
// so that they meet on the same directories, inodes and zones, through the mapping and
// through the read-ahead alike.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/device/volume.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "platform/disk/image_disk.h"
#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"

namespace {

struct wanted_file {
  const volume* vol;
  std::string path;
  std::string sha256;
};

// What one thread found wrong, to be reported on the test's own thread.
struct thread_findings {
  std::vector<std::string> wrong;
};

void read_every_file(const std::vector<wanted_file>& files, size_t start, thread_findings& out) {
  for (size_t k = 0; k < files.size(); ++k) {
    const wanted_file& f = files[(start + k) % files.size()];
    component_list components;
    cut_path(f.path, components);
    inode_ptr inode;
    uint32_t inum = 0;
    kx_status failure;
    if (lookup_path(*f.vol, components, false, inode, inum, failure) != LOOKUP_FOUND) {
      out.wrong.push_back(f.path + ": not found");
      continue;
    }
    std::string data(static_cast<size_t>(inode->i_size), '\0');
    size_t got = 0;
    const kx_status st = read_file_range(*f.vol, *inode, 0, data.size(), data.data(), got);
    if (st.failed() || got != data.size()) {
      out.wrong.push_back(f.path + ": " + failure_text(st));
    } else if (sha256_hex(data) != f.sha256) {
      out.wrong.push_back(f.path + ": other bytes");
    }
  }
}

struct reading_case {
  const char* what;
  bool mapped;
};

}  // namespace

TEST(concurrent_reads, eight_threads_read_every_file_of_two_drives) {
  const reading_case cases[] = {{"mapped images", true}, {"images read by positioned reads", false}};
  const corpus_fs& first = corpus_find("disk0--p1a");
  const corpus_fs& second = corpus_find("disk1--p2");
  for (const reading_case& c : cases) {
    SCOPED_TRACE(c.what);
    image_disk_map_images(c.mapped);
    const scoped_env a(first.var.c_str(), first.image.c_str());
    const scoped_env b(second.var.c_str(), second.image.c_str());
    volume vols[2];
    ASSERT_FALSE(open_volume(first.device, "test:readdisk", "test", vols[0]).failed());
    ASSERT_FALSE(open_volume(second.device, "test:readdisk", "test", vols[1]).failed());
    ASSERT_NE(vols[0].disk, vols[1].disk);
    std::vector<wanted_file> files;
    for (int v = 0; v < 2; ++v) {
      for (const corpus_record& r : corpus_records(v == 0 ? first.name : second.name)) {
        if (r.type == "file") files.push_back({&vols[v], r.path, r.extra});
      }
    }
    ASSERT_GT(files.size(), 500u);

    constexpr int threads = 8;
    std::vector<thread_findings> findings(threads);
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        // All start together, so that they meet.
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        read_every_file(files, files.size() * static_cast<size_t>(t) / threads, findings[t]);
      });
    }
    for (std::thread& r : readers) r.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_TRUE(findings[t].wrong.empty()) << "thread " << t << ": " << findings[t].wrong.size() << " wrong, first "
                                             << findings[t].wrong.front();
    }
    EXPECT_FALSE(drive_changed(*vols[0].disk));
    EXPECT_FALSE(drive_changed(*vols[1].disk));
  }
  image_disk_map_images(true);
}
