// The path folding of kxcwd: "." and ".." components taken out of an absolute path's text.
#pragma once
#include <cstddef>

// Rewrites the absolute path in `path` (a buffer of `size` bytes) in place: a "/" is put at
// its end, then every "/../" drops the component before it, then every "/./" goes. The text
// grows by one character at most. A "/../" at the start ends the program (status 1).
void normalize(char* path, size_t size);
