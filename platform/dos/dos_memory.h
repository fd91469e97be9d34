// A model of DOS conventional memory and the few DOS services that reach into it: the
// program's own PSP, the DOS version, the multiplex interrupt 2Fh, word reads at any
// segment:offset and writes into the parent's environment block.
//
// Memory is addressed by segment and offset (byte segment * 16 + offset) and holds PSPs,
// memory control blocks and environment blocks in their DOS layouts. Two regions are
// modelled: the memory of the programs that run below this one (the command shell above
// all; on the host it comes from the session file) and this program's own MCB and PSP.
// Bytes outside both read as 0; only the lower region can be written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct dos_regs {
  uint16_t ax, bx, cx;
};

struct dos_version {
  uint8_t major, minor;
};

struct dos_region {
  uint16_t segment = 0;          // first paragraph
  std::vector<uint8_t> bytes;    // a whole number of paragraphs
};

struct dos_memory {
  dos_region low;                // the shell's memory (and that of any other program below)
  dos_region own;                // this program's MCB and PSP
  uint16_t own_psp = 0;
  dos_version version{6, 22};
  bool shell_4dos = false;       // a 4DOS-style shell answers the installation check
  uint16_t shell_4dos_psp = 0;   // the PSP segment it answers with
  bool from_session = false;     // the lower region is the host session's, re-read for each update
};

// The end of conventional memory (640 KiB): the programs below this one lie under it.
constexpr uint16_t conventional_top = 0xA000;

// PSP and MCB fields.
constexpr uint16_t psp_parent = 0x16;
constexpr uint16_t psp_environment = 0x2C;
constexpr uint16_t psp_paragraphs = 16;
constexpr uint16_t mcb_owner = 1;
constexpr uint16_t mcb_size = 3;

// The memory the services below work on; null restores the process's own (the host session).
void dos_use_memory(dos_memory* memory);
dos_memory& dos_current_memory();

// The DOS services.
uint16_t dos_own_psp();
dos_version dos_get_version();
void dos_int2f(dos_regs& regs);
uint16_t dos_peek(uint16_t segment, uint16_t offset);
// Writes `count` bytes at offset 0 of the block at `segment`; false, with nothing written,
// when any of them would fall outside the writable memory.
bool dos_write_env(uint16_t segment, const void* bytes, size_t count);
// Grows the block at `segment` of the lower region to at least `paragraphs`, as the resize
// of a memory block (interrupt 21h, function 4Ah) does: into the free blocks that follow it,
// and from the region's last block into the free memory above it, up to conventional_top.
// False, with nothing changed, when there is not room enough.
bool dos_grow_block(uint16_t segment, uint16_t paragraphs);

// Building and reading memory images.
uint8_t dos_byte(const dos_memory& memory, uint16_t segment, uint16_t offset);
uint16_t dos_word(const dos_memory& memory, uint16_t segment, uint16_t offset);
// Both false when the address lies outside the region.
bool dos_set_byte(dos_region& region, uint16_t segment, uint16_t offset, uint8_t value);
bool dos_set_word(dos_region& region, uint16_t segment, uint16_t offset, uint16_t value);
// Writes an MCB at `mcb_segment` ('M' or 'Z' as `signature`), for a block that follows it.
bool dos_set_mcb(dos_region& region, uint16_t mcb_segment, char signature, uint16_t owner, uint16_t paragraphs);
// Lays out the program's own MCB and PSP at `psp_segment`, with `parent` as its parent.
void dos_make_own_psp(dos_memory& memory, uint16_t psp_segment, uint16_t parent);
