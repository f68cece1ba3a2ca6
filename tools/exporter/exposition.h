// SPDX-License-Identifier: MIT
// exposition.h - a scrape's result in the Prometheus text exposition format
// (version 0.0.4): one HELP and one TYPE line per metric family, then its
// samples, label values escaped as the format asks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapping.h"

namespace tavo_exporter {

// One property read in a scrape, and where it goes.
struct Sample {
  Binding binding;
  std::optional<long long> number;  // integers and booleans (0/1)
  std::string text;                 // every other type: the value as sent
};

// What a scrape found out.
struct Scrape {
  bool up = false;                 // the daemon answered this scrape
  double duration_seconds = 0;     // time spent on the daemon's side
  std::uint64_t errors_total = 0;  // errors met in scrapes since the start
  std::vector<Sample> samples;     // in tree order, each path once
  // The families the samples' bindings name (from the walk that found them).
  std::shared_ptr<const std::vector<Family>> families;
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format carries it between double quotes: backslash,
// double quote and line feed escaped; bytes that are not UTF-8 (the daemon
// sends any bytes) replaced by U+FFFD, as the format's text must be UTF-8.
[[nodiscard]] std::string escape_label_value(std::string_view value);

// A HELP text as the format carries it: backslash and line feed escaped.
[[nodiscard]] std::string escape_help(std::string_view text);

// The whole exposition of a scrape.
[[nodiscard]] std::string render(const Scrape &scrape, std::string_view version);

}  // namespace tavo_exporter
