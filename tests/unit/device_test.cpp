/*
 * Checks the device library against disk images built in memory: device names, partition tables,
 * file system types, locations and superblocks. A test opens a fake_disk_scope, installs images by
 * drive number, calls the library and compares the table, volume or text it gets back. Calls that
 * may end the program go through seen(), which turns the outcome into a report with status and
 * error text. A table filled by get_part or name2parms is the input of the later calls, so tests
 * read the table before they build names or fill a volume from it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib/device/device.h"
#include "lib/device/volume.h"
#include "tests/support/fake_disk.h"
#include "tests/support/fixture.h"
#include "tests/support/failure_seen.h"

namespace {

constexpr uint8_t minix = 0x81;
constexpr uint8_t swap = 0x82;
constexpr uint8_t dos = 6;

// Comparable copy of a part_entry: the defaulted == lets one EXPECT_EQ check all five fields. For
// a sub-partition, parent is the index 0 to 3 of the primary holding it; for a primary it is -1.
struct entry {
  uint32_t start, size;
  int32_t extended;
  int16_t type, parent;
  bool operator==(const entry&) const = default;
};
// An unused slot has parent -1 too, because 0 would make it a sub-partition of the first primary.
const entry empty{0, 0, 0, 0, -1};

entry of(const part_entry& e) { return {e.start, e.size, e.extended, e.type, e.parent}; }

std::string text(const entry& e) {
  return "{" + std::to_string(e.start) + "," + std::to_string(e.size) + "," + std::to_string(e.extended) + "," +
         std::to_string(e.type) + "," + std::to_string(e.parent) + "}";
}

// Compares the whole table, not just the listed part: entries past the end of `first` must be
// empty. An empty list therefore demands a completely empty table.
void expect_table(const part_table& t, const std::vector<entry>& first) {
  for (int i = 0; i < part_table_entries; ++i) {
    const entry want = i < static_cast<int>(first.size()) ? first[i] : empty;
    EXPECT_EQ(of(t[i]), want) << "entry " << i << ": " << text(of(t[i])) << " instead of " << text(want);
  }
}

std::string name_of(uint16_t drive, uint16_t index, const part_table& t) {
  char out[10];
  // The filler and the bounded strnlen below make a missing terminator show up as trailing X
  // characters in the comparison, instead of a read past the buffer.
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(parms2name(drive, index, out, t), 0);
  return std::string(out, strnlen(out, sizeof out));
}

// A disk whose only partition, in the first slot, is a Minix partition with three
// sub-partitions (sector 0 holds the table, the primary's first sector its sub-table).
fx_bytes three_subs_disk() {
  // The primary covers sectors 63 to 3062. Its first sector holds the sub-table, so the
  // sub-partitions start at 64 and the last has 999 sectors: 2064 + 999 = 3063, the first sector
  // after the primary.
  fx_bytes d = fx_new_disk(4000, {{minix, 63, 3000}});
  fx_set_subparts(d, 63, {{minix, 64, 1000}, {minix, 1064, 1000}, {minix, 2064, 999}});
  return d;
}

// Minix primaries in the first two slots with two sub-partitions each.
fx_bytes two_by_two_disk() {
  // The primaries adjoin: 100 to 1099 and 1100 to 2099. Each loses one sector to its sub-table,
  // hence 500 + 499 sectors of sub-partitions.
  fx_bytes d = fx_new_disk(4000, {{minix, 100, 1000}, {minix, 1100, 1000}});
  fx_set_subparts(d, 100, {{minix, 101, 500}, {minix, 601, 499}});
  fx_set_subparts(d, 1100, {{minix, 1101, 500}, {minix, 1601, 499}});
  return d;
}

// Runs name2parms with its way of ending the program trapped. On success drive, index and table
// are filled in for the caller; on failure the report carries the message and exit status.
trapped_report parse(const char* name, uint16_t& drive, uint16_t& index, part_table& t) {
  return seen(name2parms(drive, index, name, t));
}

// ---------------------------------------------------------------- name2parms

struct name_case {
  const char* name;
  int code;  // 0: accepted
  // Looked at only for accepted names, so refused cases can leave them out.
  uint16_t drive = 0, index = 0;
};

const char* message_of(int code) {
  switch (code) {
    case 2007: return "Improper Minix device name format";
    case 2008: return "Access to whole disk devices is not supported";
    case 2009: return "No such partition";
  }
  // A code without a text here yields a message that cannot match, so a mistyped case fails
  // instead of passing unnoticed.
  return "?";
}

// Names the device against the table (reading the fake drives) and checks the outcome.
void expect_name(const name_case& c, part_table& t) {
  // No case expects 0xEEEE, so a name that is accepted without setting both outputs is caught.
  uint16_t drive = 0xEEEE, index = 0xEEEE;
  const trapped_report r = parse(c.name, drive, index, t);
  if (c.code == 0) {
    EXPECT_FALSE(r.ended) << c.name << ": " << r.err;
    EXPECT_EQ(drive, c.drive) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  } else {
    EXPECT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("name2parms: ") + message_of(c.code) + "\n") << "name '" << c.name << "'";
  }
}

TEST(name2parms, device_names) {
  // The digit n of an hd name gives the drive as n / 5 and the entry as n % 5 - 1: hd7 is drive
  // 0x81, entry 1. A remainder of 0 is the whole disk. Letters a to d pick a sub-partition,
  // counted from entry 4, so hd6b is entry 5. A primary is accepted even when its slot is empty
  // (hd2), but a letter must find its sub-partition: hd1d gives 2009, while hd1e is already a
  // format error.
  const name_case cases[] = {
      {"fd0", 0, 0, 0},      {"fd5", 0, 5, 0},      {"fd9", 0, 9, 0},      {"hd1", 0, 0x80, 0},
      {"hd2", 0, 0x80, 1},   {"hd3", 0, 0x80, 2},   {"hd4", 0, 0x80, 3},   {"hd6", 0, 0x81, 0},
      {"hd7", 0, 0x81, 1},   {"hd8", 0, 0x81, 2},   {"hd9", 0, 0x81, 3},   {"hd1a", 0, 0x80, 4},
      {"hd1b", 0, 0x80, 5},  {"hd1c", 0, 0x80, 6},  {"hd6a", 0, 0x81, 4},  {"hd6b", 0, 0x81, 5},
      {"hd6c", 0, 0x81, 6},
      // whole disks, also when the third character is 0 or 5 whatever the rest
      {"hd0", 2008},  {"hd5", 2008},  {"hd0a", 2008}, {"hd5c", 2008}, {"fd0a", 2008}, {"xx0a", 2008},
      {"fd00", 2008}, {"fd5a", 2008},
      // improper names
      {"fd1a", 2007}, {"xx1", 2007},  {"FD0", 2007},  {"Fd0", 2007},  {"HD1", 2007},  {"hd", 2007},
      {"hd12a", 2007}, {"", 2007},    {"h", 2007},    {"hdx", 2007},  {"fdx", 2007},  {"hd/", 2007},
      {"hd:", 2007},  {"hdxa", 2007}, {"xx1a", 2007}, {"fd10", 2007}, {"hd1e", 2007}, {"hd1A", 2007},
      {"HD1a", 2007}, {"hd1:", 2007}, {"hd1ab", 2007}, {"abcdefghij", 2007}, {"fd1 ", 2007},
      // letters without such a sub-partition
      {"hd1d", 2009}, {"hd2a", 2009}, {"hd4d", 2009}, {"hd6d", 2009}, {"hd9a", 2009},
  };
  for (const name_case& c : cases) {
    // A new scope and a new table for each name, so no case can pass on what an earlier one read.
    fake_disk_scope fake;
    fake_set_image(0x80, three_subs_disk());
    fake_set_image(0x81, three_subs_disk());
    part_table t;
    expect_name(c, t);
  }
}

TEST(name2parms, clears_the_geometry_before_reading_the_drive) {
  fake_disk_scope fake;
  fake_set_image(0x80, three_subs_disk());
  fake_set_image(0x81, three_subs_disk());
  fake_set_image(1, fx_bytes(1440 * 512));
  part_table t;
  uint16_t drive = 0, index = 0;
  ASSERT_FALSE(parse("hd1a", drive, index, t).ended);
  // The order matters: hd7 goes to a drive not used yet, while hd2 and hd6b return to drives read
  // before. Those returns show that the geometry is asked for again and not kept from the earlier
  // visit.
  for (const char* name : {"hd7", "hd2", "fd1", "hd6b"}) {
    // Emptied before each name, so that entry 0 of the log is the first request of this very call.
    fake_clear_log();
    ASSERT_FALSE(parse(name, drive, index, t).ended) << name;
    ASSERT_FALSE(fake_log().empty());
    // The first request asks the geometry of the drive named (a floppy is probed: reset first).
    EXPECT_EQ(fake_log()[0].kind, drive < 0x80 ? 'Z' : 'P') << name;
    EXPECT_EQ(fake_log()[0].drive, drive) << name;
  }
}

TEST(name2parms, partition_table_failures_are_reported_by_get_part) {
  struct failure {
    const char* name;
    fx_bytes disk;  // empty: no disk
    std::string err;
  };
  // The final false leaves out the table's signature, so the entries are present but the table is
  // refused.
  fx_bytes unsigned_disk = fx_new_disk(4000, {{minix, 63, 3000}}, false);
  // The table itself is valid, but the primary starts at sector 5000 of a 4000-sector disk, so
  // reading its sub-table fails. Even plain hd1, which needs no sub-partition, then reports that
  // failure.
  fx_bytes far_primary = fx_new_disk(4000, {{minix, 5000, 3000}});
  const failure cases[] = {
      {"hd1", {}, "name2parms:get_part: Illegal disk number\n"},
      {"hd7b", {}, "name2parms:get_part: Illegal disk number\n"},
      {"hd2", unsigned_disk, "name2parms:get_part: Disk partitioning is corrupted\n"},
      {"hd1a", unsigned_disk, "name2parms:get_part: Disk partitioning is corrupted\n"},
      {"hd1", far_primary, "name2parms:get_part: Trying to read beyond limits of disk\n"},
      {"hd1b", far_primary, "name2parms:get_part: Trying to read beyond limits of disk\n"},
  };
  for (const failure& c : cases) {
    fake_disk_scope fake;
    // Without an image the drive does not exist for the library, which gives the illegal disk
    // number.
    if (!c.disk.empty()) {
      fake_set_image(0x80, c.disk);
      fake_set_image(0x81, c.disk);
    }
    part_table t;
    uint16_t drive = 0, index = 0;
    const trapped_report r = parse(c.name, drive, index, t);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  fake_disk_scope fake;
  fake_set_image(0x80, three_subs_disk());
  // Makes a read fail with status 0x20. This status has no text of its own, so the message carries
  // it in decimal, 32.
  fake_script({'R', 0x20});
  part_table t;
  uint16_t drive = 0, index = 0;
  EXPECT_EQ(parse("hd1", drive, index, t).err, "name2parms:get_part: Error number 32\n");
}

// ---------------------------------------------------------------- get_part and parms2name

TEST(get_part, one_minix_primary_with_three_sub_partitions) {
  for (uint16_t drive : {0x80, 0x81}) {
    fake_disk_scope fake;
    fake_set_image(drive, three_subs_disk());
    part_table t;
    ASSERT_EQ(get_part(drive, t), 0);
    // Sub-partitions start at entry 4 however many primaries there are; the unused primary slots
    // stay in place before them.
    expect_table(t, {{63, 3000, 0, minix, -1}, empty, empty, empty, {64, 1000, 0, minix, 0},
                     {1064, 1000, 0, minix, 0}, {2064, 999, 0, minix, 0}});
    const std::string disk = drive == 0x80 ? "hd1" : "hd6";
    EXPECT_EQ(name_of(drive, 0, t), disk + ":");
    EXPECT_EQ(name_of(drive, 4, t), disk + "a:");
    EXPECT_EQ(name_of(drive, 5, t), disk + "b:");
    EXPECT_EQ(name_of(drive, 6, t), disk + "c:");
    // A name can be built for an empty slot as well: it follows from drive and index alone.
    EXPECT_EQ(name_of(drive, 3, t), drive == 0x80 ? "hd4:" : "hd9:");
  }
}

TEST(get_part, two_minix_primaries_with_two_sub_partitions_each) {
  fake_disk_scope fake;
  fake_set_image(0x80, two_by_two_disk());
  part_table t;
  ASSERT_EQ(get_part(0x80, t), 0);
  // Sub-partitions are stored primary by primary, in the order of their parents; only the parent
  // field tells where one group ends and the next begins.
  expect_table(t, {{100, 1000, 0, minix, -1}, {1100, 1000, 0, minix, -1}, empty, empty, {101, 500, 0, minix, 0},
                   {601, 499, 0, minix, 0}, {1101, 500, 0, minix, 1}, {1601, 499, 0, minix, 1}});
  const char* const names[] = {"hd1:", "hd2:", "hd3:", "hd4:", "hd1a:", "hd1b:", "hd2a:", "hd2b:"};
  // The letter starts again at a for each parent: entry 6 is the first with parent 1 and so
  // becomes hd2a, not hd1c.
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(name_of(0x80, i, t), names[i]);

  // The reverse direction on the same disk. hd2c and hd1c ask for a third sub-partition where
  // there are two, and hd3a names an empty primary slot; all three give 2009.
  const name_case cases[] = {{"hd2a", 0, 0x80, 6}, {"hd2b", 0, 0x80, 7}, {"hd1b", 0, 0x80, 5},
                             {"hd2c", 2009},       {"hd1c", 2009},       {"hd3a", 2009}};
  for (const name_case& c : cases) expect_name(c, t);
}

TEST(get_part, which_sub_table_entries_take_a_slot_and_a_letter) {
  struct sub_case {
    const char* what;
    std::vector<fx_part> subs;
    std::vector<entry> slots;          // entries 4 on
    std::vector<name_case> names;      // hd1a ... with their index or 2009
    std::vector<std::string> built;    // parms2name of entries 4 on
  };
  // In the case with type 0 the two directions count differently. Reading a name skips the type 0
  // entry, so hd1a means entry 5; building a name counts it, so entry 5 becomes hd1b. Names built
  // from such a table do not lead back to the same entry.
  const sub_case cases[] = {
      {"size 0 takes no slot: the next one gets the next letter",
       {{minix, 64, 100}, {minix, 164, 0}, {minix, 164, 200}, {0, 0, 0}},
       {{64, 100, 0, minix, 0}, {164, 200, 0, minix, 0}},
       {{"hd1a", 0, 0x80, 4}, {"hd1b", 0, 0x80, 5}, {"hd1c", 2009}},
       {"hd1a:", "hd1b:"}},
      {"type 0 with sectors takes a slot; letters count from the first non-zero type",
       {{0, 64, 100}, {minix, 164, 200}},
       {{64, 100, 0, 0, 0}, {164, 200, 0, minix, 0}},
       {{"hd1a", 0, 0x80, 5}, {"hd1b", 2009}},
       {"hd1a:", "hd1b:"}},  // the letter of a built name counts every sub-partition before it
      {"other types are taken as they are",
       {{6, 64, 100}, {swap, 164, 200}, {minix, 364, 300}, {0x83, 664, 10}},
       {{64, 100, 0, 6, 0}, {164, 200, 0, swap, 0}, {364, 300, 0, minix, 0}, {664, 10, 0, 0x83, 0}},
       {{"hd1a", 0, 0x80, 4}, {"hd1d", 0, 0x80, 7}},
       {"hd1a:", "hd1b:", "hd1c:", "hd1d:"}},
  };
  for (const sub_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_disk_scope fake;
    fx_bytes d = fx_new_disk(4000, {{minix, 63, 3000}});
    fx_set_subparts(d, 63, c.subs);
    fake_set_image(0x80, d);
    part_table t;
    ASSERT_EQ(get_part(0x80, t), 0);
    // The primary and three empty slots come first, so that the expected sub-partitions land at
    // entry 4 and on.
    std::vector<entry> want = {{63, 3000, 0, minix, -1}, empty, empty, empty};
    want.insert(want.end(), c.slots.begin(), c.slots.end());
    expect_table(t, want);
    for (const name_case& n : c.names) expect_name(n, t);
    for (size_t i = 0; i < c.built.size(); ++i) EXPECT_EQ(name_of(0x80, static_cast<uint16_t>(4 + i), t), c.built[i]);
  }
}

TEST(get_part, primary_types_and_which_sub_tables_are_read) {
  fake_disk_scope fake;
  // DOS and swap areas whose first sector looks like a sub-table: not read as one.
  fx_bytes d = fx_new_disk(4000, {{dos, 10, 100}, {5, 200, 100}, {swap, 400, 100}, {0x83, 600, 100}});
  fx_set_subparts(d, 10, {{minix, 11, 50}});
  fx_set_subparts(d, 400, {{minix, 401, 50}});
  fx_set_subparts(d, 600, {{minix, 601, 50}});
  fake_set_image(0x80, d);
  part_table t;
  ASSERT_EQ(get_part(0x80, t), 0);
  // Type 5 is the one entry here with the extended field set to 1. Nothing may appear from entry 4
  // on, although three of the areas hold a sub-table.
  expect_table(t, {{10, 100, 0, dos, -1}, {200, 100, 1, 5, -1}, {400, 100, 0, swap, -1}, {600, 100, 0, 0x83, -1}});
  // The single read is that of sector 0; a probe of one of the areas for a sub-table would add to
  // the count.
  EXPECT_EQ(fake_reads().size(), 1u);
}

TEST(get_part, empty_slots_between_partitions_stay_empty) {
  fake_disk_scope fake;
  fx_bytes d = fx_new_disk(4000, {{0, 0, 0}, {0, 0, 0}, {minix, 300, 1000}});
  fx_set_subparts(d, 300, {{minix, 301, 100}});
  fake_set_image(0x80, d);
  part_table t;
  ASSERT_EQ(get_part(0x80, t), 0);
  // Partitions keep the slot they have on disk and are not moved up. The parent is therefore 2,
  // and the sub-partition is hd3a although its primary is the first one in use.
  expect_table(t, {empty, empty, {300, 1000, 0, minix, -1}, empty, {301, 100, 0, minix, 2}});
  EXPECT_EQ(name_of(0x80, 4, t), "hd3a:");
  EXPECT_EQ(name_of(0x80, 0, t), "hd1:");
}

TEST(get_part, more_than_twelve_sub_partitions_are_dropped) {
  fake_disk_scope fake;
  // Four primaries with four sub-partitions each make 16, but after the 4 primary slots the table
  // has room for 12.
  fx_bytes d = fx_new_disk(20000, {{minix, 1000, 4000}, {minix, 5000, 4000}, {minix, 9000, 4000}, {minix, 13000, 4000}});
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t base = 1000 + 4000 * p;
    fx_set_subparts(d, base, {{minix, base + 1, 100}, {minix, base + 101, 100}, {minix, base + 201, 100},
                              {minix, base + 301, 100}});
  }
  fake_set_image(0x80, d);
  // The marked entries follow the table in memory, so writing beyond its end would change them;
  // they are compared once get_part is done.
  struct guarded {
    part_table t;
    part_entry after[4];
  } g;
  for (part_entry& e : g.after) e = part_entry{0xDEAD, 0xBEEF, 7, 7, 7};
  ASSERT_EQ(get_part(0x80, g.t), 0);
  std::vector<entry> want = {{1000, 4000, 0, minix, -1}, {5000, 4000, 0, minix, -1}, {9000, 4000, 0, minix, -1},
                             {13000, 4000, 0, minix, -1}};
  for (uint32_t p = 0; p < 3; ++p) {
    // With p = 2 and s = 3 the start is 1000 + 8000 + 1 + 300 = 9301, the last one stored: entry 4
    // + 2 * 4 + 3 = 15, named hd3d.
    for (uint32_t s = 0; s < 4; ++s) want.push_back({1000 + 4000 * p + 1 + 100 * s, 100, 0, minix, int16_t(p)});
  }
  expect_table(g.t, want);
  for (const part_entry& e : g.after) EXPECT_EQ(of(e), (entry{0xDEAD, 0xBEEF, 7, 7, 7}));
  EXPECT_EQ(name_of(0x80, 15, g.t), "hd3d:");
  EXPECT_EQ(name_of(0x80, 12, g.t), "hd3a:");
  // The sub-partitions of the fourth primary are the ones dropped, so its letter finds nothing,
  // while the primary itself keeps its slot.
  expect_name({"hd4a", 2009}, g.t);
  expect_name({"hd3d", 0, 0x80, 15}, g.t);
}

TEST(get_part, partition_table_signature) {
  struct sig_case {
    uint8_t b510, b511;
    lib_status result;
  };
  // Only 0x55 at byte 510 followed by 0xAA at byte 511 is accepted; swapped bytes or one right
  // byte are not enough.
  for (const sig_case& c : {sig_case{0x55, 0xAA, 0}, sig_case{0xAA, 0x55, 2004}, sig_case{0x55, 0x00, 2004},
                            sig_case{0x00, 0xAA, 2004}, sig_case{0, 0, 2004}}) {
    fake_disk_scope fake;
    fx_bytes d = three_subs_disk();
    d[510] = c.b510;
    d[511] = c.b511;
    fake_set_image(0x80, d);
    part_table t;
    // Filled with ones so that the check after a refused table proves that get_part emptied it,
    // and not that it was empty before.
    for (part_entry& e : t.entry) e = part_entry{1, 1, 1, 1, 1};
    EXPECT_EQ(get_part(0x80, t), c.result);
    if (c.result) expect_table(t, {});
  }
}

TEST(get_part, a_minix_primary_without_a_sub_table_has_no_sub_partitions) {
  fake_disk_scope fake;
  fx_bytes d = fx_new_disk(4000, {{minix, 100, 1000}, {minix, 1100, 1000}});
  fx_set_subparts(d, 100, {{minix, 101, 500}}, false);  // entries, but no signature
  fx_set_subparts(d, 1100, {{minix, 1101, 500}});
  fake_set_image(0x80, d);
  part_table t;
  ASSERT_EQ(get_part(0x80, t), 0);
  // A sub-table without a signature counts as absent, not as an error. It takes no slots, so the
  // second primary's sub-partition comes first, at entry 4.
  expect_table(t, {{100, 1000, 0, minix, -1}, {1100, 1000, 0, minix, -1}, empty, empty, {1101, 500, 0, minix, 1}});
  EXPECT_EQ(name_of(0x80, 4, t), "hd2a:");
}

// The slot whose sub-partition table cannot be read keeps the status; the others are read.
TEST(get_part, a_failed_sub_table_read_fails_only_its_slot) {
  fake_disk_scope fake;
  // The second primary lies past the end of the 4000 sectors, so the read of its sub-table fails
  // between two that succeed.
  fx_bytes d = fx_new_disk(4000, {{minix, 100, 1000}, {minix, 9000, 1000}, {minix, 1100, 1000}});
  fx_set_subparts(d, 100, {{minix, 101, 500}});
  fx_set_subparts(d, 1100, {{minix, 1101, 500}});
  fake_set_image(0x80, d);
  part_table t;
  // The overall result stays 0: a failed sub-table shows only in slot_status, which a caller has
  // to look at for the slot it uses.
  EXPECT_EQ(get_part(0x80, t), 0);
  EXPECT_EQ(t.slot_status[0], 0);
  EXPECT_EQ(t.slot_status[1], KX_BEYOND_DISK);
  EXPECT_EQ(t.slot_status[2], 0);
  EXPECT_EQ(of(t[1]), (entry{9000, 1000, 0, minix, -1}));
  EXPECT_EQ(of(t[4]), (entry{101, 500, 0, minix, 0}));
  // The failed slot takes no entries, so this sub-partition follows directly at entry 5, with its
  // parent still 2.
  EXPECT_EQ(of(t[5]), (entry{1101, 500, 0, minix, 2}));

  fake_set_image(0x80, d);
  reset_geometry();
  // With 63 sectors to a track, sector 100 is 1 * 63 + 37: head 1, and sector 38 because sectors
  // count from 1. Giving the position makes this read fail and leaves the read of sector 0 alone.
  fake_script({'R', 0x40, 0, 1, 38});  // sector 100: cylinder 0, head 1, sector 38
  EXPECT_EQ(get_part(0x80, t), 0);
  EXPECT_EQ(t.slot_status[0], 0x40);
  EXPECT_EQ(of(t[4]), (entry{1101, 500, 0, minix, 2}));
  // A table read afresh forgets the failures of the one before.
  fake_set_image(0x80, fx_new_disk(4000, {{minix, 100, 1000}}));
  reset_geometry();
  EXPECT_EQ(get_part(0x80, t), 0);
  EXPECT_EQ(t.slot_status[0], 0);
  EXPECT_EQ(t.slot_status[1], 0);
}

TEST(get_part, floppy_entry) {
  fx_fs v2 = fx_new_fs(2, 720);
  fx_fs v1 = fx_new_fs(1, 1440);
  struct floppy_case {
    fx_bytes image;  // empty: no disk in the drive
    entry want;
  };
  // Sizes are in sectors, two to a block: 720 blocks give 1440. The type is minix only if a file
  // system is found and 0 otherwise. With no disk in the drive the call still succeeds, with 2880
  // sectors and type 0.
  const floppy_case cases[] = {
      {fx_build(v2), {0, 1440, 0, minix, -1}},
      {fx_build(v1), {0, 2880, 0, minix, -1}},
      {fx_bytes(360 * 1024), {0, 720, 0, 0, -1}},
      {{}, {0, 2880, 0, 0, -1}},
  };
  for (const floppy_case& c : cases) {
    fake_disk_scope fake;
    if (!c.image.empty()) fake_set_image(0, c.image);
    part_table t;
    ASSERT_EQ(get_part(0, t), 0);
    expect_table(t, {c.want});
    EXPECT_EQ(name_of(0, 0, t), "fd0:");
  }
}

TEST(parms2name, floppy_drives) {
  part_table t;
  // Entries without type or size show that a floppy's name depends on the drive number alone.
  for (part_entry& e : t.entry) e = part_entry{0, 0, 0, 0, -1};
  for (uint16_t d = 0; d < 10; ++d) EXPECT_EQ(name_of(d, 0, t), "fd" + std::to_string(d) + ":");
}

// ---------------------------------------------------------------- getfstype

// Disk with one partition of the given type at sector 100 whose sectors are set up by `fill`.
struct content_case {
  const char* what;
  uint8_t type;
  void (*fill)(fx_bytes& d);
  int result;
};

// Writes a magic at byte 16 of a sector, where versions 1 and 2 keep it; version 3 has it at byte
// 24 and is written directly.
void put_magic(fx_bytes& d, uint32_t sector, uint16_t magic) { fx_put16(d, static_cast<size_t>(sector) * 512 + 16, magic); }

TEST(getfstype, what_a_partition_holds) {
  // The superblock lies 1024 bytes into the partition, so for a start at 100 it is sector 102. The
  // swap signature ends the first 4096 bytes: sector 107, byte 502. A Minix magic counts only in a
  // partition of the Minix type and in either byte order, while the swap signature also counts
  // under type 0x83. Types DOS and swap decide the answer by themselves, whatever the sectors
  // hold.
  const content_case cases[] = {
      {"V1 magic", minix, [](fx_bytes& d) { put_magic(d, 102, 0x137F); }, 4},
      {"V2 magic", minix, [](fx_bytes& d) { put_magic(d, 102, 0x2468); }, 5},
      {"V1 magic of 30-character names", minix, [](fx_bytes& d) { put_magic(d, 102, 0x138F); }, 4},
      {"V2 magic of 30-character names", minix, [](fx_bytes& d) { put_magic(d, 102, 0x2478); }, 5},
      {"V3 magic at byte 24", minix, [](fx_bytes& d) { fx_put16(d, 102 * 512 + 24, 0x4D5A); }, 6},
      {"V3 magic at byte 16", minix, [](fx_bytes& d) { put_magic(d, 102, 0x4D5A); }, 0},
      {"V1 magic at byte 24", minix, [](fx_bytes& d) { fx_put16(d, 102 * 512 + 24, 0x137F); }, 0},
      {"magic 0x138E", minix, [](fx_bytes& d) { put_magic(d, 102, 0x138E); }, 0},
      {"magic 0x138E and swap signature", minix,
       [](fx_bytes& d) {
         put_magic(d, 102, 0x138E);
         fx_swap_signature(d, 100);
       },
       3},
      {"zeros", minix, [](fx_bytes&) {}, 0},
      {"magic one sector late", minix, [](fx_bytes& d) { put_magic(d, 103, 0x2468); }, 0},
      {"magic at the start of the partition", minix, [](fx_bytes& d) { put_magic(d, 100, 0x2468); }, 0},
      {"V2 magic written big-endian", minix, [](fx_bytes& d) { put_magic(d, 102, 0x6824); }, 5},
      {"V1 magic written big-endian", minix, [](fx_bytes& d) { put_magic(d, 102, 0x7F13); }, 4},
      {"V3 magic written big-endian", minix, [](fx_bytes& d) { fx_put16(d, 102 * 512 + 24, 0x5A4D); }, 6},
      {"swap signature", minix, [](fx_bytes& d) { fx_swap_signature(d, 100); }, 3},
      {"almost a swap signature", minix, [](fx_bytes& d) { std::memcpy(d.data() + 107 * 512 + 502, "SWAP-SPACF", 10); },
       0},
      {"swap signature one byte early", minix,
       [](fx_bytes& d) { std::memcpy(d.data() + 107 * 512 + 501, "SWAP-SPACE", 10); }, 0},
      {"V2 magic in a type 0x83 partition", 0x83, [](fx_bytes& d) { put_magic(d, 102, 0x2468); }, 0},
      {"V1 magic in an entry of type 0", 0, [](fx_bytes& d) { put_magic(d, 102, 0x137F); }, 0},
      {"swap signature in a type 0x83 partition", 0x83, [](fx_bytes& d) { fx_swap_signature(d, 100); }, 3},
      {"DOS partition holding a Minix magic", dos, [](fx_bytes& d) { put_magic(d, 102, 0x2468); }, 2},
      {"swap partition holding a Minix magic", swap, [](fx_bytes& d) { put_magic(d, 102, 0x2468); }, 3},
  };
  for (const content_case& c : cases) {
    fake_disk_scope fake;
    fx_bytes d = fx_new_disk(2000, {{c.type, 100, 500}});
    c.fill(d);
    fake_set_image(0x80, d);
    // Built by hand and not read with get_part, so the log holds nothing but the requests of
    // getfstype.
    const part_entry e{100, 500, 0, c.type, -1};
    EXPECT_EQ(getfstype(0x80, e), c.result) << c.what;
    if (c.type == dos || c.type == swap) {
      EXPECT_TRUE(fake_log().empty()) << c.what;
    }
  }
}

TEST(getfstype, dos_and_swap_are_known_without_a_disk) {
  fake_disk_scope fake;
  EXPECT_EQ(getfstype(0x80, part_entry{100, 500, 0, dos, -1}), 2);
  EXPECT_EQ(getfstype(0x81, part_entry{100, 500, 0, swap, -1}), 3);
  EXPECT_EQ(getfstype(0, part_entry{0, 2880, 0, swap, -1}), 3);
  // No drive has an image here, and the empty log shows that none was even asked.
  EXPECT_TRUE(fake_log().empty());
}

// A status comes back negated, which keeps it apart from the types, as these are 0 or more.
TEST(getfstype, failed_reads_give_minus_the_status) {
  struct failure {
    const char* what;
    uint16_t drive;
    uint32_t disk_sectors;  // of the fixed disk 0x80 (2016: two whole cylinders)
    uint32_t start;
    fake_answer answer;  // kind 0: none
    int result;
  };
  // On 2016 sectors the last is 2015. A start of 2014 puts the superblock at 2016, past the end; a
  // start of 2012 leaves it readable at 2014 but puts the swap signature at 2019. With 2000
  // sectors, the superblock at 2000 is within the geometry but missing from the image, so the
  // drive's status 4 comes back, not 2006.
  const failure cases[] = {
      {"no floppy", 0, 0, 0, {0, 0}, -128},
      {"no fixed disk", 0x81, 0, 0, {0, 0}, -7},
      {"superblock past the disk", 0x80, 2016, 2014, {0, 0}, -2006},
      {"swap sector past the disk", 0x80, 2016, 2012, {0, 0}, -2006},
      {"superblock past the end of the image", 0x80, 2000, 1998, {0, 0}, -4},
      {"superblock read fails", 0x80, 2016, 100, {'R', 0x20}, -32},
      {"media changed twice", 0x80, 2016, 100, {'R', 6, -1, -1, -1, 2}, -6},
  };
  for (const failure& c : cases) {
    fake_disk_scope fake;
    if (c.drive == 0x80) fake_set_image(0x80, fx_new_disk(c.disk_sectors, {}));
    if (c.answer.kind) fake_script(c.answer);
    EXPECT_EQ(getfstype(c.drive, part_entry{c.start, 10, 0, minix, -1}), c.result) << c.what;
  }
}

// ---------------------------------------------------------------- init_fs

TEST(init_fs, fills_the_record_of_a_minix_file_system) {
  fake_disk_scope fake;
  fx_bytes d = fx_new_disk(4000, {{dos, 10, 100}, {minix, 200, 1000}, {minix, 1200, 1000}});
  put_magic(d, 202, 0x137F);
  put_magic(d, 1202, 0x2468);
  fake_set_image(0x81, d);
  part_table t;
  ASSERT_EQ(get_part(0x81, t), 0);
  for (uint16_t index : {1, 2}) {
    volume vol;
    // A marker that must survive: init_fs fills in the place and type of the partition, and
    // zone_blocks is set only when the superblock is loaded.
    vol.zone_blocks = 77;
    const trapped_report r = seen(init_fs(0x81, index, t, vol));
    ASSERT_FALSE(r.ended) << r.err;
    EXPECT_EQ(vol.drive, 0x81);
    EXPECT_EQ(vol.part_index, index);
    EXPECT_EQ(vol.fs_type, index == 1 ? 4 : 5);
    EXPECT_EQ(vol.first_sector, t[index].start);
    EXPECT_EQ(vol.sectors, 1000u);
    EXPECT_EQ(vol.zone_blocks, 77u);  // the superblock's part is left to its loader
  }
}

TEST(init_fs, reports_what_is_not_minix_and_failed_reads) {
  // 4032 sectors: four whole cylinders, so the last partition's superblock lies past the disk.
  fx_bytes d = fx_new_disk(4032, {{dos, 10, 100}, {minix, 200, 1000}, {0, 0, 0}, {minix, 4030, 2}});
  struct failure {
    uint16_t drive;
    uint16_t index;
    std::string err;
  };
  // Entry 1 has the Minix type but no magic in its superblock, so the type alone is not enough.
  const failure cases[] = {
      {0x80, 0, "init_fs: Disk does not contain a minix file system\n"},
      {0x80, 1, "init_fs: Disk does not contain a minix file system\n"},
      {0x80, 2, "init_fs: Disk does not contain a minix file system\n"},  // empty slot
      {0x80, 3, "init_fs:getfstype: Trying to read beyond limits of disk\n"},
      {0, 0, "init_fs:getfstype: Disk not ready\n"},  // a floppy that cannot be read
  };
  for (const failure& c : cases) {
    fake_disk_scope fake;
    fake_set_image(0x80, d);
    part_table t;
    // Succeeds for every case, including the floppy drive without a disk, so the failures checked
    // below come from init_fs.
    ASSERT_EQ(get_part(c.drive, t), 0);
    volume vol;
    const trapped_report r = seen(init_fs(c.drive, c.index, t, vol));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << c.drive << " " << c.index;
  }
}

// ---------------------------------------------------------------- split_location

TEST(split_location, location_texts) {
  struct loc_case {
    std::string text;
    int result;
    std::string device, path;
  };
  // Results: 1 too long or null, 2 empty, 3 no colon, 4 nothing after the colon, 5 device and
  // path. The first colon divides; later ones belong to the path. Without a colon the device is
  // fd0, and an empty path becomes /. Only the total of 9 + 1 + 4095 = 4105 characters is limited,
  // so a longer path passes behind a short device name.
  const loc_case cases[] = {
      {"hd2a:/usr", 5, "hd2a", "/usr"},
      {"hd2a:", 4, "hd2a", "/"},
      {"/usr/bin", 3, "fd0", "/usr/bin"},
      {"usr", 3, "fd0", "usr"},
      {":/x", 5, "", "/x"},
      {":", 4, "", "/"},
      {"a:b:c", 5, "a", "b:c"},
      {"hd1:x:", 5, "hd1", "x:"},
      {"hd1::", 5, "hd1", ":"},
      {"fd0:rel/path", 5, "fd0", "rel/path"},
      {"", 2, "-", "-"},
      // A location holds a device of 9 characters, a colon and a path of 4,095.
      {std::string(4106, 'x'), 1, "-", "-"},
      {"hd1:/" + std::string(4101, 'p'), 1, "-", "-"},
      {"hd1:/" + std::string(4100, 'p'), 5, "hd1", "/" + std::string(4100, 'p')},
      {"hd1a12345:/" + std::string(4095, 'p'), 1, "-", "-"},
      {"hd1a12345:/" + std::string(4094, 'p'), 5, "hd1a12345", "/" + std::string(4094, 'p')},
      {std::string(4105, 'x'), 3, "fd0", std::string(4105, 'x')},
      {std::string(4104, 'd') + ":", 4, std::string(4104, 'd'), "/"},
  };
  for (const loc_case& c : cases) {
    // Results 1 and 2 must leave both strings alone, which the dashes make visible.
    std::string device = "-", path = "-";
    EXPECT_EQ(split_location(c.text.c_str(), device, path), c.result) << c.text.substr(0, 40);
    EXPECT_EQ(device, c.device) << c.text.substr(0, 40);
    EXPECT_EQ(path, c.path) << c.text.substr(0, 40);
  }
  std::string device = "-", path = "-";
  EXPECT_EQ(split_location(nullptr, device, path), 1);
  EXPECT_EQ(device, "-");
  EXPECT_EQ(path, "-");
}

TEST(split_location, get_location_reads_kxcwd) {
  const char* saved = std::getenv("KXCWD");
  // Copied, since the pointer from getenv may not outlive the changes to the variable below.
  const std::string keep = saved ? saved : "";
  std::string device = "-", path = "-";
  unsetenv("KXCWD");
  EXPECT_EQ(get_location(device, path), 1);
  EXPECT_EQ(device, "-");
  setenv("KXCWD", "", 1);
  EXPECT_EQ(get_location(device, path), 2);
  setenv("KXCWD", "/usr", 1);
  EXPECT_EQ(get_location(device, path), 3);
  EXPECT_EQ(device, "fd0");
  EXPECT_EQ(path, "/usr");
  setenv("KXCWD", "hd1:/usr", 1);
  EXPECT_EQ(get_location(device, path), 5);
  EXPECT_EQ(device, "hd1");
  EXPECT_EQ(path, "/usr");
  // Puts the variable back for the tests that follow in this process. The checks above are EXPECT
  // and not ASSERT, because an ASSERT would return before this point.
  if (saved) {
    setenv("KXCWD", keep.c_str(), 1);
  } else {
    unsetenv("KXCWD");
  }
}

// ---------------------------------------------------------------- loading the superblock

struct sb_case {
  const char* what;
  int version;
  size_t offset;  // byte in the superblock to change (SIZE_MAX: none)
  uint16_t value;
  bool accepted;
};

TEST(load_super_block, acceptance) {
  constexpr size_t none = SIZE_MAX;
  // Offsets: 0 inodes, 4 inode map blocks, 6 zone map blocks, 10 log of the zone size, 16 magic.
  // The inode count is unsigned, so 0xFFFF passes; the map sizes and the log are signed, so 0x8000
  // and 0xFFFF are negative and refused. A log of 8 gives 1 << 8 = 256 blocks, the largest zone
  // accepted.
  const sb_case cases[] = {
      {"V1", 1, none, 0, true},
      {"V2", 2, none, 0, true},
      {"magic 0x138E", 2, 16, 0x138E, false},
      {"magic 0", 1, 16, 0, false},
      {"no inodes", 2, 0, 0, false},
      {"65535 inodes", 2, 0, 0xFFFF, true},
      {"no inode map", 1, 4, 0, false},
      {"negative inode map", 2, 4, 0x8000, false},
      {"no zone map", 2, 6, 0, false},
      {"negative zone map", 1, 6, 0xFFFF, false},
      {"zones of 2 blocks", 2, 10, 1, true},
      {"zones of 256 blocks", 2, 10, 8, true},
      {"zones of 512 blocks", 1, 10, 9, false},
      {"negative zone size", 2, 10, 0xFFFF, false},
  };
  for (const sb_case& c : cases) {
    fx_fs f = fx_new_fs(c.version, 720);
    fx_bytes img = fx_build(f);
    if (c.offset != none) fx_put16(img, 1024 + c.offset, c.value);
    fake_disk_scope fake;
    fake_set_image(0, img);
    part_table t;
    ASSERT_EQ(get_part(0, t), 0);
    volume vol;
    // Set by hand instead of through init_fs, which would refuse a wrong magic itself, with its
    // own message, before the loader saw it.
    vol.disk = test_drive_ptr(0);
    vol.first_sector = t[0].start;
    const trapped_report r = seen(load_super_block(vol, "kxls:readdisk", "kxls"));
    const super_block& sb = vol.sb;
    if (c.accepted) {
      ASSERT_FALSE(r.ended) << c.what << ": " << r.err;
      EXPECT_EQ(sb.s_ninodes, fx_get16(img, 1024));
      EXPECT_EQ(sb.s_magic, c.version == 1 ? 0x137F : 0x2468);
      EXPECT_EQ(vol.zone_blocks, 1u << fx_get16(img, 1024 + 10)) << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err, "kxls: Disk does not contain a minix file system\n") << c.what;
    }
  }
}

TEST(load_super_block, fields_as_they_lie_on_disk) {
  fx_fs f = fx_new_fs(2, 720);
  fx_bytes img = fx_build(f);
  // Every field has a value of its own, so one read from the wrong offset or in the wrong byte
  // order shows. The magic stays 0x2468, as init_fs must accept the image first. Bytes 18 and 19
  // belong to no checked field.
  const uint8_t raw[24] = {0x34, 0x12, 0x78, 0x56, 0x02, 0x00, 0x03, 0x00, 0xcd, 0xab, 0x01, 0x00,
                           0x44, 0x33, 0x22, 0x11, 0x68, 0x24, 0xee, 0xff, 0x88, 0x77, 0x66, 0x55};
  std::memcpy(img.data() + 1024, raw, sizeof raw);
  fake_disk_scope fake;
  fake_set_image(0, img);
  part_table t;
  ASSERT_EQ(get_part(0, t), 0);
  volume vol;
  ASSERT_FALSE(seen(init_fs(0, 0, t, vol)).ended);
  ASSERT_FALSE(seen(load_super_block(vol, "r", "p")).ended);
  const super_block& sb = vol.sb;
  EXPECT_EQ(sb.s_ninodes, 0x1234);
  EXPECT_EQ(sb.s_nzones, 0x5678);
  EXPECT_EQ(sb.s_imap_blocks, 2);
  EXPECT_EQ(sb.s_zmap_blocks, 3);
  EXPECT_EQ(sb.s_firstdatazone, 0xabcd);
  EXPECT_EQ(sb.s_log_zone_size, 1);
  EXPECT_EQ(sb.s_max_size, 0x11223344u);
  EXPECT_EQ(sb.s_magic, 0x2468);
  EXPECT_EQ(sb.s_zones, 0x55667788u);
  EXPECT_EQ(vol.zone_blocks, 2u);
}

TEST(load_super_block, a_failed_read_is_reported_with_the_read_prefix) {
  fake_disk_scope fake;
  // The superblock would be sector 2014 + 2 = 2016, the first one past the disk.
  fx_bytes d = fx_new_disk(2016, {{minix, 2014, 2}});
  fake_set_image(0x80, d);
  part_table t;
  ASSERT_EQ(get_part(0x80, t), 0);
  volume vol;
  vol.drive = 0x80;
  vol.disk = test_drive_ptr(0x80);
  vol.first_sector = t[0].start;
  trapped_report r = seen(load_super_block(vol, "kxcat:readdisk", "kxcat"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kxcat:readdisk: Trying to read beyond limits of disk\n");

  // Now the superblock lies on the disk, so the scripted status is the only reason for the read to
  // fail.
  vol.first_sector = 100;
  fake_script({'R', 0x80});
  r = seen(load_super_block(vol, "kxcat:readdisk", "kxcat"));
  EXPECT_EQ(r.err, "kxcat:readdisk: Disk not ready\n");
}

// ---------------------------------------------------------------- each_minix_device

std::vector<int> visited(uint16_t drive, part_table& t, lib_status& st, int stop_after = -1) {
  std::vector<int> seen;
  st = each_minix_device(drive, t, [&](int index) {
    seen.push_back(index);
    return static_cast<int>(seen.size()) != stop_after;
  });
  return seen;
}

TEST(each_minix_device, visits_the_minix_entries_in_table_order) {
  fake_disk_scope fake;
  fx_bytes d = fx_new_disk(4000, {{minix, 100, 1000}, {dos, 1100, 100}, {minix, 1200, 1000}});
  fx_set_subparts(d, 100, {{minix, 101, 500}, {6, 601, 499}});
  fake_set_image(0x80, d);
  fake_set_image(0, fx_bytes(737280, 0));
  part_table t;
  // Starts at a value the walk must overwrite, so that the check for 0 means something.
  lib_status st = -1;
  // The DOS primary and the DOS sub-partition are no candidates; the primary holding
  // sub-partitions is one, as kxsuper -a has always reported it.
  EXPECT_EQ(visited(0x80, t, st), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(visited(0x80, t, st, 2), (std::vector<int>{0, 2})) << "the visit ends the walk";
  // A floppy without a file system has no candidate.
  EXPECT_TRUE(visited(0, t, st).empty());
  EXPECT_EQ(st, 0);
}

TEST(each_minix_device, tables_that_cannot_be_read_visit_nothing) {
  fake_disk_scope fake;
  fake_set_image(0x80, fx_new_disk(4000, {{minix, 100, 1000}}, false));
  part_table t;
  lib_status st = 0;
  EXPECT_TRUE(visited(0x80, t, st).empty());
  EXPECT_EQ(st, KX_BAD_PARTITIONING);
  EXPECT_TRUE(visited(0x81, t, st).empty());
  EXPECT_EQ(st, 7);  // no second disk
}

// ---------------------------------------------------------------- device_named_last

TEST(device_named_last, a_location_without_a_device_takes_the_one_named_last) {
  struct step {
    const char* location;
    const char* device;  // what the location is taken on
  };
  // The rows depend on their order, as each one starts from the device the rows before it left in
  // `last`. split_location itself answers fd0 for /etc/rc, but without a colon that device is
  // passed over and hd2a stays. Only a location with a colon changes what is remembered.
  const step steps[] = {
      {"/etc/rc", "fd0"},  // nothing named yet: the fallback
      {"hd2a:/usr", "hd2a"},
      {"/etc/rc", "hd2a"},
      {"", "hd2a"},
      {"hd1:", "hd1"},
      {"notes", "hd1"},
  };
  std::string last;
  for (const step& s : steps) {
    std::string device, path;
    const int r = split_location(s.location, device, path);
    EXPECT_EQ(device_named_last(r, device, last, "fd0"), s.device) << s.location;
  }
  std::string none;
  std::string device, path;
  // With nothing remembered the caller's fallback is returned, here an empty one, and not the fd0
  // that split_location filled in.
  EXPECT_EQ(device_named_last(split_location("/x", device, path), device, none, ""), "");
}

}  // namespace
