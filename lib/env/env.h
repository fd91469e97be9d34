// The parent environment writer: finding the environment block of the command shell that
// started the program, and setting, replacing or removing one variable in it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/disk/disk.h"

// 1 with the block's segment when the parent's environment block was found and is owned by
// the parent; 0 with `segment` 0 otherwise. Prints nothing.
int get_master_env(uint16_t& segment);

// `value` null removes the variable `name`; otherwise it is set, in place or added last. A
// failure has the prefix "set_master_env:": KX_NO_ENV_SPACE, KX_NO_MEMORY, KX_ENV_NOT_SAVED
// or KX_NO_PARENT_ENV, with what the host session tells of it as the detail.
kx_status set_master_env(const char* name, const char* value);
// The strings of the parent's environment block, in order, into `out`.
kx_status list_master_env(std::vector<std::string>& out);
