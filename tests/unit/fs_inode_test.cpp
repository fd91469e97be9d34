// Inode positions, the V2 record byte for byte, the widening of V1 inodes.
#include <cstring>

#include "tests/unit/fs_support.h"

namespace {

// A file system with `count` files in the root, file k (inode k + 1) of k bytes.
fx_fs many_files(int version, int count, uint16_t ninodes) {
  fx_fs fs = fx_new_fs(version, 1440, ninodes);
  for (int k = 1; k <= count; ++k) {
    const uint16_t ino = fx_file(fs, 1, "f" + std::to_string(k), std::string(static_cast<size_t>(k), 'x'));
    // Size, owner and time all follow from k, so a neighbouring inode fetched by mistake shows in
    // each: inode 16 is file 15, with size 15 and uid 115.
    fx_at(fs, ino).uid = static_cast<uint16_t>(100 + k);
    fx_at(fs, ino).mtime = 1000 + k;
  }
  return fs;
}

TEST(fetch_inode, v2_inodes_16_and_17_lie_in_two_blocks) {
  fake_disk_scope fake;
  fx_fs f = many_files(2, 20, 64);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  // Blocks 0 and 1 come before the bitmaps, which take one block each here, so the table starts at
  // 4. The sector numbers below rest on this.
  ASSERT_EQ(fx_inode_table_block(f), 4u);

  // A block holds 16 inodes of 64 bytes. Numbers start at 1, so inode 16 is at index 15, byte 960,
  // the last place in the first block.
  inode_ptr i16 = must_fetch(m.vol, 16);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{8, 2}}));  // block 4
  // Bytes 960 to 1023 of the block, byte for byte.
  EXPECT_EQ(std::memcmp(i16.get(), img.data() + 4 * 1024 + 960, 64), 0);
  EXPECT_EQ(i16->i_size, 15);
  EXPECT_EQ(i16->i_uid, 115);

  fake_clear_log();
  inode_ptr i17 = must_fetch(m.vol, 17);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{10, 2}}));  // block 5, bytes 0 to 63
  // The comparison works on raw memory, so minix_inode must keep the exact layout of the V2 record
  // on disk.
  EXPECT_EQ(std::memcmp(i17.get(), img.data() + 5 * 1024, 64), 0);
  EXPECT_EQ(i17->i_size, 16);
}

TEST(fetch_inode, v1_inodes_32_and_33_lie_in_two_blocks) {
  fake_disk_scope fake;
  fx_fs f = many_files(1, 40, 64);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);

  // V1 inodes take 32 bytes, 32 to a block, so the border lies between inodes 32 and 33: index 31
  // is byte 992.
  inode_ptr i32 = must_fetch(m.vol, 32);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{8, 2}}));
  EXPECT_EQ(i32->i_size, 31);
  EXPECT_EQ(i32->i_uid, 131);
  EXPECT_EQ(i32->i_mtime, 1031);
  // The on-disk V1 inode at bytes 992 to 1023.
  EXPECT_EQ(fx_get16(img, 4 * 1024 + 992 + 2), 131);

  fake_clear_log();
  inode_ptr i33 = must_fetch(m.vol, 33);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{10, 2}}));
  EXPECT_EQ(i33->i_size, 32);
}

TEST(fetch_inode, the_root_is_read_from_block_4_of_the_partition) {
  // Start 63 shows that the partition's offset is added in sectors: block 4 is then read at 63 + 8
  // = 71.
  for (uint32_t start : {0u, 63u}) {
    fake_disk_scope fake;
    fx_fs f = fx_new_fs(2);
    const fx_bytes img = fx_build(f);
    mounted_fs m(img, start);
    inode_ptr root = must_fetch(m.vol, ROOT_INODE);
    EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{start + 8, 2}})) << start;
    EXPECT_TRUE(is_directory(root->i_mode));
    // Two directory entries of 16 bytes, "." and "..".
    EXPECT_EQ(root->i_size, 32);
  }
}

TEST(fetch_inode, the_inode_table_follows_both_bitmaps) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  // The bitmap sizes must be set before fx_build, which lays out the image from them.
  f.imap_blocks = 2;
  f.zmap_blocks = 3;
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  inode_ptr root = must_fetch(m.vol, ROOT_INODE);
  EXPECT_EQ(fs_reads(), (std::vector<fs_read>{{14, 2}}));  // block 2 + 2 + 3
  EXPECT_TRUE(is_directory(root->i_mode));
}

TEST(fetch_inode, numbers_outside_the_inode_table_are_refused) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2, 1440, 32);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  // The table holds 1 to 32. Tested are 0, the first number past the end, and the largest that 16
  // bits can hold.
  for (uint16_t n : {0, 33, 65535}) {
    inode_ptr p;
    const trapped_report r = seen(fetch_inode(m.vol, n, p));
    EXPECT_TRUE(r.ended) << n;
    EXPECT_EQ(r.prefix, "get_inode");
    EXPECT_EQ(r.code, KX_BAD_INODE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(r.err, "get_inode: Inode number outside the inode table\n") << n;
  }
  // The number is checked before any sector is worked out, so a refused one costs no read.
  EXPECT_TRUE(fs_reads().empty());
  inode_ptr last = must_fetch(m.vol, 32);  // the last one is fine
  // Inode 32 was never used, so mode 0 shows that fetching does not demand an inode in use.
  EXPECT_EQ(last->i_mode, 0);
}

TEST(fetch_inode, a_failed_read_is_reported_with_get_inode) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(2);
  const fx_bytes img = fx_build(f);
  mounted_fs m(img);
  fake_script({'R', 0x20});
  inode_ptr p;
  const trapped_report r = seen(fetch_inode(m.vol, ROOT_INODE, p));
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(p, nullptr);
  // The message gives the code in decimal: 0x20 is 32.
  EXPECT_EQ(r.err, "get_inode: Error number 32\n");
}

TEST(v1_to_v2, widens_every_field_unchanged) {
  v1_inode old{};
  old.i_mode = 0100755;
  // 65000, like 200, 130 and 65535 below, has the top bit of its V1 field set, so widening it as a
  // signed value would turn it negative.
  old.i_uid = 65000;
  old.i_size = 123456;
  old.i_mtime = 912501000;
  old.i_gid = 200;
  old.i_nlinks = 130;
  for (int i = 0; i < 9; ++i) old.i_zone[i] = static_cast<uint16_t>(1000 + i);
  old.i_zone[8] = 65535;
  const minix_inode w = v1_to_v2(old);
  const minix_inode* n = &w;
  EXPECT_EQ(n->i_mode, 0100755);
  EXPECT_EQ(n->i_uid, 65000);
  EXPECT_EQ(n->i_size, 123456);
  EXPECT_EQ(n->i_gid, 200);
  EXPECT_EQ(n->i_nlinks, 130);
  // A V1 inode has a single time, which has to fill all three of the V2 record.
  EXPECT_EQ(n->i_atime, 912501000);
  EXPECT_EQ(n->i_mtime, 912501000);
  EXPECT_EQ(n->i_ctime, 912501000);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(n->i_zone[i], 1000u + i);
  EXPECT_EQ(n->i_zone[8], 65535u);
  // V1 has only 9 zone slots, so the triple-indirect slot must come out as 0 and not as leftover
  // memory.
  EXPECT_EQ(n->i_zone[9], 0u);
  EXPECT_EQ(old.i_gid, 200);  // the V1 record is left as it was
}

TEST(fetch_inode, a_v1_inode_from_disk_is_widened) {
  fake_disk_scope fake;
  fx_fs f = fx_new_fs(1);
  const uint16_t ino = fx_file(f, 1, "x", "hello");
  fx_at(f, ino).gid = 200;
  fx_at(f, ino).nlinks = 130;
  fx_at(f, ino).mtime = 777;
  fx_bytes img = fx_build(f);
  // Set in the image after the build. The 5 bytes of the file need only slot 0, so slot 8 is never
  // followed here.
  fx_set_zone(f, img, ino, 8, 65535);
  mounted_fs m(img);
  inode_ptr n = must_fetch(m.vol, ino);
  EXPECT_EQ(n->i_gid, 200);
  EXPECT_EQ(n->i_nlinks, 130);
  EXPECT_EQ(n->i_atime, 777);
  EXPECT_EQ(n->i_ctime, 777);
  EXPECT_EQ(n->i_zone[8], 65535u);
  EXPECT_EQ(n->i_zone[9], 0u);
  EXPECT_EQ(n->i_size, 5);
}

TEST(zone_sizes, blocks_and_entries_per_zone) {
  struct zone_case {
    int version;
    int16_t log_zone_size;
    uint32_t zone_blocks, index_entries;
  };
  // A zone has 2 to the power log_zone_size blocks, and its entries take 4 bytes in V2 and 2 in
  // V1: a V2 zone of 2048 bytes holds 512, a V1 zone of that size 1024.
  const zone_case cases[] = {{2, 0, 1, 256}, {2, 1, 2, 512}, {1, 1, 2, 1024}, {1, 0, 1, 512}};
  for (const zone_case& c : cases) {
    super_block sb{};
    sb.s_ninodes = 1;
    sb.s_imap_blocks = 1;
    sb.s_zmap_blocks = 1;
    sb.s_log_zone_size = c.log_zone_size;
    // V1 keeps its zone count in s_nzones and V2 in s_zones; setting both lets one super block
    // serve every case.
    sb.s_nzones = 1440;
    sb.s_zones = 1440;
    volume vol;
    // vol is filled in by this call, so the test stops here on a refusal rather than compare unset
    // values.
    ASSERT_TRUE(accept_super_block(sb, fs_variant{c.version, 14, false}, vol));
    EXPECT_EQ(vol.zone_blocks, c.zone_blocks);
    EXPECT_EQ(vol.index_entries, c.index_entries);
  }
}

}  // namespace
