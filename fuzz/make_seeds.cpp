// Writes seed inputs of the fuzz targets into <dir>/<target>/: small file systems built with
// the test fixture, DOS memory images in the layout that the env target reads, owner table
// texts and paths to fold.
// Usage: make_seeds <dir>   (the committed seeds are fuzz/seeds/, made by: make_seeds fuzz/seeds)
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dos/dos_memory.h"
#include "tests/support/fixture.h"

namespace {

std::string out_dir;

void write_seed(const std::string& target, const std::string& name, const fx_bytes& bytes) {
  std::filesystem::create_directories(out_dir + "/" + target);
  fx_write_file(out_dir + "/" + target + "/" + name, bytes);
}

// The file system formats of the seeds: version, name length, block size, byte order.
struct seed_format {
  const char* name;
  int version;
  uint16_t name_len;
  uint32_t block_size;
  bool big_endian;
  uint32_t blocks;  // of the file system's own size
  int log_zone_size;
};
constexpr seed_format seed_formats[] = {
    {"v2", 2, 14, 1024, false, 44, 0},
    {"v1", 1, 14, 1024, false, 44, 0},
    {"v2-zone2k", 2, 14, 1024, false, 80, 1},
    {"v1-30", 1, 30, 1024, false, 44, 0},
    {"v2-30", 2, 30, 1024, false, 44, 0},
    {"v3-1k", 3, 60, 1024, false, 48, 0},
    {"v3-4k", 3, 60, 4096, false, 40, 0},
    {"v2-big-endian", 2, 14, 1024, true, 44, 0},
    {"v1-30-big-endian", 1, 30, 1024, true, 44, 0},
    {"v3-4k-big-endian", 3, 60, 4096, true, 40, 0},
};

// The tree that the fs and ls targets look for, with the corners that readers get wrong: a
// name of the format's full length, hidden entries, a free slot, special files, a sparse file
// reaching the double-indirect zone and a file using the single-indirect zone.
fx_fs tree(const seed_format& f) {
  fx_fs fs = fx_new_fs(f.version, f.blocks, 48, f.log_zone_size);
  fs.name_len = f.name_len;
  fs.block_size = f.block_size;
  fs.big_endian = f.big_endian;
  const uint16_t etc = fx_mkdir(fs, 1, "etc");
  fx_file(fs, etc, "passwd", "root:x:0:0:root:/root:/bin/sh\nast:x:8:3::/usr/ast:/bin/sh\n");
  fx_file(fs, etc, "group", "root:x:0:\nother:x:3:\n");
  fx_file(fs, etc, ".profile", "PATH=/bin\n");
  const uint16_t usr = fx_mkdir(fs, 1, "usr");
  const uint16_t src = fx_mkdir(fs, usr, "src");
  const uint16_t a = fx_mkdir(fs, src, "a");
  fx_file(fs, a, "b", "line one\r\nline two\n\n");
  fx_mkdir(fs, usr, ".hidden");
  if (f.name_len == 14) {
    fx_file(fs, 1, "abcdefghijklmn", "fourteen\n");
  } else {
    fx_file(fs, 1, std::string(f.name_len, 'n'), "full length\n");
  }
  fx_node dev;
  dev.mode = 020644;
  dev.zones[0] = 0x0301;
  dev.raw_zones = true;
  fx_link(fs, 1, "tty", fx_new_node(fs, dev));
  dev.mode = 060600;
  fx_link(fs, 1, "hd1", fx_new_node(fs, dev));
  fx_link(fs, 1, "free", 0);
  std::string big(9 * f.block_size + 100, 'x');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  fx_file(fs, usr, "big", big);
  // Past the single-indirect zone's reach.
  const size_t sparse_blocks = f.block_size == 1024 ? 300 : 7 + f.block_size / 4 + 4;
  std::string sparse(sparse_blocks * f.block_size, '\0');
  sparse.replace(sparse.size() - 6, 6, "tail\n\n");
  fx_sparse_file(fs, usr, "sparse", sparse);
  return fs;
}

void fs_seeds() {
  for (const seed_format& f : seed_formats) {
    fx_fs fs = tree(f);
    write_seed("fs", f.name, fx_build(fs));
  }
  // The V2 and V3 magics of the other byte order on a little-endian body.
  for (const auto& [name, format, magic] :
       {std::tuple{"v2-magic-of-the-other-order", 0, 16}, std::tuple{"v3-magic-of-the-other-order", 5, 24}}) {
    fx_fs fs = tree(seed_formats[format]);
    fx_bytes swapped = fx_build(fs);
    std::swap(swapped[1024 + magic], swapped[1024 + magic + 1]);
    write_seed("fs", name, swapped);
  }
  // A deep chain of directories and one whose entry leads back to the root.
  fx_fs deep = fx_new_fs(2, 40, 32);
  uint16_t d = 1;
  for (int i = 0; i < 12; ++i) d = fx_mkdir(deep, d, "a");
  fx_link(deep, d, "up", 1);
  fx_link(deep, 1, "self", 1);
  write_seed("fs", "deep-loop", fx_build(deep));

  // Links: /usr is the root itself, so that the fixed paths reach /src through it; a loop of
  // two, a link to itself, a target of 1023 bytes without a terminator, absolute and "..".
  for (const auto& [name, version] : {std::pair{"links-v2", 2}, std::pair{"links-v1", 1}}) {
    fx_fs links = fx_new_fs(version, 48, 32);
    const uint16_t etc = fx_mkdir(links, 1, "etc");
    fx_file(links, etc, "passwd", "root:x:0:0::/:/bin/sh\n");
    const uint16_t a = fx_mkdir(links, fx_mkdir(links, 1, "src"), "a");
    fx_file(links, a, "b", "at the end\n");
    fx_symlink(links, 1, "usr", ".");
    fx_symlink(links, 1, "loop1", "loop2");
    fx_symlink(links, 1, "loop2", "loop1");
    fx_symlink(links, 1, "self", "self");
    fx_symlink(links, 1, "long", std::string(1023, 'l'));
    fx_symlink(links, 1, "abs", "/etc/passwd");
    fx_symlink(links, etc, "up", "..");
    fx_symlink(links, 1, "up", "etc/up");
    write_seed("fs", name, fx_build(links));
  }

  // /etc/passwd of 2 GiB by its size, whose single, double and triple index slots are one
  // zone that lists itself; "ghost" and "far" name inodes past s_ninodes.
  {
    fx_fs fs = fx_new_fs(2, 48, 32);
    const uint16_t etc = fx_mkdir(fs, 1, "etc");
    const uint16_t passwd = fx_file(fs, etc, "passwd", "");
    fx_link(fs, 1, "ghost", 33);
    fx_link(fs, 1, "far", 65535);
    fx_bytes img = fx_build(fs);
    const uint32_t z = fs.next_zone;
    for (size_t i = 0; i < 1024; i += 4) fx_put32(img, z * 1024 + i, z);
    for (int slot = 7; slot < 10; ++slot) fx_set_zone(fs, img, passwd, slot, z);
    fx_set_size(fs, img, passwd, INT32_MAX);
    write_seed("fs", "index-lists-itself", img);
  }
  // Links that bounce between two sparse directories of 1 MiB, whose entries lie in their
  // last block: /loop1 leads into the bounce.
  {
    fx_fs fs = fx_new_fs(2, 48, 32);
    const uint16_t lx = fx_symlink(fs, 1, "lx", "../b/y");
    const uint16_t ly = fx_symlink(fs, 1, "ly", "../a/x");
    fx_symlink(fs, 1, "loop1", "a/x");
    constexpr size_t size = 1 << 20;
    const auto directory = [&](uint16_t link, const char* name) {
      std::string data(size, '\0');
      data[size - 32] = 1;
      data.replace(size - 30, 2, "..");
      data[size - 16] = static_cast<char>(link);
      data.replace(size - 14, 1, name);
      return data;
    };
    const uint16_t a = fx_sparse_file(fs, 1, "a", directory(lx, "x"));
    const uint16_t b = fx_sparse_file(fs, 1, "b", directory(ly, "y"));
    fx_bytes img = fx_build(fs);
    for (uint16_t dir : {a, b}) fx_put16(img, fx_inode_offset(fs, dir), 040755);
    write_seed("fs", "links-between-large-directories", img);
  }
}

// The env target's header, then the memory from `low`'s segment on.
fx_bytes env_input(const dos_memory& m, uint16_t own_psp, uint16_t parent, uint8_t name, uint8_t long_len) {
  fx_bytes in(16, 0);
  fx_put16(in, 0, m.low.segment);
  fx_put16(in, 2, own_psp);
  fx_put16(in, 4, parent);
  in[6] = m.version.major;
  in[7] = m.version.minor;
  in[8] = m.shell_4dos ? 1 : 0;
  fx_put16(in, 9, m.shell_4dos_psp);
  in[11] = name;
  in[12] = long_len;
  in.insert(in.end(), m.low.bytes.begin(), m.low.bytes.end());
  return in;
}

constexpr uint16_t shell = 0x0800;
constexpr uint16_t shell_env = shell + psp_paragraphs + 1;

// A shell's PSP and its environment block of `paragraphs` paragraphs holding `env`, another
// program with its own environment after it.
dos_memory shell_memory(const std::string& env, uint16_t paragraphs, uint16_t env_word, uint16_t env_owner) {
  dos_memory m;
  const uint16_t other = shell_env + paragraphs + 1;
  const uint16_t other_env = other + psp_paragraphs + 1;
  m.low.segment = shell - 1;
  m.low.bytes.assign(static_cast<size_t>(other_env + 2 - m.low.segment) * 16, 0);
  dos_set_mcb(m.low, shell - 1, 'M', shell, psp_paragraphs);
  dos_set_word(m.low, shell, psp_parent, shell);
  dos_set_word(m.low, shell, psp_environment, env_word);
  dos_set_mcb(m.low, shell_env - 1, 'M', env_owner, paragraphs);
  for (size_t i = 0; i < env.size(); ++i) dos_set_byte(m.low, shell_env, static_cast<uint16_t>(i), static_cast<uint8_t>(env[i]));
  dos_set_mcb(m.low, other - 1, 'M', other, psp_paragraphs);
  dos_set_word(m.low, other, psp_environment, other_env);
  dos_set_mcb(m.low, other_env - 1, 'Z', other, 2);
  dos_set_byte(m.low, other_env, 0, 0);
  return m;
}

void env_seeds() {
  using namespace std::string_literals;
  const std::string common = "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\DOS\0"s;
  const uint16_t own = 0x2000;
  write_seed("env", "absent", env_input(shell_memory(common + "\0"s, 8, shell_env, shell), own, shell, 0, 20));
  write_seed("env", "present",
             env_input(shell_memory(common + "KXCWD=hd2a:/usr/\0KXCWDX=1\0\0"s, 8, shell_env, shell), own, shell, 0, 40));
  write_seed("env", "empty", env_input(shell_memory("\0"s, 2, shell_env, shell), own, shell, 3, 8));
  write_seed("env", "tight",
             env_input(shell_memory("KXCWD=fd0:/\0A=1\0\0"s, 2, shell_env, shell), own, shell, 0, 200));
  write_seed("env", "other-owner", env_input(shell_memory(common + "\0"s, 8, shell_env, 0x1234), own, shell, 2, 1));
  // The other program's environment, the last block, with free memory above it to grow into.
  write_seed("env", "grows", env_input(shell_memory(common + "\0"s, 8, shell_env, shell), own, shell_env + 8 + 1, 0, 200));
  dos_memory old = shell_memory(common + "\0"s, 8, 0, shell);
  old.version = {3, 10};
  write_seed("env", "dos310", env_input(old, own, shell, 0, 10));
  dos_memory four = shell_memory(common + "kxcwd=fd0:/\0\0"s, 8, shell_env, shell);
  four.shell_4dos = true;
  four.shell_4dos_psp = shell;
  write_seed("env", "4dos", env_input(four, own, shell, 1, 30));
}

fx_bytes text(const std::string& s) { return fx_bytes(s.begin(), s.end()); }

// The owners target's input: a separator byte, the user table, the separator, the group table.
void owners_seeds() {
  write_seed("owners", "minix",
             text("|root:x:0:0:Big Brother:/root:/bin/sh\nbin:x:2:2:Binaries:/home/bin:/bin/sh\n"
                  "ast:*:8:3:Andrew S. Tanenbaum:/usr/ast:/bin/sh\n|operator:*:0:\ndaemon:*:1:\nother:*:3:ast\n"));
  write_seed("owners", "odd-lines",
             text("#nouid::\n\nlong_name_of_more_than_nineteen:x:65535:65535:::\ndup:x:7:1\r\ndup2:x:7:1\n"
                  "x:y:99999:1\n#g:x:65535:\n:x:5:\nwheel:x: 10 :\n"));
  std::string many = "\x01";
  for (int i = 200; i > 0; --i) many += "u" + std::to_string(i) + ":x:" + std::to_string(i * 37 % 1000) + ":0::/:/\n";
  many += "\x01";
  for (int i = 0; i < 100; ++i) many += "g" + std::to_string(i) + ":x:" + std::to_string(100 - i) + ":\n";
  write_seed("owners", "full-tables", text(many));
}

// Paths for the folding of kxcwd, as locations of the text target.
void text_seeds() {
  write_seed("text", "fold-dotdot", text("hd2a:/usr/lib/../bin"));
  write_seed("text", "fold-dot-after", text("/a/./.."));
  write_seed("text", "fold-above-root", text("fd0:/usr/../.."));
  write_seed("text", "fold-doubled", text("/usr//bin/./x/"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <dir>\n");
    return 2;
  }
  out_dir = argv[1];
  fs_seeds();
  env_seeds();
  owners_seeds();
  text_seeds();
  return 0;
}
