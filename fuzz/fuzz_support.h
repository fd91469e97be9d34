// Shared pieces of the fuzz targets: steps of one input, and disks served from memory by the
// fake service.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/disk/disk.h"
#include "tests/support/fake_disk.h"

// One step of an input: a return inside `body` ends only that step.
template <typename F>
void fuzz_run(F body) {
  body();
}

// Nothing to set up: the library hands its failures back, so every input runs to its end.
inline void fuzz_init() {}

inline std::vector<uint8_t> fuzz_bytes(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

// Sends standard output to /dev/null while it lives, so that listings neither flood the
// test logs nor cost a terminal's time; the stream is flushed on both edges.
struct quiet_stdout {
  int saved = -1;
  quiet_stdout() {
    std::fflush(stdout);
    saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      close(null_fd);
    }
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;
};

// A stream that throws its bytes away like /dev/null, counting them, but fails every write
// once the budget it shares with other streams is spent: a damaged image may hold a sparse
// file of 2 GiB, which is right to extract but would make one input take seconds. The
// failure also exercises the callers' handling of a full disk.
struct sink_budget {
  size_t left;
};

struct sink_stream {
  sink_budget* budget;
  uint64_t bytes = 0;
  uint64_t newlines = 0;
};

inline FILE* fuzz_sink(sink_stream& stream) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    auto* s = static_cast<sink_stream*>(cookie);
    if (size > s->budget->left) {
      s->budget->left = 0;
      errno = ENOSPC;
      return -1;
    }
    s->budget->left -= size;
    s->bytes += size;
    for (size_t i = 0; i < size; ++i) s->newlines += data[i] == '\n';
    return static_cast<ssize_t>(size);
  };
  return fopencookie(&stream, "w", io);
}

// An absolute path cut at "/" into its non-empty components, as the tools hand them to the
// lookup; `list` ends with a null entry and points into `text`.
inline void fuzz_components(std::string& text, std::vector<const char*>& list) {
  list.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') text[i] = '\0';
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] && (i == 0 || !text[i - 1])) list.push_back(text.c_str() + i);
  }
  list.push_back(nullptr);
}
