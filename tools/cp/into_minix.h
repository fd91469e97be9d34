// kxcp's copy from the host into a Minix file system, when its last argument is a Minix
// location.
#pragma once
#include <vector>

#include "tools/cp/tree.h"

// True when `target` names a location on a device (fd0:/usr, hd1:) and no source does: the
// copy goes into the Minix file system.
bool is_minix_target(const std::vector<const char*>& sources, const char* target);

// Copies the host files `sources` into the location `target`, all of them or none: the
// exit status.
int copy_into_minix(const copy_options& opt, const std::vector<const char*>& sources, const char* target);
