// The directory walk of kxls: one Minix directory listed in the chosen order and layout,
// its subdirectories after it under -R.
#pragma once
#include <cstdint>

#include "lib/device/volume.h"
#include "tools/ls/format.h"

// What do_ls returns for a failure that ends the tool (a directory that is missing or not a
// directory, one that cannot be read): its message is printed, and nothing more is listed.
constexpr int16_t LS_ENDED = 2;

// 0 when the directory has been listed; 1 when it, or a subdirectory under -R, could not be
// (a message has been printed); LS_ENDED.
// A path longer than MAX_PATH_TEXT, and under -R a sub-path that would grow longer, is
// refused with "Path too long" (the walk goes on with the next subdirectory).
int16_t do_ls(const char* path, const ls_options& opt, const volume& vol);
