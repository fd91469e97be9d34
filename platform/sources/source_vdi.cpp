// VirtualBox VDI, read by hand: a header and one map of fixed-size blocks. Every field is
// checked against the file before anything is read through it: a block is read only where
// the map puts it inside the file, past the map and the header; an unallocated block reads
// as zeros.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/disk/bios_disk.h"
#include "platform/sources/image_sources.h"
#include "platform/sources/source_files.h"

namespace {

// The header, from the file's start: a text, the signature and version, then the header
// proper (from its size on) as version 1.1 lays it out.
struct vdi_header {
  static constexpr field<uint32_t> signature{0x40}, version{0x44}, header_bytes{0x48}, type{0x4c};
  static constexpr field<uint32_t> map_at{0x154}, data_at{0x158}, sector_bytes{0x168};
  static constexpr field<uint64_t> disk_bytes{0x170};
  static constexpr field<uint32_t> block_bytes{0x178}, block_extra{0x17c}, blocks{0x180}, allocated{0x184};
};
constexpr uint32_t vdi_signature = 0xbeda107f;
constexpr uint32_t vdi_version_1_1 = 0x00010001;
// Map and data offsets count from the file's start, but the header's own size counts from here,
// 0x48, so the header ends at 0x48 plus that size.
constexpr size_t vdi_header_at = vdi_header::header_bytes.offset;
// The smallest header accepted. It reaches 0x48 + 0x180 = 0x1c8, past the end of the last field
// read (0x188), so one length check covers them all.
constexpr uint32_t vdi_header_1_bytes = 0x180;
constexpr uint32_t vdi_type_dynamic = 1, vdi_type_fixed = 2, vdi_type_undo = 3, vdi_type_diff = 4;
// These two top values are markers in the map, not block numbers; both read as zeros.
constexpr uint32_t vdi_block_free = 0xffffffff;
constexpr uint32_t vdi_block_zero = 0xfffffffe;
constexpr uint32_t vdi_min_block = 512;
constexpr uint32_t vdi_max_block = uint32_t{1} << 28;

// Filled and checked once by open_vdi_source, then only read by vdi_read, which relies on those
// checks and does not repeat them.
struct vdi_state {
  int fd = -1;
  uint64_t size = 0;
  uint64_t data_at = 0;     // offset of block 0
  uint64_t block = 0;       // bytes of a block
  uint64_t block_step = 0;  // bytes from one block's start to the next one's
  uint64_t extra = 0;       // bytes before each block's data
  std::vector<uint32_t> map;
  ~vdi_state() {
    // Until the descriptor is duplicated fd stays -1, so a refusal before that closes nothing.
    if (fd >= 0) close(fd);
  }
};

ssize_t vdi_read(void* state, uint64_t offset, void* to, size_t len) {
  const auto* v = static_cast<const vdi_state*>(state);
  if (offset >= v->size) return 0;
  // A request across the disk's end is cut short, and the return value is then smaller than len.
  // Comparing with the remainder avoids an overflow in offset + len.
  if (len > v->size - offset) len = static_cast<size_t>(v->size - offset);
  size_t done = 0;
  while (done < len) {
    const uint64_t at = offset + done;
    const uint64_t index = at / v->block;
    const uint64_t within = at % v->block;
    // Each pass stays within one block, as neighbours on the disk may lie apart in the file. With
    // 1 MiB blocks, 1024 bytes at 1048000 split into 576 from block 0 and 448 from block 1.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, v->block - within));
    char* into = static_cast<char*>(to) + done;
    // In range without a check: at is below the disk size, which the map was checked to cover.
    const uint32_t entry = v->map[static_cast<size_t>(index)];
    if (entry == vdi_block_free || entry == vdi_block_zero) {
      // The product is taken in 64 bits. With data at 2 MiB, 1 MiB blocks and no extra, entry 3
      // starts at 5 MiB.
      std::memset(into, 0, n);
    } else if (source_pread(v->fd, v->data_at + entry * v->block_step + v->extra + within, into, n) !=
               static_cast<long long>(n)) {
      // A short read fails the whole request, even if earlier blocks were already copied.
      return -1;
    }
    done += n;
  }
  return static_cast<ssize_t>(done);
}

// Zero is excluded first, as 0 & (0 - 1) would pass the bit test.
bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

source_status open_vdi_source(const source_file& file, image_source& out, std::string& reason) {
  // Without the signature the file is not claimed: raw is returned and reason stays untouched.
  // After this, every failure is a refusal.
  if (file.head_len < vdi_header::version.end() || read_field(file.head, vdi_header::signature) != vdi_signature) {
    return source_status::raw;
  }
  if (source_refuse_member(file, "VDI", reason)) return source_status::refused;
  auto refuse = [&](const std::string& why) {
    reason = "VDI: " + why;
    return source_status::refused;
  };
  const unsigned char* h = file.head;
  if (file.head_len < vdi_header_at + vdi_header_1_bytes) return refuse("corrupt header: its size is out of range");
  const uint32_t version = read_field(h, vdi_header::version);
  if (version != vdi_version_1_1) {
    return refuse("version " + std::to_string(version >> 16) + "." + std::to_string(version & 0xffff) +
                  " is not supported");
  }
  const uint32_t header_bytes = read_field(h, vdi_header::header_bytes);
  // The check above keeps this subtraction from wrapping.
  if (header_bytes < vdi_header_1_bytes || header_bytes > file.head_len - vdi_header_at) {
    return refuse("corrupt header: its size is out of range");
  }
  const uint32_t type = read_field(h, vdi_header::type);
  // Dynamic and fixed images take the same path below, both read through the map.
  if (type == vdi_type_undo || type == vdi_type_diff) return refuse("differencing images are not supported");
  if (type != vdi_type_dynamic && type != vdi_type_fixed) return refuse("corrupt header: unknown image type");
  const uint64_t map_at = read_field(h, vdi_header::map_at);
  const uint64_t data_at = read_field(h, vdi_header::data_at);
  const uint32_t sector_bytes = read_field(h, vdi_header::sector_bytes);
  const uint64_t disk = read_field(h, vdi_header::disk_bytes);
  const uint64_t block = read_field(h, vdi_header::block_bytes);
  const uint64_t extra = read_field(h, vdi_header::block_extra);
  const uint64_t blocks = read_field(h, vdi_header::blocks);
  const uint64_t allocated = read_field(h, vdi_header::allocated);
  if (sector_bytes != 0 && sector_bytes != SECTOR_SIZE) return refuse("corrupt header: sectors are not 512 bytes");
  if (!power_of_two(block) || block < vdi_min_block || block > vdi_max_block) {
    return refuse("corrupt header: block size out of range");
  }
  // Extra data may be absent. Its upper limit keeps a block's step within 2^29 bytes, so a 32-bit
  // entry times the step cannot overflow.
  if (extra % SECTOR_SIZE != 0 || extra > block) return refuse("corrupt header: block extra data out of range");
  // The last block may be only partly used: ten 1 MiB blocks can hold a 9.5 MiB disk.
  if (blocks > UINT64_MAX / block || disk > blocks * block) return refuse("corrupt header: the map is too small for the disk");
  if (allocated > blocks) return refuse("corrupt header: more blocks allocated than the disk has");
  if (map_at < vdi_header_at + header_bytes) return refuse("corrupt header: the block map overlaps the header");
  // Testing map_at first keeps the subtraction from wrapping. The file's size thus also bounds the
  // memory taken for the map below.
  if (map_at > file.size || blocks * 4 > file.size - map_at) return refuse("corrupt header: the block map lies past the end");
  if (data_at < map_at + blocks * 4) return refuse("corrupt header: the data overlaps the block map");
  if (data_at > file.size) return refuse("corrupt header: the data lies past the end");

  auto v = std::make_shared<vdi_state>();
  v->size = disk;
  v->data_at = data_at;
  v->block = block;
  v->extra = extra;
  v->block_step = block + extra;
  v->map.resize(static_cast<size_t>(blocks));
  std::vector<unsigned char> raw(static_cast<size_t>(blocks) * 4);
  if (source_pread(file.fd, map_at, raw.data(), raw.size()) != static_cast<long long>(raw.size())) {
    return refuse("the block map cannot be read");
  }
  // With 8.5 MiB after data_at and a 1 MiB step this is 8: entries 0 to 7 pass, and a block cut
  // off by the file's end is refused.
  const uint64_t in_file = (file.size - data_at) / v->block_step;  // whole blocks the file holds
  for (size_t i = 0; i < v->map.size(); ++i) {
    const uint32_t entry = get_le32(raw.data() + 4 * i);
    if (entry != vdi_block_free && entry != vdi_block_zero && entry >= in_file) {
      return refuse("corrupt block map: block " + std::to_string(i) + " lies past the end");
    }
    v->map[i] = entry;
  }
  // Its own descriptor: the drive's may be closed first.
  v->fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (v->fd < 0) return refuse("cannot be read");
  // out is filled only once nothing can fail any more, so a refusal leaves it as it was.
  out.format = "VDI";
  out.size = disk;
  out.state = v;
  out.read = vdi_read;
  return source_status::opened;
}
