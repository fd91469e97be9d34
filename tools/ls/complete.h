// kxls's listing mode for shell completion (kxls --complete WORD): what a partly typed
// location can become.
#pragma once

// Prints, one per line, every whole word that `word` can grow into: device names with their
// colon (from the drive variables that are set, only those holding a Minix file system), and
// the entries of the directory the word's path leads to whose names begin with what follows
// its last "/", directories with a "/" after them. The device and the directory are opened
// and looked up as a listing does, against KXCWD; what cannot be opened or found has no
// completions. Returns 0.
//
// Names are printed as they are, and a name holding a line end is left out; with `escaped`
// each line is written with "\\" for a backslash and "\n" for a line end, so that such names
// are offered too.
int complete_location(const char* word, bool escaped = false);
