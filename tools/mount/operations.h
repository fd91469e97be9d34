// The requests of the kernel's FUSE client, answered from one Minix tree and never by a
// change to it. Several threads may answer at once (fuse_session_loop_mt): the reads of the
// drive run side by side, and what the answers keep between requests is locked.
#pragma once
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>

#include "lib/fs/fs.h"

// What a mount serves: the open volume and the Minix directory at the mount's root.
struct mount_tree {
  volume vol;
  uint32_t root = ROOT_INODE;
};

// The operations, for fuse_session_new with a mount_tree as its user data.
const fuse_lowlevel_ops& mount_operations();
