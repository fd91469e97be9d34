// Session files for the location tools' tests, written and read by the documented layout
// alone (header of 32 bytes, then MCBs, the shell's PSP and its environment block), so
// that the tests do not lean on the platform code they check.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace session_test {

inline void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | (static_cast<uint8_t>(b.at(at + 1)) << 8));
}

// A session whose shell (PSP at 0x2001) owns the environment block right after its PSP.
inline std::string file_with(const std::vector<std::string>& vars, uint16_t env_paragraphs = 64) {
  constexpr uint16_t base = 0x2000;
  constexpr uint16_t psp = base + 1;
  constexpr uint16_t env = psp + 17;
  const uint16_t paragraphs = static_cast<uint16_t>(1 + 16 + 1 + env_paragraphs);
  std::string b(32 + paragraphs * 16u, '\0');
  b.replace(0, 8, "KXSESS01");
  b[8] = 6;
  b[9] = 22;
  put16(b, 12, base);
  put16(b, 14, paragraphs);
  put16(b, 16, psp);
  const size_t image = 32;
  b[image] = 'M';
  put16(b, image + 1, psp);
  put16(b, image + 3, 16);
  put16(b, image + 16 + 0x16, psp);
  put16(b, image + 16 + 0x2C, env);
  const size_t env_mcb = image + 17 * 16;
  b[env_mcb] = 'Z';
  put16(b, env_mcb + 1, psp);
  put16(b, env_mcb + 3, env_paragraphs);
  size_t at = env_mcb + 16;
  for (const std::string& v : vars) {
    b.replace(at, v.size() + 1, v + '\0');
    at += v.size() + 1;
  }
  return b;
}

// The strings of the shell's environment, or nothing when the file is not a whole session.
inline std::optional<std::vector<std::string>> vars_of(const std::string& b) {
  if (b.size() < 32 || b.compare(0, 8, "KXSESS01") != 0) return std::nullopt;
  const uint16_t base = get16(b, 12);
  if (b.size() != 32 + get16(b, 14) * 16u) return std::nullopt;
  auto offset = [&](uint16_t segment) { return 32 + (static_cast<size_t>(segment) - base) * 16; };
  const uint16_t psp = get16(b, 16);
  const uint16_t env = get16(b, offset(psp) + 0x2C);
  if (get16(b, offset(env) - 16 + 1) != psp) return std::nullopt;
  const size_t end = offset(env) + get16(b, offset(env) - 16 + 3) * 16u;
  std::vector<std::string> vars;
  for (size_t at = offset(env); at < end && b.at(at) != '\0';) {
    const size_t nul = b.find('\0', at);
    if (nul == std::string::npos || nul >= end) return std::nullopt;
    vars.push_back(b.substr(at, nul - at));
    at = nul + 1;
  }
  return vars;
}

inline std::string read_text(const std::string& path) {
  const fx_bytes b = fx_read_file(path);
  return std::string(b.begin(), b.end());
}

// A session of a test's own: its file in a fresh directory, and the environment naming it.
struct own_session {
  std::string dir = fx_temp_dir();
  std::string path = dir + "/session";
  tool_env env() const { return {{"KXSESSION", path}}; }
  tool_env env(tool_env more) const {
    more["KXSESSION"] = path;
    return more;
  }
  void write(const std::string& bytes) const {
    fx_write_file(path, fx_bytes(bytes.begin(), bytes.end()));
  }
  std::string bytes() const { return read_text(path); }
};

}  // namespace session_test
