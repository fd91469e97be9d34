// The damaged-image suites: scenarios of images written to files and the tool runs made on
// them. Every run goes through kx_memwatch under a time limit, an address-space limit and a
// cap on its output, and every run must pass the same checks: the expected status, messages
// and output, no crash, no sanitizer report, a message exactly when the status is not 0,
// a bounded peak memory, no DOS file or session left by a failure, and every image
// unchanged to the byte.
#pragma once
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace damaged {

enum class match { exact, prefix, contains };

struct expect {
  std::string text;
  match how = match::exact;
};
inline expect exactly(std::string s) { return {std::move(s), match::exact}; }
inline expect starting(std::string s) { return {std::move(s), match::prefix}; }
inline expect containing(std::string s) { return {std::move(s), match::contains}; }

// One run of a tool and what it must give. In the arguments "@DOS" stands for the DOS file
// of kxcp; in the expected texts "@" and a drive variable stand for that drive's path, and
// "@DOS" for the DOS file's.
struct tool_run {
  std::string tool;
  std::vector<std::string> args;
  int status = 0;
  expect err;
  expect out = exactly("");
  std::optional<expect> dos = std::nullopt;  // the DOS file; unset: none is created
  tool_env env = {};
  std::function<void(const tool_result&)> also = nullptr;  // a further check of the result
  int seconds = 0;  // a tighter time limit than the suite's, for runs that once took minutes
};

// What a drive variable names: an image, a directory, or a path where nothing is.
struct drive_file {
  enum kind_t { image, directory, missing };
  std::string var;
  kind_t kind = image;
  fx_bytes bytes = {};
  std::string member = {};  // named after a '#' in the variable
};
inline drive_file floppy(fx_bytes b) { return {"KXFD0", drive_file::image, std::move(b)}; }
inline drive_file first_disk(fx_bytes b) { return {"KXHD0", drive_file::image, std::move(b)}; }
// A second fixed disk with a partition table and no partitions, so that kxsuper -a can end
// with status 0.
inline drive_file empty_second_disk() { return {"KXHD5", drive_file::image, fx_new_disk(64, {})}; }

struct scenario {
  std::vector<drive_file> drives;
  std::vector<tool_run> runs;
  // Files written beside the drives' images under these names (the files a container names),
  // unchanged after every run as the images are; "@DIR" in the expected texts is their directory.
  std::vector<std::pair<std::string, fx_bytes>> beside = {};
};

struct named_scenario {
  const char* name;
  std::function<scenario()> build;
};

inline std::string scenario_name(const testing::TestParamInfo<named_scenario>& info) { return info.param.name; }
inline void PrintTo(const named_scenario& s, std::ostream* os) { *os << s.name; }

// ---------------------------------------------------------------- data and texts

// n bytes of numbered text lines, different for each seed.
inline std::string text(size_t n, int seed) {
  std::string s;
  for (int line = 0; s.size() < n; ++line) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%05d jumps over the lazy dog\n", seed, line);
    s += buf;
  }
  s.resize(n);
  return s;
}

inline std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

inline std::string message(const std::string& prefix, const std::string& text) { return prefix + ": " + text + "\n"; }

inline const std::string beyond_disk = "Trying to read beyond limits of disk";
inline const std::string not_minix = "Disk does not contain a minix file system";
inline const std::string damaged_dir = "Directory is damaged: impossible size";
inline const std::string outside_table = "Inode number outside the inode table";
inline const std::string negative_size = "File is damaged: its size is negative";
inline const std::string repeated_zone = "File is damaged: a zone appears twice in its zone lists";

// kxcat and kxcp, each with and without -a, on one Minix file: `data` is what kxcat writes
// (all of the file when status is 0), `err` how they end, with "{tool}" standing for the
// tool's name. kxcp writes the DOS file only when the whole copy succeeds (and then -a ends
// it with byte 26); with `dos_file` false it fails before opening one, else a failure is
// followed by the word that nothing was written.
inline std::vector<tool_run> extraction_runs(const std::string& location, const std::string& data,
                                             const std::string& err, int status, bool dos_file = true) {
  auto err_of = [&](const std::string& tool) {
    std::string e = err;
    for (size_t at = e.find("{tool}"); at != std::string::npos; at = e.find("{tool}")) e.replace(at, 6, tool);
    if (tool == "kxcp" && status != 0 && dos_file) e += "Nothing was written to DOS file '@DOS'\n";
    return exactly(e);
  };
  auto dos = [&](const std::string& s) { return status == 0 ? std::optional<expect>(exactly(s)) : std::nullopt; };
  return {
      {"kxcat", {location}, status, err_of("kxcat"), exactly(data)},
      {"kxcat", {"-a", location}, status, err_of("kxcat"), exactly(crlf(data))},
      {"kxcp", {location, "@DOS"}, status, err_of("kxcp"), exactly(""), dos(data)},
      {"kxcp", {"-a", location, "@DOS"}, status, err_of("kxcp"), exactly(""), dos(crlf(data) + "\x1a")},
  };
}

// ---------------------------------------------------------------- images

// A sound file system: the root holds "file" (3000 bytes), the directory "dir" holding
// "inner" (100 bytes).
struct sample_fs {
  fx_fs fs;
  uint16_t file = 0, dir = 0, inner = 0;
};
inline const std::string& file_data() {
  static const std::string s = text(3000, 1);
  return s;
}
inline const std::string& inner_data() {
  static const std::string s = text(100, 2);
  return s;
}
inline sample_fs sample(int version, uint32_t blocks = 1440, int log_zone_size = 0) {
  sample_fs s{fx_new_fs(version, blocks, 64, log_zone_size)};
  s.file = fx_file(s.fs, 1, "file", file_data());
  s.dir = fx_mkdir(s.fs, 1, "dir");
  s.inner = fx_file(s.fs, s.dir, "inner", inner_data());
  return s;
}

inline size_t zone_bytes(const fx_fs& fs) { return static_cast<size_t>(fs.block_size) << fs.log_zone_size; }
inline size_t zone_offset(const fx_fs& fs, uint32_t zone) { return static_cast<size_t>(zone) * zone_bytes(fs); }

// Fills zone `zone` with index entries that all name `target`.
inline void fill_index(const fx_fs& fs, fx_bytes& img, uint32_t zone, uint32_t target) {
  const size_t at = zone_offset(fs, zone);
  for (size_t i = 0; i < zone_bytes(fs); i += fs.version == 1 ? 2 : 4) {
    if (fs.version == 1) {
      fx_put16(fs, img, at + i, static_cast<uint16_t>(target));
    } else {
      fx_put32(fs, img, at + i, target);
    }
  }
}

inline std::string zone_text(const fx_fs& fs, const fx_bytes& img, uint32_t zone) {
  const size_t at = zone_offset(fs, zone);
  return std::string(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + zone_bytes(fs)));
}

// ---------------------------------------------------------------- running

inline constexpr int time_limit_seconds = 60;
// For runs whose damage once made them take many seconds: far above what they take now,
// under the sanitizers too, far below what they took.
inline constexpr int quick_seconds = 10;
inline constexpr unsigned long long output_limit = 64ull << 20;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizers reserve terabytes of address space, and keep freed memory in a quarantine
// of 256 MiB unless told otherwise.
inline constexpr unsigned address_limit_mib = 0;
inline constexpr long peak_limit_kib = 128 * 1024;
inline const tool_env sanitizer_env = {{"ASAN_OPTIONS", "quarantine_size_mb=16"}};
#else
inline constexpr unsigned address_limit_mib = 512;
inline constexpr long peak_limit_kib = 64 * 1024;
inline const tool_env sanitizer_env = {};
#endif

inline std::string file_sha256(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return sha256_hex(std::string(b.begin(), b.end()));
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string with_paths(std::string s, const tool_env& drives) {
  for (const auto& [var, path] : drives) {
    const std::string token = "@" + var;
    for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + path.size())) {
      s.replace(at, token.size(), path);
    }
  }
  return s;
}

inline void check_text(const char* what, const std::string& got, const expect& e, const tool_env& drives) {
  const std::string want = with_paths(e.text, drives);
  switch (e.how) {
    case match::exact:
      EXPECT_EQ(got, want) << what;
      break;
    case match::prefix:
      EXPECT_EQ(got.substr(0, want.size()), want) << what;
      break;
    case match::contains:
      EXPECT_NE(got.find(want), std::string::npos) << what << " lacks \"" << want << "\": " << got;
      break;
  }
}

inline std::string describe(const tool_run& r) {
  std::string s = r.tool;
  for (const std::string& a : r.args) s += " " + a;
  return s;
}

inline void run_scenario(const scenario& s) {
  const std::string dir = fx_temp_dir();
  tool_env drives;
  std::vector<std::pair<std::string, std::string>> images;  // path, sha256
  for (size_t i = 0; i < s.drives.size(); ++i) {
    const drive_file& d = s.drives[i];
    const std::string path = dir + "/drive" + std::to_string(i) + (d.kind == drive_file::directory ? ".d" : ".img");
    if (d.kind == drive_file::image) {
      fx_write_file(path, d.bytes);
      images.emplace_back(path, file_sha256(path));
    } else if (d.kind == drive_file::directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    drives[d.var] = path;
  }
  for (const auto& [name, bytes] : s.beside) {
    fx_write_file(dir + "/" + name, bytes);
    images.emplace_back(dir + "/" + name, file_sha256(dir + "/" + name));
  }
  for (const tool_run& r : s.runs) {
    SCOPED_TRACE(describe(r));
    const std::string run_dir = fx_temp_dir();
    const std::string dos = run_dir + "/dos.out";
    const std::string session = run_dir + "/session";
    const std::string report = run_dir + "/peak";
    tool_env env = drives;
    for (const drive_file& d : s.drives) {
      if (!d.member.empty()) env[d.var] += "#" + d.member;
    }
    env.insert(sanitizer_env.begin(), sanitizer_env.end());
    env["KXSESSION"] = session;
    for (const auto& [k, v] : r.env) env[k] = v;
    std::vector<std::string> args = {std::to_string(address_limit_mib), std::to_string(output_limit), report,
                                     tool_path(r.tool)};
    bool uses_dos = false;
    for (const std::string& a : r.args) {
      uses_dos = uses_dos || a == "@DOS";
      args.push_back(a == "@DOS" ? dos : a);
    }

    tool_env texts = drives;
    texts["DOS"] = dos;
    texts["DIR"] = dir;

    const tool_result got = run_tool("kx_memwatch", args, env, "", r.seconds ? r.seconds : time_limit_seconds, run_dir);
    ASSERT_NE(got.status, -2) << "killed at the time limit";
    EXPECT_LT(got.status, 125) << "crashed, could not start or wrote past the output limit\n" << got.err;
    EXPECT_EQ(got.status, r.status) << got.err;
    check_text("standard error", got.err, r.err, texts);
    if (got.out.size() < 4096) {
      check_text("standard output", got.out, r.out, texts);
    } else {  // keep a failure's report readable
      const std::string want = with_paths(r.out.text, texts);
      EXPECT_TRUE(r.out.how == match::exact ? got.out == want : got.out.compare(0, want.size(), want) == 0)
          << "standard output of " << got.out.size() << " bytes, expected " << want.size();
    }
    EXPECT_EQ(got.status == 0, got.err.empty()) << "a message goes with a failure, and only with one";
    EXPECT_EQ(got.err.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(got.err.find("runtime error"), std::string::npos);

    long peak_kib = -1;
    if (FILE* f = std::fopen(report.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &peak_kib) != 1) peak_kib = -1;
      std::fclose(f);
    }
    EXPECT_GT(peak_kib, 0) << "no peak memory reported";
    EXPECT_LT(peak_kib, peak_limit_kib) << "peak memory in KiB";

    if (uses_dos) {
      if (r.dos) {
        ASSERT_TRUE(exists(dos)) << "no DOS file";
        const fx_bytes b = fx_read_file(dos);
        check_text("DOS file", std::string(b.begin(), b.end()), *r.dos, texts);
      } else {
        EXPECT_FALSE(exists(dos)) << "a DOS file was created";
      }
    }
    EXPECT_EQ(exists(session), r.tool == "kxcwd" && got.status == 0) << "session file";
    if (r.also) r.also(got);

    for (const auto& [path, sha] : images) EXPECT_EQ(file_sha256(path), sha) << "image changed: " << path;
    for (const drive_file& d : s.drives) {
      struct stat st {};
      const bool there = stat(drives[d.var].c_str(), &st) == 0;
      if (d.kind == drive_file::directory) {
        EXPECT_TRUE(there && S_ISDIR(st.st_mode));
      } else if (d.kind == drive_file::missing) {
        EXPECT_FALSE(there);
      }
    }
  }
}

}  // namespace damaged
