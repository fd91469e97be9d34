// The path folding of kxcwd: "." and ".." components taken out of an absolute path's text.
#pragma once
#include <cstddef>

// Rewrites the absolute path in `path` (a buffer of `size` bytes) in place: a "/" is put at
// its end, then every "/../" drops the component before it, then every "/./" goes. The text
// grows by one character at most. Returns null when the path is folded; else the line that
// refuses it (a "/../" at the start, a result too long for the buffer, no path), and the
// path is left as it was. Throws std::bad_alloc when memory runs out.
const char* normalize(char* path, size_t size);
