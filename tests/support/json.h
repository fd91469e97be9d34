// A small reader of JSON texts, enough for the corpus manifests.
#pragma once
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// One type serves for every kind of value: kind says which member counts, and the others keep
// their defaults. Arrays fill items, objects fill fields.
struct json_value {
  enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<json_value> items;
  std::map<std::string, json_value> fields;

  bool is_null() const { return kind == null_v; }
  // Throws both for a value that is not an object and for an absent key, so an optional field
  // needs has() first.
  const json_value& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (kind != object_v || it == fields.end()) throw std::runtime_error("json: no field " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return kind == object_v && fields.count(key) > 0; }
  // Numbers are held as double, so the cast drops a fraction (2.9 gives 2), and integers above
  // 2^53 may already have been rounded.
  long long integer() const {
    if (kind != number_v) throw std::runtime_error("json: not a number");
    return static_cast<long long>(number);
  }
};

namespace json_detail {
// Recursive descent over s with i as the only state: string_text and value start at i and leave it
// just past what they read. s is a reference, so the text must outlive the parser. Testing s[i]
// when i equals s.size() is allowed and gives a zero char, which makes the punctuation checks end
// in an error.
struct parser {
  const std::string& s;
  size_t i = 0;

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(i));
  }
  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // Moves i only on a full match, so several words can be tried one after another at the same
  // place.
  bool take(const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (s.compare(i, n, word) != 0) return false;
    i += n;
    return true;
  }
  std::string string_text() {
    if (s[i] != '"') fail("string expected");
    ++i;
    std::string out;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c == '\\') {
        if (i >= s.size()) fail("bad escape");
        c = s[i++];
        switch (c) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': {
            const unsigned long code = std::strtoul(s.substr(i, 4).c_str(), nullptr, 16);
            i += 4;
            if (code < 0x80) {
              out += static_cast<char>(code);
            } else if (code < 0x800) {
              out += static_cast<char>(0xC0 | (code >> 6));
              out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
              out += static_cast<char>(0xE0 | (code >> 12));
              out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
          }
          // Covers the quote, the backslash and the slash, which stand for themselves.
          default: out += c;
        }
      } else {
        out += c;
      }
    }
    if (i >= s.size()) fail("unterminated string");
    ++i;
    return out;
  }
  json_value value() {
    space();
    if (i >= s.size()) fail("value expected");
    json_value v;
    const char c = s[i];
    if (c == '{') {
      v.kind = json_value::object_v;
      ++i;
      space();
      if (s[i] == '}') {
        ++i;
        return v;
      }
      for (;;) {
        space();
        std::string key = string_text();
        space();
        if (s[i++] != ':') fail("colon expected");
        // A repeated key keeps its last value.
        v.fields[key] = value();
        space();
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i++] != '}') fail("} expected");
        return v;
      }
    }
    if (c == '[') {
      v.kind = json_value::array_v;
      ++i;
      space();
      if (s[i] == ']') {
        ++i;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        space();
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i++] != ']') fail("] expected");
        return v;
      }
    }
    if (c == '"') {
      v.kind = json_value::string_v;
      v.text = string_text();
      return v;
    }
    if (take("null")) return v;
    if (take("true") || take("false")) {
      v.kind = json_value::bool_v;
      // One of the two words has just been passed, so its last two letters tell them apart: "true"
      // ends in ue, "false" in se.
      v.boolean = s[i - 1] == 'e' && s[i - 2] == 'u';
      return v;
    }
    char* end = nullptr;
    v.number = std::strtod(s.c_str() + i, &end);
    // strtod leaves end at its starting point when it can convert nothing.
    if (end == s.c_str() + i) fail("bad value");
    v.kind = json_value::number_v;
    i = static_cast<size_t>(end - s.c_str());
    return v;
  }
};
}  // namespace json_detail

inline json_value json_parse(const std::string& text) {
  json_detail::parser p{text};
  return p.value();
}

inline json_value json_read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("json: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return json_parse(ss.str());
}
