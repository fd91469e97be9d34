// Archives and compressed images made to hurt, in the damaged-image suite: headers that declare
// a decoder of a gigabyte (an xz block, a zstd frame, a 7z's coders in its header plain or
// packed), a zip member whose data ends before the size its headers record, a tar cut inside
// its member. Each is refused at opening with one message that names the format and what is
// wrong, within the suite's limits of time and memory; and the refusals of a member name
// say what the archive holds.
#include <sys/stat.h>

#include <cstdio>

#include "tests/e2e/damaged_support.h"
#include "tests/support/containers.h"

namespace {

using namespace damaged;

uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c >> 1 ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_le(fx_bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const fx_bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + static_cast<size_t>(i)]} << (8 * i);
  return v;
}

size_t find(const fx_bytes& b, const std::string& what, size_t from = 0) {
  for (size_t i = from; i + what.size() <= b.size(); ++i) {
    if (std::equal(what.begin(), what.end(), b.begin() + static_cast<long>(i), [](char c, uint8_t u) {
          return static_cast<uint8_t>(c) == u;
        })) {
      return i;
    }
  }
  ADD_FAILURE() << "not found";
  return b.size();
}

constexpr uint32_t gigabyte = uint32_t{1} << 30;
// A packed size at which a disk may unpack to a gigabyte (a thousand times it), and its
// decoder take the most that any may.
constexpr size_t past_a_megabyte = 1100 * 1024;

const std::string floppy_image = "v1-floppy--whole";
std::string floppy_path() { return corpus_find(floppy_image).image; }

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// ---------------------------------------------------------------- xz

// The LZMA2 dictionary of the block header at `at` set to `bytes` (a power of two), its CRC
// mended.
void set_xz_dictionary(fx_bytes& b, size_t at, uint32_t bytes) {
  const size_t len = (size_t{b[at]} + 1) * 4;
  const size_t filter = find(b, std::string("\x21\x01", 2), at);
  ASSERT_LT(filter, at + len);
  int bits = 0;
  while ((uint64_t{1} << bits) < bytes) ++bits;
  b[filter + 2] = static_cast<uint8_t>((bits - 12) * 2);
  put_le(b, at + len - 4, crc32_of(&b[at], len - 4), 4);
}

// The xz blocks' offsets in the file, as xz itself lists them.
std::vector<size_t> xz_blocks(const std::string& path) {
  std::vector<size_t> out;
  const std::string list = shell_output("xz --robot -lvv " + path);
  for (size_t at = list.find("block\t"); at != std::string::npos; at = list.find("\nblock\t", at + 1)) {
    const size_t line = list[at] == '\n' ? at + 1 : at;
    // block, stream, block in stream, block in file, its offset in the file, ...
    size_t field = line;
    for (int i = 0; i < 4; ++i) field = list.find('\t', field) + 1;
    out.push_back(std::stoul(list.substr(field)));
  }
  return out;
}

// The corpus floppy in an xz written by `xz_options`, its block `block` (-1: the last)
// declaring a dictionary of a gigabyte, and stream padding after it to `padded` bytes.
fx_bytes xz_declaring_a_gigabyte(const std::string& xz_options, int block, size_t padded) {
  const std::string dir = fx_temp_dir(), path = dir + "/floppy.xz";
  EXPECT_TRUE(run_quietly("xz " + xz_options + " -c " + floppy_path() + " > " + path));
  fx_bytes b = fx_read_file(path);
  const std::vector<size_t> blocks = xz_blocks(path);
  EXPECT_FALSE(blocks.empty());
  if (blocks.empty()) return b;
  set_xz_dictionary(b, blocks[block < 0 ? blocks.size() - 1 : static_cast<size_t>(block)], gigabyte);
  if (b.size() < padded) b.resize(b.size() + (padded - b.size() + 3) / 4 * 4, 0);
  return b;
}

// ---------------------------------------------------------------- zstd

// The corpus floppy through a pipe into zstd (so that its frame has a window, not a content
// size), the window declared a gigabyte, then a skippable frame to `padded` bytes.
fx_bytes zstd_declaring_a_gigabyte(size_t padded) {
  const std::string dir = fx_temp_dir(), path = dir + "/floppy.zst";
  EXPECT_TRUE(run_quietly("cat " + floppy_path() + " | zstd -q -c > " + path));
  fx_bytes b = fx_read_file(path);
  EXPECT_EQ(b[4] & 0x20, 0) << "a frame of one segment";
  b[5] = 20 << 3;  // 2^(10 + 20)
  const size_t skip = padded - b.size() - 8;
  const size_t at = b.size();
  b.resize(padded, 0);
  put_le(b, at, 0x184d2a50, 4);
  put_le(b, at + 4, skip, 4);
  return b;
}

// ---------------------------------------------------------------- 7z

constexpr size_t sevenzip_signature = 32;
const std::string lzma_coder("\x23\x03\x01\x01\x05", 5);  // id of 3 bytes with properties, LZMA, 5 bytes

// The signature header pointed at the header at `offset` (from its end) of `size` bytes.
void set_next_header(fx_bytes& b, uint64_t offset, uint64_t size) {
  put_le(b, 12, offset, 8);
  put_le(b, 20, size, 8);
  put_le(b, 28, crc32_of(&b[sevenzip_signature + offset], size), 4);
  put_le(b, 8, crc32_of(&b[12], 20), 4);
}

fx_bytes sevenzip_of_floppy(const std::string& options) {
  const std::string dir = fx_temp_dir(), path = dir + "/floppy.7z";
  EXPECT_TRUE(run_quietly("cd " + dir + " && cp " + floppy_path() + " v1-floppy.img && 7z a -t7z -m0=LZMA " + options +
                          " floppy.7z v1-floppy.img"));
  return fx_read_file(path);
}

// Zeros before the header, to `padded` bytes.
void pad_before_header(fx_bytes& b, size_t padded) {
  const uint64_t offset = get_le(b, 12, 8), size = get_le(b, 20, 8);
  const size_t n = padded - b.size();
  b.insert(b.begin() + static_cast<long>(sevenzip_signature + offset), n, 0);
  set_next_header(b, offset + n, size);
}

// The first LZMA coder in the header (plain, or the packed header's own) declaring a
// gigabyte.
fx_bytes sevenzip_header_declaring_a_gigabyte(const std::string& options) {
  fx_bytes b = sevenzip_of_floppy(options);
  const uint64_t offset = get_le(b, 12, 8), size = get_le(b, 20, 8);
  const size_t coder = find(b, lzma_coder, sevenzip_signature + offset);
  put_le(b, coder + lzma_coder.size() + 1, gigabyte, 4);
  set_next_header(b, offset, size);
  pad_before_header(b, past_a_megabyte);
  return b;
}

// 7z's numbers: the first byte's high bits count the bytes after it.
void put_number(fx_bytes& b, uint64_t v) {
  int n = 0;
  while (n < 8 && v >= uint64_t{1} << (7 * (n + 1))) ++n;
  b.push_back(static_cast<uint8_t>((0xff00u >> n & 0xffu) | (n < 8 ? v >> (8 * n) : 0)));
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The files' coder declaring a gigabyte in a header packed with LZMA (by xz, in its .lzma
// form: five bytes of properties, the size, the stream), as 7z packs its headers.
fx_bytes sevenzip_packed_header_declaring_a_gigabyte() {
  fx_bytes b = sevenzip_of_floppy("-mhc=off");
  const uint64_t offset = get_le(b, 12, 8), size = get_le(b, 20, 8);
  fx_bytes header(b.begin() + static_cast<long>(sevenzip_signature + offset), b.end());
  header.resize(size);
  const size_t coder = find(header, lzma_coder);
  put_le(header, coder + lzma_coder.size() + 1, gigabyte, 4);
  const std::string dir = fx_temp_dir();
  fx_write_file(dir + "/header", header);
  EXPECT_TRUE(run_quietly("xz --format=lzma --lzma1=dict=64KiB -c " + dir + "/header > " + dir + "/header.lzma"));
  const fx_bytes lzma = fx_read_file(dir + "/header.lzma");
  b.resize(sevenzip_signature + offset);
  b.insert(b.end(), lzma.begin() + 13, lzma.end());
  fx_bytes encoded = {0x17, 0x06};
  put_number(encoded, offset);
  put_number(encoded, 1);
  encoded.push_back(0x09);
  put_number(encoded, lzma.size() - 13);
  encoded.insert(encoded.end(), {0x00, 0x07, 0x0b, 0x01, 0x00, 0x01});
  encoded.insert(encoded.end(), lzma_coder.begin(), lzma_coder.end());
  encoded.insert(encoded.end(), lzma.begin(), lzma.begin() + 5);
  encoded.push_back(0x0c);
  put_number(encoded, header.size());
  encoded.insert(encoded.end(), {0x00, 0x00});
  const uint64_t encoded_at = b.size() - sevenzip_signature;
  b.insert(b.end(), encoded.begin(), encoded.end());
  set_next_header(b, encoded_at, encoded.size());
  pad_before_header(b, past_a_megabyte);
  return b;
}

// ---------------------------------------------------------------- members

// The corpus floppy cut to `keep` bytes, zipped, its headers then saying it is whole.
fx_bytes zip_member_short_of_its_headers(size_t keep) {
  const std::string dir = fx_temp_dir();
  fx_bytes image = fx_read_file(floppy_path());
  const size_t whole = image.size();
  image.resize(keep);
  fx_write_file(dir + "/v1-floppy.img", image);
  EXPECT_TRUE(run_quietly("cd " + dir + " && 7z a -tzip short.zip v1-floppy.img"));
  fx_bytes b = fx_read_file(dir + "/short.zip");
  put_le(b, 22, whole, 4);                            // the local header's uncompressed size
  put_le(b, find(b, "PK\x01\x02") + 24, whole, 4);    // the central directory's
  return b;
}

fx_bytes archive_of(container kind, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = fx_temp_dir();
  std::vector<std::string> paths;
  for (const auto& [name, from] : files) {
    const std::string to = dir + "/" + name;
    if (name.find('/') != std::string::npos) mkdir(to.substr(0, to.rfind('/')).c_str(), 0755);
    fx_write_file(to, fx_read_file(from));
    paths.push_back(to);
  }
  // Named relative to the directory, as make_archive names each by its base name.
  std::string list;
  for (const auto& [name, from] : files) list += " " + name;
  const std::string out = fx_temp_dir() + "/archive." + container_extension(kind);
  std::string cmd = kind == container::zip ? "7z a -tzip " + out + list : "tar -cf " + out + list;
  EXPECT_TRUE(run_quietly("cd " + dir + " && " + cmd));
  return fx_read_file(out);
}

// ---------------------------------------------------------------- scenarios

// A file past a megabyte may take 128 MiB; a smaller one, no more than it may unpack to.
std::string need_refusal(const std::string& format, const std::string& what, int allowed_mib = 128) {
  return format + ": its " + what + " needs 1024 MiB of memory, more than the " + std::to_string(allowed_mib) +
         " MiB allowed: refused\n";
}

// The tools that open the drive, each refused with `reason` (after "FORMAT: ").
scenario refused(drive_file drive, const std::string& reason) {
  const std::string first = "kx: " + drive.var + ": cannot read '@" + drive.var + "': " + reason;
  if (drive.var == "KXHD0") {
    return {{std::move(drive)}, {{"kxls", {"hd1a:/"}, 1, starting(first)}, {"kxsuper", {"-a"}, 1, starting(first)}}};
  }
  return {{std::move(drive)},
          {{"kxls", {"-lR", "fd0:/"}, 1, starting(first)},
           {"kxcat", {"fd0:/etc/rc"}, 1, starting(first)},
           {"kxsuper", {"fd0:"}, 1, starting(first)}}};
}

drive_file floppy_member(fx_bytes b, std::string member) {
  drive_file d = floppy(std::move(b));
  d.member = std::move(member);
  return d;
}

const std::vector<named_scenario>& scenarios() {
  static const std::vector<named_scenario> list = {
      {"xz_block_declaring_a_gigabyte_dictionary",
       [] {
         return refused(floppy(xz_declaring_a_gigabyte("", 0, past_a_megabyte)),
                        need_refusal("xz", "LZMA2 dictionary"));
       }},
      {"small_xz_declaring_a_gigabyte_dictionary",
       [] { return refused(floppy(xz_declaring_a_gigabyte("", 0, 0)), need_refusal("xz", "LZMA2 dictionary", 64)); }},
      {"xz_later_block_declaring_a_gigabyte_dictionary",
       [] {
         return refused(floppy(xz_declaring_a_gigabyte("-T2 --block-size=256KiB", -1, past_a_megabyte)),
                        need_refusal("xz", "LZMA2 dictionary"));
       }},
      {"xz_of_a_tar_declaring_a_gigabyte_dictionary",
       [] {
         const std::string dir = fx_temp_dir(), path = dir + "/floppy.tar.xz";
         EXPECT_TRUE(run_quietly("cd " + floppy_path().substr(0, floppy_path().rfind('/')) +
                                 " && tar -cf - v1-floppy.img | xz -c > " + path));
         fx_bytes b = fx_read_file(path);
         set_xz_dictionary(b, 12, gigabyte);
         b.resize(past_a_megabyte / 4 * 4, 0);
         return refused(floppy(b), need_refusal("xz", "LZMA2 dictionary"));
       }},
      {"zstd_frame_declaring_a_gigabyte_window",
       [] { return refused(floppy(zstd_declaring_a_gigabyte(past_a_megabyte)), need_refusal("zstd", "zstd window")); }},
      {"sevenzip_plain_header_declaring_a_gigabyte_dictionary",
       [] {
         return refused(floppy(sevenzip_header_declaring_a_gigabyte("-mhc=off")), need_refusal("7z", "LZMA dictionary"));
       }},
      {"sevenzip_packed_header_of_a_gigabyte_dictionary",
       [] { return refused(floppy(sevenzip_header_declaring_a_gigabyte("")), need_refusal("7z", "LZMA dictionary")); }},
      {"sevenzip_packed_header_declaring_a_gigabyte_dictionary",
       [] { return refused(floppy(sevenzip_packed_header_declaring_a_gigabyte()), need_refusal("7z", "LZMA dictionary")); }},
      {"sevenzip_header_past_the_end_of_the_file",
       [] {
         // libarchive would look for a header elsewhere, past what the headers' reading bounds.
         fx_bytes b = sevenzip_header_declaring_a_gigabyte("");
         put_le(b, 12, b.size(), 8);
         put_le(b, 8, crc32_of(b.data() + 12, 20), 4);
         return refused(floppy(b), "7z: damaged: its header lies past the end of the file\n");
       }},
      {"zip_member_shorter_than_its_headers_record",
       [] {
         return refused(floppy(zip_member_short_of_its_headers(1 << 20)),
                        "zip: damaged: 'v1-floppy.img' ends after 1048576 bytes, short of the 1474560 its headers "
                        "record\n");
       }},
      {"tar_cut_inside_its_member",
       [] {
         fx_bytes b = archive_of(container::tar, {{"v1-floppy.img", floppy_path()}});
         b.resize(512 + (1 << 20));
         return refused(floppy(b), "tar: damaged: 'v1-floppy.img': ");
       }},
      {"member_named_without_its_directory",
       [] {
         fx_bytes b = archive_of(container::zip, {{"sub/fd-v3.img", floppy_path()}, {"other.img", floppy_path()}});
         return refused(floppy_member(b, "fd-v3.img"),
                        "zip: the archive holds no file 'fd-v3.img': did you mean '@KXFD0#sub/fd-v3.img'?\n");
       }},
      {"tar_member_named_without_its_directory",
       [] {
         fx_bytes b = archive_of(container::tar, {{"sub/fd-v3.img", floppy_path()}, {"other.img", floppy_path()}});
         return refused(floppy_member(b, "fd-v3.img"),
                        "tar: the archive holds no file 'fd-v3.img': did you mean '@KXFD0#sub/fd-v3.img'?\n");
       }},
      {"member_named_in_two_directories",
       [] {
         fx_bytes b = archive_of(container::zip, {{"a/fd.img", floppy_path()}, {"b/fd.img", floppy_path()}});
         return refused(floppy_member(b, "fd.img"), "zip: the archive holds no file 'fd.img'\n");
       }},
      {"member_named_on_an_xz",
       [] {
         const std::string dir = fx_temp_dir();
         return refused(floppy_member(fx_read_file(make_container(container::xz, floppy_path(), dir)), "v1-floppy.img"),
                        "xz: an xz file holds one image, no members: cannot pick 'v1-floppy.img'\n");
       }},
      {"several_tar_members_none_named",
       [] {
         fx_bytes b = archive_of(container::tar, {{"one.img", floppy_path()}, {"two.img", floppy_path()}});
         return refused(floppy(b), "tar: the archive holds 2 files (one.img, two.img): name the one to read after a "
                                   "'#', as '@KXFD0#one.img'\n");
       }},
  };
  return list;
}

class hostile_archives : public testing::TestWithParam<named_scenario> {};

TEST_P(hostile_archives, refused_with_one_clear_message) {
  if (!container_read(container::tar)) GTEST_SKIP() << "this build does not read archives";
  run_scenario(GetParam().build());
}

INSTANTIATE_TEST_SUITE_P(archives, hostile_archives, testing::ValuesIn(scenarios()), scenario_name);

}  // namespace
