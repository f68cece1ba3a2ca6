// SPDX-License-Identifier: MIT
// text.h - text helpers of tavosim: reading a file, the texts of its
// messages, log lines and files, and the fixed-size text fields of the
// requests and answers.
#pragma once

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavosim {

// The whole text of a file; nullopt when there is none. Throws InputError,
// naming the path, when it exists but cannot be read (a directory, say).
std::optional<std::string> read_file_text(const std::string &path);

// The last part of a file path: "tree.json" of "/etc/tavosim/tree.json".
inline std::string file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A JSON value as one line of text: the control socket's commands and
// answers. Texts from the tree are checked UTF-8; one that is not is
// replaced rather than thrown on.
inline std::string control_line(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The message of a JSON library error, without its "[json.exception...]" tag.
std::string json_error_text(const nlohmann::json::exception &e);

// Texts the daemon keeps are UTF-8 (the state file is JSON).
bool is_utf8(std::string_view text);

// A control character: below space, or DEL. Node names hold none, and
// in_quotes escapes them.
inline bool is_control(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

// s in double quotes, with quotes, backslashes and control characters
// escaped, so that a message or a log line stays one line whatever a client
// sent.
std::string in_quotes(std::string_view s);

// "what: " and the text of errno, for a failed system call.
std::string errno_text(const char *what);

// The text of a field up to its first NUL, never past the field.
template <std::size_t N>
std::string field_text(const char (&f)[N]) {
  const void *nul = std::memchr(f, '\0', N);
  return std::string(f, nul ? static_cast<const char *>(nul) - f : N);
}

// Copies s into a field of N bytes, cut to N - 1 characters, NUL-terminated.
template <std::size_t N>
void put_text(char (&f)[N], std::string_view s) {
  std::size_t n = std::min(s.size(), N - 1);
  std::memcpy(f, s.data(), n);
  f[n] = '\0';
}

}  // namespace tavosim
