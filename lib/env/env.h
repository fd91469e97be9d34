// The parent environment writer: finding the environment block of the command shell that
// started the program, and setting, replacing or removing one variable in it.
#pragma once
#include <cstdint>

// 1 with the block's segment when the parent's environment block was found and is owned by
// the parent; 0 with `segment` 0 otherwise. Prints nothing.
int get_master_env(uint16_t& segment);

// `name` null lists the parent's environment on standard output; `value` null removes the
// variable; otherwise it is set, in place or added last. Returns 0; every failure ends the
// program.
int set_master_env(const char* name, const char* value);
