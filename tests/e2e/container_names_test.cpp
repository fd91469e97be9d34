// The names that a container holds (a qcow2's backing file, a VMDK's extent and parent, a
// VHD's parent, an archive's members), and the user's own file names, are data: in a message
// on a terminal no byte of them acts there; through a pipe the message is what it always was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/containers.h"
#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/vm_images.h"

namespace {

// Retitles the window and clears the screen; on a terminal each control shows as "?".
const std::string title_clear = "\x1b]0;title\a\x1b[2J";
const std::string title_clear_shown = "?]0;title??[2J";
// The archive's own escapes of the C0 controls, which pipes have always been given.
const std::string title_clear_escaped = "\\x1b]0;title\\x07\\x1b[2J";
// U+0080..U+009F encoded: the 8-bit CSI, which some terminals obey like ESC [.
const std::string csi = "\xc2\x9b";
const std::string csi_shown = "??";

// The file a case made: the drive variable that names it, and the first line of the tool's
// standard error through a pipe and on a terminal.
struct made_file {
  std::string variable, value;
  std::string pipe_line, terminal_line;
};

struct names_case {
  const char* name;
  std::function<std::string()> skip;  // why the case cannot run here; empty when it can
  std::function<made_file(const std::string& dir)> make;
};
void PrintTo(const names_case& c, std::ostream* os) { *os << c.name; }

std::string cannot_read(const std::string& var, const std::string& path) { return "kx: " + var + ": cannot read '" + path + "': "; }

std::string vm_skip(const char* format) { return vm_skip_reason(vm_format_named(format)); }

std::string text_of(const fx_bytes& b) { return std::string(b.begin(), b.end()); }

// `file` with `from` replaced by `to` in the text that starts at `at`, which ends at a NUL
// with room after it (an embedded descriptor).
void replace_in_text(const std::string& file, size_t at, const std::string& from, const std::string& to) {
  std::string bytes = text_of(fx_read_file(file));
  const size_t end = bytes.find('\0', at);
  ASSERT_NE(end, std::string::npos);
  std::string text = bytes.substr(at, end - at);
  const size_t pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  // The new text and its NUL fit in the zeros after the old.
  ASSERT_GT(std::min(bytes.find_first_not_of('\0', end), bytes.size()), at + text.size());
  bytes.replace(at, text.size(), text);
  fx_write_file(file, fx_bytes(bytes.begin(), bytes.end()));
}

made_file qcow2_backing(const std::string& dir) {
  const std::string image = dir + "/over.qcow2", backing = "base" + title_clear + ".img";
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "qcow2", "-u", "-b", backing, "-F", "raw", image, "1M"}), "");
  const std::string head = cannot_read("KXHD0", image) + "qcow2: backing file '" + dir + "/base";
  return {"KXHD0", image, head + title_clear + ".img' is missing", head + title_clear_shown + ".img' is missing"};
}

made_file vmdk_extent(const std::string& dir) {
  const std::string image = dir + "/flat.vmdk";
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", "-o", "subformat=monolithicFlat", image, "1M"}), "");
  std::string text = text_of(fx_read_file(image));
  const std::string extent = "\"flat-flat.vmdk\"";
  const size_t at = text.find(extent);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, extent.size(), "\"x" + title_clear + csi + "-flat.vmdk\"");
  fx_write_text(image, text);
  const std::string head = cannot_read("KXHD0", image) + "VMDK: extent '" + dir + "/x";
  return {"KXHD0", image, head + title_clear + csi + "-flat.vmdk' is missing",
          head + title_clear_shown + csi_shown + "-flat.vmdk' is missing"};
}

made_file vmdk_parent(const std::string& dir) {
  const std::string base = dir + "/base.vmdk", image = dir + "/over.vmdk";
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", base, "1M"}), "");
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk", image}), "");
  const std::string hint = "parentFileNameHint=\"base.vmdk\"";
  const size_t at = text_of(fx_read_file(image)).find(hint);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) replace_in_text(image, at, hint, "parentFileNameHint=\"p" + title_clear + csi + ".vmdk\"");
  const std::string head = cannot_read("KXHD0", image) + "VMDK: parent '" + dir + "/p";
  return {"KXHD0", image, head + title_clear + csi + ".vmdk' is missing",
          head + title_clear_shown + csi_shown + ".vmdk' is missing"};
}

uint32_t be32(const fx_bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
void put_be32(fx_bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// A VHD structure's checksum: the complement of the sum of its bytes, the checksum's own as 0.
void vhd_sum(fx_bytes& b, size_t at, size_t bytes, size_t sum_at) {
  put_be32(b, at + sum_at, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += b.at(at + i);
  put_be32(b, at + sum_at, ~sum);
}

// qemu-img writes no differencing VHD: a dynamic one marked as one, its parent's name (UTF-16,
// big-endian) written into the dynamic header. In a folder whose own name holds controls.
made_file vhd_parent(const std::string& top) {
  const std::string dir = top + "/disks" + title_clear, image = dir + "/diff.vhd";
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(run_qemu_img({"create", "-q", "-f", "vpc", "-o", "subformat=dynamic", image, "4M"}), "");
  fx_bytes b = fx_read_file(image);
  constexpr size_t footer_bytes = 512, header_bytes = 1024;
  constexpr uint32_t differencing = 4;
  for (const size_t footer : {size_t{0}, b.size() - footer_bytes}) {
    put_be32(b, footer + 60, differencing);
    vhd_sum(b, footer, footer_bytes, 64);
  }
  const size_t header = be32(b, 20);  // the low half of the header's offset
  const std::u16string parent = u"p\x1b]0;title\a\x1b[2J\x9b.vhd";
  for (size_t i = 0; i < parent.size(); ++i) {
    b.at(header + 0x40 + 2 * i) = static_cast<uint8_t>(parent[i] >> 8);
    b.at(header + 0x40 + 2 * i + 1) = static_cast<uint8_t>(parent[i]);
  }
  vhd_sum(b, header, header_bytes, 36);
  fx_write_file(image, b);
  const std::string shown_image = top + "/disks" + title_clear_shown + "/diff.vhd";
  const std::string what = "VHD: differencing images are not supported (parent 'p";
  return {"KXHD0", image, cannot_read("KXHD0", image) + what + title_clear + csi + ".vhd')",
          cannot_read("KXHD0", shown_image) + what + title_clear_shown + csi_shown + ".vhd')"};
}

const char* const info_zip = "/usr/bin/zip";

// `archive`, of small files of these names, written by `program` with `args` before them.
std::string archive_of(const std::string& dir, const std::string& program, std::vector<std::string> args,
                       const std::string& archive, const std::vector<std::string>& names) {
  const std::string members = dir + "/members";
  EXPECT_EQ(mkdir(members.c_str(), 0755), 0);
  for (const std::string& n : names) fx_write_file(members + "/" + n, fx_bytes(1024, 0));
  args.push_back(archive);
  args.insert(args.end(), names.begin(), names.end());
  // The C locale: the names are stored as their bytes.
  const tool_result r = run_tool(program, args, {{"LC_ALL", "C"}}, "", 60, members);
  EXPECT_EQ(r.status, 0) << r.err;
  return archive;
}

const std::string first_member = "a" + csi + "[2J.img";

made_file zip_names(const std::string& dir) {
  const std::string zip = archive_of(dir, info_zip, {"-q"}, dir + "/disks.zip", {first_member, "b" + title_clear + ".img"});
  const std::string line = cannot_read("KXFD0", zip) + "zip: the archive holds 2 files (a";
  const std::string tail = "): name the one to read after a '#', as '" + zip + "#a";
  return {"KXFD0", zip, line + csi + "[2J.img, b" + title_clear_escaped + ".img" + tail + csi + "[2J.img'",
          line + csi_shown + "[2J.img, b" + title_clear_escaped + ".img" + tail + csi_shown + "[2J.img'"};
}

made_file zip_member_asked(const std::string& dir) {
  const std::string zip = archive_of(dir, info_zip, {"-q"}, dir + "/disks.zip", {first_member, "b.img"});
  const std::string line = cannot_read("KXFD0", zip) + "zip: the archive holds no file '";
  return {"KXFD0", zip + "#" + csi + "gone", line + csi + "gone'", line + csi_shown + "gone'"};
}

made_file sevenzip_names(const std::string& dir) {
  const std::string file = archive_of(dir, "/usr/bin/7z", {"a", "-bd", "-t7z"}, dir + "/disks.7z",
                                      {"a" + title_clear + ".img", "b.img"});
  const std::string line = cannot_read("KXFD0", file) + "7z: the archive holds 2 files (a" + title_clear_escaped +
                           ".img, b.img): name the one to read after a '#', as '" + file + "#a" + title_clear_escaped + ".img'";
  return {"KXFD0", file, line, line};
}

made_file missing_host_file(const std::string& dir) {
  const std::string head = "kx: KXHD0: cannot open '" + dir + "/no";
  return {"KXHD0", dir + "/no" + title_clear + csi + ".img", head + title_clear + csi + ".img': No such file or directory",
          head + title_clear_shown + csi_shown + ".img': No such file or directory"};
}

std::string archive_skip(container kind, const char* program) {
  if (!container_read(kind)) return "this build reads no archives";
  return access(program, X_OK) == 0 ? "" : std::string(program) + " is not installed";
}

std::vector<names_case> cases() {
  return {
      {"qcow2_backing_file", [] { return vm_skip("qcow2"); }, qcow2_backing},
      {"vmdk_extent", [] { return vm_skip("vmdk_sparse"); }, vmdk_extent},
      {"vmdk_parent", [] { return vm_skip("vmdk_sparse"); }, vmdk_parent},
      {"vhd_parent_in_a_folder_of_controls", [] { return vm_skip("vhd_dynamic"); }, vhd_parent},
      {"zip_members_listed", [] { return archive_skip(container::zip, info_zip); }, zip_names},
      {"zip_member_asked_for", [] { return archive_skip(container::zip, info_zip); }, zip_member_asked},
      {"sevenzip_members_listed", [] { return archive_skip(container::sevenzip, "/usr/bin/7z"); }, sevenzip_names},
      {"host_file_missing", [] { return std::string(); }, missing_host_file},
  };
}

// Whether `text` can act on a terminal: a control (C0 but the line end, DEL, C1 as UTF-8) or,
// outside UTF-8, any byte past ASCII.
bool acts_on_a_terminal(const std::string& text, bool utf8) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c >= 0x80 && !utf8)) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

class container_names : public testing::TestWithParam<names_case> {};

TEST_P(container_names, are_shown_as_data_on_a_terminal_and_as_before_through_a_pipe) {
  const names_case& c = GetParam();
  if (const std::string why = c.skip(); !why.empty()) GTEST_SKIP() << why;
  const made_file f = c.make(fx_temp_dir());
  if (HasFailure()) return;
  const std::string device = f.variable == "KXHD0" ? "hd1a:" : "fd0:";
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const tool_env env = {{f.variable, f.value}, {"KXCWD", tool_unset}, {"LC_ALL", locale}};
    const tool_result pipe = run_tool("kxsuper", {device}, env);
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(first_line(pipe.err), f.pipe_line);
    const tool_result terminal = run_tool_with_terminal_stderr("kxsuper", {device}, env);
    EXPECT_EQ(terminal.status, 1);
    EXPECT_EQ(first_line(terminal.err), f.terminal_line);
    EXPECT_FALSE(acts_on_a_terminal(terminal.err, std::string(locale) == "C.UTF-8")) << terminal.err;
  }
}

INSTANTIATE_TEST_SUITE_P(tools, container_names, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<names_case>& p) { return std::string(p.param.name); });

}  // namespace
