// The source of a tree copy that reads an open Minix file system.
#pragma once
#include <memory>

#include "tools/common/open_file.h"
#include "tools/cp/tree.h"

// What the source knows of the located file itself.
node_meta file_meta(const minix_inode& inode, uint32_t ino);

// A source over the file system of `file` (kept alive by the source); -a translates every
// regular file.
tree_source minix_source(const std::shared_ptr<minix_file>& file, bool translate);
