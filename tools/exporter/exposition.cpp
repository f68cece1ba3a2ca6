// SPDX-License-Identifier: MIT
#include "exposition.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tavo_exporter {
namespace {

// Turns one scrape into Prometheus text by appending to a single string, from the mapped families
// down to the exporter's own metrics. render groups the samples by family, and render_family
// writes the HELP and TYPE pair once before choosing how that family's type becomes series. A
// series is written in two halves, open_series then close_series, which must be given the same
// labels. Label values and mapped help texts pass through the escaping functions on the way, which
// rest on utf8_sequence to tell characters from stray bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at the start of s, 0 when
// it is not one (overlong forms, surrogates and values past U+10FFFF are
// not well-formed).
std::size_t utf8_sequence(std::string_view s) {
  // Reads s[0] at once, so s must not be empty. The cast to unsigned matters: where char is
  // signed, bytes from 0x80 up would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // Only the second byte's range varies with the lead byte. ED A0 80 would encode a surrogate: hi
  // drops to 0x9F, A0 lies above it, and the result is 0.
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
  // The size test comes first, so a sequence cut off at the end of s gives 0 before any byte past
  // the end is read.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

// Writes help as given, so text from the mapping must go through escape_help beforehand.
void family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void append_number(std::string &out, long long n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Fixed notation with six decimals: 0.25 becomes 0.250000.
void append_seconds(std::string &out, double seconds) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.6f", seconds);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so
// the decimal separator stays a point.
void append_double(std::string &out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// name{a="x",b="y"  (the caller closes the brace)
void open_series(std::string &out, std::string_view name, const Labels &labels) {
  out.append(name).append("{");
  bool first = true;
  for (const auto &[k, v] : labels) {
    if (!first) out.append(",");
    first = false;
    out.append(k).append("=\"").append(escape_label_value(v)).append("\"");
  }
}

// With no labels the last character of out is still the brace open_series wrote; removing it turns
// "name{" into "name 5". Nothing may be appended between the two calls.
void close_series(std::string &out, const Labels &labels, std::string_view value) {
  if (labels.empty())
    out.pop_back();  // no labels: no braces
  else
    out.append("}");
  out.append(" ").append(value).append("\n");
}

void render_family(std::string &out, const Family &f, const std::vector<const Sample *> &samples) {
  family(out, f.name, f.type == MetricType::counter ? "counter" : "gauge", escape_help(f.help));
  std::string number;
  switch (f.type) {
    case MetricType::gauge:
    case MetricType::counter:
      for (const Sample *s : samples) {
        number.clear();
        // A scale of 1 stays in integers, so values above 2^53 keep every digit. Otherwise the
        // number is multiplied as a double: 3 with scale 0.5 gives 1.5. Both branches need number
        // to be set.
        if (s->binding.scale == 1)
          append_number(number, *s->number);
        else
          append_double(number, static_cast<double>(*s->number) * s->binding.scale);
        open_series(out, f.name, s->binding.labels);
        close_series(out, s->binding.labels, number);
      }
      break;
    case MetricType::stateset:
      for (const Sample *s : samples) {
        Labels labels = s->binding.labels;
        // The state label is added once, last, and only its value is rewritten for each state. A
        // text that matches none of the family's states gives 0 in every series.
        labels.emplace_back("state", "");
        for (const std::string &state : f.states) {
          labels.back().second = state;
          open_series(out, f.name, labels);
          close_series(out, labels, s->text == state ? "1" : "0");
        }
      }
      break;
    case MetricType::info: {
      // One series for each set of fixed labels, the values as further labels.
      std::vector<Labels> series;
      for (const Sample *s : samples) {
        // Compares just the leading labels, because a series already found has info labels behind
        // them. Samples with card="0" that carry model and serial thus end up in one series
        // holding all three labels.
        auto it = std::find_if(series.begin(), series.end(), [&](const Labels &l) {
          return std::equal(s->binding.labels.begin(), s->binding.labels.end(), l.begin(),
                            l.begin() + static_cast<std::ptrdiff_t>(s->binding.labels.size()));
        });
        if (it == series.end()) it = series.insert(series.end(), s->binding.labels);
        it->emplace_back(s->binding.info_label, s->text);
      }
      for (const Labels &l : series) {
        open_series(out, f.name, l);
        close_series(out, l, "1");
      }
      break;
    }
  }
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const std::size_t n = utf8_sequence(value);
    // Only one byte is dropped per replacement, so reading resumes at the very next byte: a lone
    // FF between a and b yields a, U+FFFD, b, and the valid neighbours survive.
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

std::string escape_help(std::string_view text) {
  const std::string out = escape_label_value(text);
  // escape_label_value escapes the double quote too, which HELP keeps as
  // it is: undo exactly those escapes.
  std::string help;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Takes each escape as a pair, so the second backslash of an escaped backslash is not mistaken
    // for the start of another escape. A backslash then a quote arrives as two pairs and leaves as
    // two backslashes and a quote.
    if (out[i] == '\\' && i + 1 < out.size()) {
      if (out[i + 1] != '"') help += out[i];
      help += out[++i];
    } else {
      help += out[i];
    }
  }
  return help;
}

std::string render(const Scrape &scrape, std::string_view version) {
  std::string out;
  out.reserve(1024 + scrape.samples.size() * 64);
  // Without families the mapped part is left out, and the metrics below are still written.
  if (scrape.families) {
    // Each family's samples together, the families in the mapping's order.
    std::vector<std::vector<const Sample *>> by_family(scrape.families->size());
    // The pointers refer into scrape.samples, which stays unchanged during the call. at() throws
    // std::out_of_range if a binding's family index does not fit the families of the same scrape.
    for (const Sample &s : scrape.samples) by_family.at(s.binding.family).push_back(&s);
    for (std::size_t i = 0; i < by_family.size(); ++i)
      if (!by_family[i].empty()) render_family(out, (*scrape.families)[i], by_family[i]);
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
