// SPDX-License-Identifier: MIT
// text.h - text helpers of tavosim: reading a file, and the texts of its
// messages, log lines and files.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavosim {

// The whole text of a file; nullopt when there is none. Throws InputError,
// naming the path, when it exists but cannot be read (a directory, say).
std::optional<std::string> read_file_text(const std::string &path);

// The message of a JSON library error, without its "[json.exception...]" tag.
std::string json_error_text(const nlohmann::json::exception &e);

// Texts the daemon keeps are UTF-8 (the state file is JSON).
bool is_utf8(std::string_view text);

// s in double quotes, with quotes, backslashes and control characters
// escaped, so that a message or a log line stays one line whatever a client
// sent.
std::string in_quotes(std::string_view s);

// "what: " and the text of errno, for a failed system call.
std::string errno_text(const char *what);

}  // namespace tavosim
