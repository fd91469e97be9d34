// Names that an image may hold and that must never act on a terminal or a shell: escape and
// control sequences, line ends, tabs, DEL, bytes that are no UTF-8, UTF-8 that is, and the
// characters a shell expands. With how a terminal is to show each of them.
#pragma once
#include <string>
#include <vector>

#include "tests/support/fixture.h"

struct unsafe_name {
  std::string name;        // the bytes on the disk
  std::string shown_c;     // on a terminal in the C locale
  std::string shown_utf8;  // on a terminal in a UTF-8 locale
  bool directory = false;
  std::string octal = {};  // kxcp's form off a terminal, control characters as \ooo; empty: the name
};

// Every name of the root of unsafe_names_fs, in the order of the listing (by bytes).
const std::vector<unsafe_name>& unsafe_names();
// The one directory among them, and the one file inside it.
const unsafe_name& unsafe_directory();
const unsafe_name& unsafe_inner_name();

// A V2 floppy with 30-character names: the unsafe names as files of five bytes in its root,
// the directory among them holding the inner name, every time 0 (1 January 1970).
fx_fs unsafe_names_fs();
