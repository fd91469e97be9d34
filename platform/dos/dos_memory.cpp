/*
 * Reads and edits simulated DOS memory by turning each segment:offset pair into a linear address
 * and finding the region that holds it. The services that take no memory go through one shared
 * pointer, which dos_use_memory switches; the other functions work on the memory or region they
 * are handed. Reads give 0 for a byte in neither region, while writes are checked against a single
 * region first. Growing a block settles its sizes on local values before it changes any byte.
 */
#include "platform/dos/dos_memory.h"

#include <cstring>
#include <string>

#include "platform/byte_order.h"

namespace {

dos_memory process_memory;
dos_memory* active = &process_memory;

// The sum is kept in 32 bits and does not wrap at 1 MiB: FFFF:FFFF gives 0x10FFEF.
uint32_t linear(uint16_t segment, uint16_t offset) { return static_cast<uint32_t>(segment) * 16 + offset; }

// Subtracting after the start test keeps the sums from overflowing. A count of 0 passes even at
// the region's very end, so callers must not index there for it.
bool in_region(const dos_region& r, uint32_t address, size_t count) {
  const uint32_t start = linear(r.segment, 0);
  return address >= start && address - start <= r.bytes.size() && count <= r.bytes.size() - (address - start);
}

const uint8_t* byte_at(const dos_memory& m, uint32_t address) {
  for (const dos_region* r : {&m.low, &m.own}) {
    if (in_region(*r, address, 1)) return &r->bytes[address - linear(r->segment, 0)];
  }
  return nullptr;
}

}  // namespace

// Only the address is kept, so the memory must outlive its use by the services.
void dos_use_memory(dos_memory* memory) { active = memory ? memory : &process_memory; }
dos_memory& dos_current_memory() { return *active; }

uint16_t dos_own_psp() { return active->own_psp; }
dos_version dos_get_version() { return active->version; }

// Registers stay as they were when nothing answers, which is how the caller tells that no such
// shell is there.
void dos_int2f(dos_regs& regs) {
  constexpr uint16_t check_4dos = 0xD44D;
  constexpr uint16_t answer_4dos = 0x44DD;
  if (regs.ax == check_4dos && regs.bx == 0 && active->shell_4dos) {
    regs.ax = answer_4dos;
    regs.cx = active->shell_4dos_psp;
  }
}

uint16_t dos_peek(uint16_t segment, uint16_t offset) { return dos_word(*active, segment, offset); }

// The bound is the region's end, not the size in the block's MCB: keeping within the block is up
// to the caller.
bool dos_write_env(uint16_t segment, const void* bytes, size_t count) {
  dos_region& r = active->low;
  const uint32_t address = linear(segment, 0);
  if (!in_region(r, address, count)) return false;
  if (count) std::memcpy(&r.bytes[address - linear(r.segment, 0)], bytes, count);
  return true;
}

bool dos_grow_block(uint16_t segment, uint16_t paragraphs) {
  dos_region& r = active->low;
  const uint32_t first = r.segment;
  const uint32_t end = first + static_cast<uint32_t>(r.bytes.size() / 16);
  // The MCB is the paragraph before the block, so the block cannot start on the region's first
  // paragraph.
  if (segment <= first || segment > end) return false;
  const auto mcb_at = [&](uint32_t mcb) { return &r.bytes[(mcb - first) * 16]; };
  const auto size_of = [&](uint32_t mcb) {
    const uint8_t* p = mcb_at(mcb);
    return uint32_t{get_le16(p + mcb_size)};
  };
  uint8_t signature = mcb_at(segment - 1u)[0];
  uint32_t size = size_of(segment - 1u);
  if (segment + size > end) return false;
  if (size >= paragraphs) return true;
  // Free blocks (owner 0) that follow join it, as DOS joins them.
  while (size < paragraphs && signature == 'M' && segment + size < end) {
    const uint32_t next = segment + size;
    const uint8_t* p = mcb_at(next);
    // The absorbed block's own MCB paragraph becomes usable too: 10 paragraphs followed by a free
    // block of 20 make 31.
    const uint32_t joined = size + 1 + size_of(next);
    if ((p[0] != 'M' && p[0] != 'Z') || get_le16(p + mcb_owner) != 0 || segment + joined > end) break;
    signature = p[0];
    size = joined;
  }
  uint32_t grown_end = end;
  if (size < paragraphs) {
    // The last block of the region: the memory above it is free up to the end of
    // conventional memory, unless this program lies there.
    const uint32_t wanted_end = static_cast<uint32_t>(segment) + paragraphs;
    const uint32_t own_start = active->own.segment;
    const uint32_t own_end = own_start + static_cast<uint32_t>(active->own.bytes.size() / 16);
    if (signature != 'Z' || segment + size != end || wanted_end > conventional_top) return false;
    // Tests whether this program's paragraphs overlap the stretch from end to wanted_end.
    if (!active->own.bytes.empty() && own_start < wanted_end && own_end > end) return false;
    grown_end = wanted_end;
    size = paragraphs;
  }
  // Changes nothing when joining was enough, as grown_end is then still end. It may move the
  // bytes, so mcb_at works out its pointers afresh.
  r.bytes.resize((grown_end - first) * 16, 0);
  const auto set_mcb = [&](uint32_t at, uint8_t sig, uint32_t block_size, bool free_block) {
    uint8_t* mcb = mcb_at(at);
    mcb[0] = sig;
    if (free_block) mcb[mcb_owner] = mcb[mcb_owner + 1] = 0;
    mcb[mcb_size] = static_cast<uint8_t>(block_size);
    mcb[mcb_size + 1] = static_cast<uint8_t>(block_size >> 8);
  };
  // What the joined free blocks hold past the new size stays a free block of its own.
  if (size > paragraphs) {
    // With 31 joined and 12 wanted, the new MCB lies 12 paragraphs in and heads 31 - 12 - 1 = 18
    // free ones. It takes over the last joined signature, so a 'Z' stays at the chain's end.
    set_mcb(segment + paragraphs, signature, size - paragraphs - 1, true);
    signature = 'M';
    size = paragraphs;
  }
  set_mcb(segment - 1u, signature, size, false);
  return true;
}


uint8_t dos_byte(const dos_memory& memory, uint16_t segment, uint16_t offset) {
  const uint8_t* p = byte_at(memory, linear(segment, offset));
  return p ? *p : 0;
}

// Each half is looked up by itself, so a word across a region's end still yields the byte that is
// there.
uint16_t dos_word(const dos_memory& memory, uint16_t segment, uint16_t offset) {
  const uint32_t a = linear(segment, offset);
  const uint8_t* lo = byte_at(memory, a);
  const uint8_t* hi = byte_at(memory, a + 1);
  return static_cast<uint16_t>((lo ? *lo : 0) | ((hi ? *hi : 0) << 8));
}

bool dos_set_byte(dos_region& region, uint16_t segment, uint16_t offset, uint8_t value) {
  const uint32_t a = linear(segment, offset);
  if (!in_region(region, a, 1)) return false;
  region.bytes[a - linear(region.segment, 0)] = value;
  return true;
}

bool dos_set_word(dos_region& region, uint16_t segment, uint16_t offset, uint16_t value) {
  const uint32_t a = linear(segment, offset);
  if (!in_region(region, a, 2)) return false;
  put_le16(&region.bytes[a - linear(region.segment, 0)], value);
  return true;
}

// A region holds whole paragraphs, so if the signature fits, the other fields do too.
bool dos_set_mcb(dos_region& region, uint16_t mcb_segment, char signature, uint16_t owner, uint16_t paragraphs) {
  return dos_set_byte(region, mcb_segment, 0, static_cast<uint8_t>(signature)) &&
         dos_set_word(region, mcb_segment, mcb_owner, owner) && dos_set_word(region, mcb_segment, mcb_size, paragraphs);
}

void dos_make_own_psp(dos_memory& memory, uint16_t psp_segment, uint16_t parent) {
  dos_region& own = memory.own;
  own.segment = static_cast<uint16_t>(psp_segment - 1);
  // Sized before the setters run, since they refuse addresses beyond the region's bytes.
  own.bytes.assign((1 + psp_paragraphs) * 16, 0);
  dos_set_mcb(own, own.segment, 'Z', psp_segment, psp_paragraphs);
  // INT 20h at offset 0, as every PSP begins.
  dos_set_byte(own, psp_segment, 0, 0xCD);
  dos_set_byte(own, psp_segment, 1, 0x20);
  dos_set_word(own, psp_segment, psp_parent, parent);
  memory.own_psp = psp_segment;
}
