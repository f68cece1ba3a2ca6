// SPDX-License-Identifier: MIT
// text.cpp - reading a file, quoting for messages, UTF-8, JSON library
// messages.
#include "text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file_read.h"
#include "input_error.h"

namespace tavosim {

std::optional<std::string> read_file_text(const std::string &path) {
  tavo::files::ReadOutcome r = tavo::files::read_file(path);
  if (r.text) return std::move(r.text);
  if (r.opened) throw InputError(path + ": cannot be read");
  if (r.error == ENOENT) return std::nullopt;
  throw InputError(path + ": " + std::strerror(r.error));
}

std::string json_error_text(const nlohmann::json::exception &e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
  std::size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (is_control(ch)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

std::string errno_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace tavosim
