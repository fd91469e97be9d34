/*
 * Passes each libFuzzer input straight to fuzz_write.
 */
#include "fuzz/targets.h"

// C linkage, because libFuzzer links to this unmangled name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_write(data, size); }
