// SPDX-License-Identifier: MIT
#include "exposition.h"

#include <charconv>
#include <cstdio>

namespace tavo_exporter {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at the start of s, 0 when
// it is not one (overlong forms, surrogates and values past U+10FFFF are
// not well-formed).
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

void family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void append_number(std::string &out, long long n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_seconds(std::string &out, double seconds) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.6f", seconds);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void path_label(std::string &out, std::string_view metric, const Sample &s) {
  out.append(metric).append("{path=\"").append(escape_label_value(s.path)).append("\"");
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const std::size_t n = utf8_sequence(value);
    if (n == 0) {
      out.append(kReplacement);
      value.remove_prefix(1);
      continue;
    }
    if (n == 1 && value[0] == '\\') {
      out.append("\\\\");
    } else if (n == 1 && value[0] == '"') {
      out.append("\\\"");
    } else if (n == 1 && value[0] == '\n') {
      out.append("\\n");
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out;
}

std::string render(const Scrape &scrape, std::string_view version) {
  std::string out;
  out.reserve(128 + scrape.samples.size() * 64);
  family(out, "tavo_value", "gauge",
         "Value of an integer or boolean property of the daemon's tree (booleans 0 or 1).");
  for (const Sample &s : scrape.samples) {
    if (!s.number) continue;
    path_label(out, "tavo_value", s);
    out.append("} ");
    append_number(out, *s.number);
    out.append("\n");
  }
  family(out, "tavo_text", "gauge",
         "Value of a property of another type, in the value label; always 1.");
  for (const Sample &s : scrape.samples) {
    if (s.number) continue;
    path_label(out, "tavo_text", s);
    out.append(",value=\"").append(escape_label_value(s.text)).append("\"} 1\n");
  }
  family(out, "tavo_up", "gauge", "1 when the daemon answered this scrape, 0 otherwise.");
  out.append(scrape.up ? "tavo_up 1\n" : "tavo_up 0\n");
  family(out, "tavo_scrape_duration_seconds", "gauge",
         "Time this scrape spent reading the daemon's tree.");
  out.append("tavo_scrape_duration_seconds ");
  append_seconds(out, scrape.duration_seconds);
  out.append("\n");
  family(out, "tavo_scrape_errors_total", "counter",
         "Failed daemon calls, lost connections and timed-out scrapes since the exporter started.");
  out.append("tavo_scrape_errors_total ");
  append_number(out, static_cast<long long>(scrape.errors_total));
  out.append("\n");
  family(out, "tavo_exporter_build_info", "gauge", "The exporter's version; always 1.");
  out.append("tavo_exporter_build_info{version=\"")
      .append(escape_label_value(version))
      .append("\"} 1\n");
  return out;
}

}  // namespace tavo_exporter
