// The directory walk of kxls: one Minix directory listed in the chosen order and layout,
// its subdirectories after it under -R.
#pragma once
#include <cstdint>

#include "lib/device/volume.h"

// Longest path that a listing takes; longer ones, and sub-paths under -R that would grow
// longer, are refused with "Path too long".
constexpr size_t max_walk_path = 255;

// 0 when the directory has been listed; 1 when it, or a subdirectory under -R, could not be
// (a message has been printed). A directory that is missing or not a directory ends the tool.
int16_t do_ls(const char* path, uint16_t flags, const volume& vol);
