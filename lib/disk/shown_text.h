// Names on a Minix disk are whatever its writer put there, and paths are made of them. On a
// terminal every byte that is not part of a printable character of the locale's encoding is
// shown as "?", so that no name can move the cursor, change colours, retitle the window or
// make a line of its own; written anywhere else, names keep their bytes, so that scripts see
// the real ones.
//
// Header only: kxpwd, which links nothing of the library, shows its location with it too.
#pragma once
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

namespace shown_text_detail {
// The character type of the user's locale, without changing the program's own.
inline locale_t user_ctype() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "", locale_t{});
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t{});
  }();
  return loc;
}

struct in_user_ctype {
  locale_t before = user_ctype() ? uselocale(user_ctype()) : locale_t{};
  ~in_user_ctype() {
    if (before) uselocale(before);
  }
};

inline bool plain_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
}  // namespace shown_text_detail

// Whether descriptor `fd` is a terminal; standard output and standard error are asked once
// (or once by each of the threads that ask first at the same time: the answer is the same).
inline bool is_terminal(int fd) {
  static std::atomic<int> answer[3] = {-1, -1, -1};
  if (fd < 0 || fd > 2) return isatty(fd) == 1;
  int known = answer[fd].load(std::memory_order_relaxed);
  if (known < 0) {
    known = isatty(fd) == 1 ? 1 : 0;
    answer[fd].store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

namespace shown_text_detail {
// Calls `each(bytes, n, wc, valid)` for every character of `text` in the user's locale; a
// byte that begins no character comes alone, not valid.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  const in_user_ctype ctype;
  std::mbstate_t state{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    const bool valid = n != 0 && n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2);
    if (!valid) state = std::mbstate_t{};
    const size_t len = valid ? n : 1;
    each(text.data() + i, len, wc, valid);
    i += len;
  }
}
}  // namespace shown_text_detail

// `text` as a terminal is to show it.
inline std::string terminal_text(std::string_view text) {
  if (shown_text_detail::plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  shown_text_detail::for_each_char(text, [&](const char* bytes, size_t n, wchar_t wc, bool valid) {
    if (valid && std::iswprint(static_cast<wint_t>(wc))) {
      out.append(bytes, n);
    } else {
      out.append(n, '?');
    }
  });
  return out;
}

// The columns that `shown`, a text made by terminal_text, takes on a terminal.
inline size_t terminal_width(std::string_view shown) {
  if (shown_text_detail::plain_ascii(shown)) return shown.size();
  size_t width = 0;
  shown_text_detail::for_each_char(shown, [&](const char*, size_t, wchar_t wc, bool valid) {
    const int w = valid ? wcwidth(wc) : 1;
    width += w > 0 ? static_cast<size_t>(w) : 0;
  });
  return width;
}

// `text` as descriptor `fd` is to receive it: shown safely on a terminal, else unchanged.
inline std::string shown_text(int fd, std::string_view text) {
  return is_terminal(fd) ? terminal_text(text) : std::string(text);
}
inline std::string shown_out(std::string_view text) { return shown_text(STDOUT_FILENO, text); }
inline std::string shown_err(std::string_view text) { return shown_text(STDERR_FILENO, text); }
