// A scripted stand-in for the BIOS disk service: in-memory images per drive, answers that
// a test scripts per request, and a log of every request made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk/bios_disk.h"
#include "tests/support/drive_numbers.h"

struct fake_request {
  char kind;  // 'Z' reset, 'R' read, 'V' verify, 'P' get parameters; with the extensions
              // offered: 'X' their check, 'E' their parameters, 'L' a read by sector number
  uint16_t drive;
  uint8_t head;
  uint16_t cylinder;
  uint16_t sector;
  uint16_t count;
  uint64_t number = 0;  // the sector number of an 'L' read
  bool operator==(const fake_request&) const = default;
};
std::string to_string(const fake_request& r);

// A scripted answer: the next request of that kind (and, where given, at that address; an
// 'L' read's sector number is matched as `sector`) answers `status` instead of what the
// image would, `times` times.
struct fake_answer {
  char kind;
  uint8_t status;
  int cylinder = -1;
  int head = -1;
  int sector = -1;
  int times = 1;
};

// Installs the fake for the lifetime of the scope; the geometry cache is emptied on entry
// and exit so no test sees another's drive.
struct fake_disk_scope {
  fake_disk_scope();
  ~fake_disk_scope();
  fake_disk_scope(const fake_disk_scope&) = delete;
  fake_disk_scope& operator=(const fake_disk_scope&) = delete;
};

void fake_set_image(uint16_t drive, std::vector<uint8_t> image);
// A drive of `sectors` sectors: the image's own, then sectors that carry their own number in
// their first four bytes (so that disks larger than memory can be read).
void fake_set_sectors(uint16_t drive, std::vector<uint8_t> image, uint64_t sectors);
// The fake answers the extensions' requests from now on, as the image-file service does
// (a BIOS without them, the fake's default, answers none and logs none).
void fake_offer_extensions();
void fake_set_params(uint16_t drive, const bios_drive_params& params);  // answer of function 8 as given
void fake_script(const fake_answer& answer);
const std::vector<fake_request>& fake_log();
void fake_clear_log();
std::vector<fake_request> fake_reads();  // the read requests of the log
