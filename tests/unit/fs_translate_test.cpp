// Translation of LF to CR LF: the converter on its own, on texts whose LFs fall on every side
// of the edges it works in, and whole files read in large pieces from an image file against
// the same files read block by block from the scripted disk, with LFs and CRs at the edges of
// blocks and of pieces, holes, files ending without an LF and the end-of-file mark of a DOS
// file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/device/volume.h"
#include "lib/disk/disk.h"
#include "tools/common/file_sink.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "platform/disk/image_disk.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/fs_support.h"

namespace {

// Runs to_crlf on `s` in a buffer sized for the worst case, where every byte is an LF and so
// doubles, plus one guard byte of 0xee. An empty text still gets a one-byte buffer, so the guard
// check has a byte to look at.
std::string crlf(const std::string& s) {
  std::vector<unsigned char> out(2 * s.size() + 1, 0xee);
  const size_t n = to_crlf(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  EXPECT_LE(n, 2 * s.size());
  // Nothing is written past what twice the input takes.
  EXPECT_EQ(out[2 * s.size()], 0xee);
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(to_crlf, a_cr_before_every_lf_and_nothing_else_changes) {
  struct text_case {
    const char* name;
    std::string text;
  };
  const std::string no_lf(40, 'a');
  // An LF that already follows a CR gets another one, so "dos\r\n" is expected as "dos\r\r\n". The
  // text with zeros gives its length, 5, since a plain literal would end at its first zero. Byte
  // 0x8a is an LF with the top bit set and must pass unchanged.
  const text_case cases[] = {
      {"empty", ""},
      {"one LF", "\n"},
      {"only LFs", std::string(37, '\n')},
      {"no LF", no_lf},
      {"ends without LF", "line\nlast"},
      {"CR LF already", "dos\r\nline\r\n"},
      {"CR alone", "a\rb\r"},
      {"zeros and LFs", std::string("\0\n\0\0\n", 5) + std::string(20, '\0')},
      {"byte 26 passes", "a\x1a\nb"},
      {"LF at 15", std::string(15, 'x') + "\n" + std::string(15, 'y')},
      {"LF at 16", std::string(16, 'x') + "\n" + std::string(16, 'y')},
      {"LF at 17", std::string(17, 'x') + "\n"},
      {"LF last of 32", std::string(31, 'x') + "\n"},
      {"LF first of 33", "\n" + std::string(32, 'x')},
      {"high bytes", std::string(20, '\xff') + "\n" + std::string(20, '\x8a')},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crlf(c.text), crlf_translated(c.text));
  }
}

// Length 10 with an LF every 4 from 1 puts them at 1, 5 and 9. A spacing of 1 makes the whole text
// LFs, and a `first` at or past the length leaves none.
TEST(to_crlf, every_length_and_spacing_of_lfs) {
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t every = 1; every <= 19; ++every) {
      for (size_t first = 0; first < every; ++first) {
        std::string s(length, 'q');
        for (size_t i = first; i < length; i += every) s[i] = '\n';
        ASSERT_EQ(crlf(s), crlf_translated(s)) << "length " << length << ", an LF every " << every << " from " << first;
      }
    }
  }
}

// Repeatable text: the same size and seed give the same bytes, which hold only LFs, CRs and
// lower-case letters, never a zero or byte 26.
std::string lines(size_t bytes, unsigned seed) {
  std::string s(bytes, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) % 64;
    // Of the 64 values of r, 0 to 2 give an LF and 3 a CR; the rest wrap round the alphabet, so 30
    // gives 'e'.
    s[i] = r < 3 ? '\n' : (r == 3 ? '\r' : static_cast<char>('a' + r % 26));
  }
  return s;
}

// The byte at `at` becomes `c`.
std::string with(std::string s, size_t at, char c) {
  // `at` must be below the size: at exactly the size, replace would append and lengthen the text.
  s.replace(at, 1, 1, c);
  return s;
}

// A file written through a DOS stream (a temporary file: not stdout, so it gets the mark).
struct translation {
  std::string bytes;
  int write_errno = 0;
  bool operator==(const translation&) const = default;
};

// Opens the device afresh on each call, so the caller must have set up the disk behind it first.
// With `into` given, the output goes there and only write_errno is reported; `bytes` stays empty.
translation translate_file(const std::string& device, const std::string& path, const char* into = nullptr) {
  volume vol;
  EXPECT_FALSE(open_volume(device, "test:readdisk", "test", vol).failed());
  const inode_ptr ino = inode_at(vol, path);
  translation t;
  // inode_at only records a failed expectation, so a null inode has to be stopped here before it
  // is dereferenced.
  if (!ino) return t;
  FILE* f = into ? std::fopen(into, "w") : std::tmpfile();
  const min2dos_result r = min2dos(1, *ino, vol, f);
  t.write_errno = r.write_errno;
  // A short output may sit in the stream's buffer until this flush, so a full device can show up
  // only here. An error min2dos has already reported is kept.
  if (std::fflush(f) != 0 && !t.write_errno) t.write_errno = errno;
  if (!into) {
    std::rewind(f);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.bytes.append(buf, n);
  }
  std::fclose(f);
  return t;
}

TEST(min2dos_translation, in_pieces_as_block_by_block_at_every_edge) {
  struct built {
    int version;
    int log_zone_size;
    uint32_t block_size;
  };
  for (const built b : {built{2, 0, 1024}, built{2, 1, 1024}, built{3, 0, 4096}}) {
    SCOPED_TRACE("V" + std::to_string(b.version) + " log_zone_size " + std::to_string(b.log_zone_size));
    fx_fs f = fx_new_fs(b.version, 8192, 64, b.log_zone_size);
    f.block_size = b.block_size;
    const size_t piece = direct_piece_bytes;
    const uint32_t block = b.block_size;
    struct text_file {
      const char* name;
      std::string data;
      bool sparse;
    };
    // The inner `with` is applied first. With blocks of 1024, cr_lf_across_blocks has its CR at
    // 1023 and its LF at 1024. The 'z' beside a piece edge makes sure that the LF stands on one
    // side of it only.
    const std::vector<text_file> files = {
        {"lf_at_block_end", with(lines(3 * block, 1), block - 1, '\n'), false},
        {"cr_lf_across_blocks", with(with(lines(3 * block, 2), block - 1, '\r'), block, '\n'), false},
        {"lf_at_piece_end", with(with(lines(piece + 5000, 3), piece - 1, '\n'), piece, 'z'), false},
        {"lf_after_piece", with(with(lines(piece + 5000, 4), piece - 1, 'z'), piece, '\n'), false},
        {"cr_lf_across_pieces", with(with(lines(2 * piece + 17, 5), piece - 1, '\r'), piece, '\n'), false},
        {"no_lf_at_end", lines(5 * block + 3, 6) + "end", false},
        {"only_lfs", std::string(2 * block + 1, '\n'), false},
        {"one_lf", "\n", false},
        {"empty", "", false},
        {"holes", lines(1500, 7) + std::string(40 * 1024, '\0') + lines(2048, 8) + std::string(300 * 1024, '\0') + "tail\n",
         true},
        {"ends_in_a_hole", lines(3000, 9) + std::string(20 * 1024, '\0'), true},
    };
    for (const text_file& t : files) {
      if (t.sparse) {
        fx_sparse_file(f, 1, t.name, t.data);
      } else {
        fx_file(f, 1, t.name, t.data);
      }
    }
    const std::string path = fx_temp_dir() + "/translate.img";
    fx_write_file(path, fx_build(f));
    for (const text_file& t : files) {
      SCOPED_TRACE(t.name);
      const std::string name = std::string("/") + t.name;
      translation by_blocks, in_pieces, full_blocks, full_pieces;
      {
        fake_disk_scope fake;
        fake_offer_extensions();
        fake_set_image(0, fx_read_file(path));
        by_blocks = translate_file("fd0", name);
        full_blocks = translate_file("fd0", name, "/dev/full");
      }
      {
        // The same image is now read from the host file. What was remembered of the drives and
        // their geometry is dropped first, so that nothing from the fake disk carries over.
        scoped_env drive("KXFD0", path.c_str());
        forget_test_drives();
        reset_geometry();
        in_pieces = translate_file("fd0", name);
        full_pieces = translate_file("fd0", name, "/dev/full");
        forget_test_drives();
      }
      // A DOS file: the translation, then byte 26 when the file has any bytes.
      const std::string dos = t.data.empty() ? "" : crlf_translated(t.data) + '\x1a';
      // Compared inside EXPECT_TRUE so that a failure prints sizes instead of whole files.
      EXPECT_TRUE(by_blocks.bytes == dos) << by_blocks.bytes.size() << " bytes";
      EXPECT_TRUE(in_pieces == by_blocks) << in_pieces.bytes.size() << " bytes instead of " << by_blocks.bytes.size();
      EXPECT_EQ(by_blocks.write_errno, 0);
      // An empty file writes nothing, not even the mark, so /dev/full has nothing to refuse.
      EXPECT_EQ(full_blocks.write_errno, dos.empty() ? 0 : ENOSPC);
      EXPECT_EQ(full_pieces.write_errno, full_blocks.write_errno);
    }
  }
}

}  // namespace
