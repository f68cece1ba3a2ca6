// SPDX-License-Identifier: MIT
// format.h - plain output of tavoctl: cells cut to their column with an
// ellipsis, control characters made visible, tables aligned in the
// terminal's width (whole cells when standard output is not a terminal).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavoctl {

// Columns a text takes: one per UTF-8 character.
std::size_t display_width(std::string_view s);

// s cut to at most `width` columns, its last column an ellipsis when cut.
std::string ellipsize(std::string_view s, std::size_t width);

// The daemon's text with control characters escaped ("\n", "\x1b"), so that
// no byte of it can move the cursor or recolour the terminal.
std::string printable(std::string_view s);

// Columns of the terminal on fd; 0 (no limit) when fd is no terminal.
std::size_t output_width(int fd);

struct Column {
  std::string header;
  std::size_t max_width;  // cells are cut to it; 0: takes what is left
  bool right = false;     // right-aligned (numbers)
};

// An aligned table. Every column is as wide as its widest cell up to its
// max_width; the column with max_width 0 (the last, usually) takes what is
// left of the line and its cells are cut with an ellipsis.
class Table {
 public:
  explicit Table(std::vector<Column> columns, bool show_header = true)
      : columns_(std::move(columns)), show_header_(show_header) {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }
  // line_width 0: no limit, no cell is cut.
  void print(std::ostream &out, std::size_t line_width) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
  bool show_header_;
};

// Key-value lines ("tag  12"), keys aligned; long values wrap under their
// first line, within line_width (0: no limit).
void print_fields(std::ostream &out, const std::vector<std::pair<std::string, std::string>> &fields,
                  std::size_t line_width);

}  // namespace tavoctl
