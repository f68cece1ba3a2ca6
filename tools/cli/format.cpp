// SPDX-License-Identifier: MIT
#include "format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tavoctl {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kGap = 2;          // spaces between columns
constexpr std::size_t kMinFlexible = 8;  // narrowest the flexible column gets

bool continuation_byte(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Byte offset of the end of the first `columns` characters of s.
std::size_t prefix_bytes(std::string_view s, std::size_t columns) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if (!continuation_byte(static_cast<unsigned char>(s[i])) && seen++ == columns) break;
  }
  return i;
}

}  // namespace

std::size_t display_width(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return !continuation_byte(static_cast<unsigned char>(c));
  }));
}

std::string ellipsize(std::string_view s, std::size_t width) {
  if (display_width(s) <= width) return std::string(s);
  if (width == 0) return {};
  std::string out(s.substr(0, prefix_bytes(s, width - 1)));
  out += kEllipsis;
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::size_t output_width(int fd) {
  // Output for another program is never cut: a pipe has no columns.
  if (::isatty(fd) == 0) return 0;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 80;
}

void Table::print(std::ostream &out, std::size_t line_width) const {
  const std::size_t n = columns_.size();
  std::vector<std::size_t> width(n, 0);
  std::size_t flexible = n;
  for (std::size_t c = 0; c < n; ++c) {
    if (columns_[c].max_width == 0) flexible = c;
    if (show_header_) width[c] = display_width(columns_[c].header);
    for (const auto &row : rows_)
      if (c < row.size()) width[c] = std::max(width[c], display_width(row[c]));
    if (columns_[c].max_width != 0 && line_width != 0)
      width[c] = std::min(width[c], columns_[c].max_width);
  }
  if (flexible < n && line_width != 0) {
    std::size_t used = 0;
    for (std::size_t c = 0; c < n; ++c)
      if (c != flexible) used += width[c] + kGap;
    std::size_t room = line_width > used ? line_width - used : 0;
    width[flexible] = std::min(width[flexible], std::max(room, kMinFlexible));
  }
  auto line = [&](const std::vector<std::string> &cells) {
    std::string text;
    for (std::size_t c = 0; c < n; ++c) {
      std::string cell = c < cells.size() ? ellipsize(cells[c], width[c]) : std::string();
      std::string pad(width[c] - std::min(width[c], display_width(cell)), ' ');
      text += columns_[c].right ? pad + cell : cell + pad;
      if (c + 1 < n) text.append(kGap, ' ');
    }
    // Nothing follows the last cell: no trailing blanks.
    text.erase(text.find_last_not_of(' ') + 1);
    out << text << '\n';
  };
  if (show_header_) {
    std::vector<std::string> header;
    for (const auto &col : columns_) header.push_back(col.header);
    line(header);
  }
  for (const auto &row : rows_) line(row);
}

void print_fields(std::ostream &out, const std::vector<std::pair<std::string, std::string>> &fields,
                  std::size_t line_width) {
  std::size_t key_width = 0;
  for (const auto &[key, value] : fields) key_width = std::max(key_width, display_width(key));
  const std::size_t indent = key_width + kGap;
  const std::size_t room = line_width == 0                      ? SIZE_MAX
                           : line_width > indent + kMinFlexible ? line_width - indent
                                                                : kMinFlexible;
  for (const auto &[key, value] : fields) {
    out << key << std::string(indent - display_width(key), ' ');
    // Wrap at spaces; a word longer than the room is split.
    std::string_view rest = value;
    bool first = true;
    do {
      if (!first) out << '\n' << std::string(indent, ' ');
      first = false;
      std::size_t take = prefix_bytes(rest, room);
      if (take < rest.size()) {
        std::size_t space = rest.substr(0, take + 1).rfind(' ');
        if (space != std::string_view::npos && space > 0) take = space;
      }
      std::string_view piece = rest.substr(0, take);
      out << piece;
      rest.remove_prefix(take);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    } while (!rest.empty());
    out << '\n';
  }
}

}  // namespace tavoctl
