// The error records of the libyal libraries (libqcow, libvmdk, libvhdi): each has its own
// type and functions of the same shape. A failure's text is the library's innermost message
// (the first of its backtrace), the one that says what in the file was wrong.
#pragma once
#include <cstddef>
#include <string>

template <class Error>
std::string yal_error_text(Error*& error, int (*sprint)(Error*, char*, size_t), void (*release)(Error**)) {
  std::string text;
  if (error) {
    char buf[2048] = {};
    if (sprint(error, buf, sizeof buf) > 0) text = buf;
    release(&error);
  }
  const size_t line = text.find('\n');
  if (line != std::string::npos) text.resize(line);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  const size_t colon = text.find(": ");
  if (colon != std::string::npos && text.compare(0, 3, "lib") == 0) text = text.substr(colon + 2);
  return text.empty() ? "unreadable" : text;
}
