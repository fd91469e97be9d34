// Replays every input that once made a fuzz target fail (tests/data/fuzz/<target>/*) and the
// targets' seeds (fuzz/seeds/<target>/*): each must run clean, under the sanitizers too.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/targets.h"
#include "tests/support/fixture.h"

namespace {

TEST(fuzz_regressions, every_kept_input_runs_clean) {
  const std::filesystem::path source(KX_SOURCE_DIR);
  int replayed = 0;
  for (const fuzz_target* t = fuzz_targets; t->name; ++t) {
    for (const auto& root : {source / "tests/data/fuzz", source / "fuzz/seeds"}) {
      const std::filesystem::path dir = root / t->name;
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& file : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(file.path().string());
        const fx_bytes input = fx_read_file(file.path().string());
        EXPECT_EQ(t->run(input.data(), input.size()), 0);
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0) << "no seeds or kept inputs found";
}

}  // namespace
