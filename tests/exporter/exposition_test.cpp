// SPDX-License-Identifier: MIT
// The exposition text: label escaping, and the shape of a whole scrape. The
// end-to-end cases (exporter_test.py) read it back with independent parsers;
// these cover what tavosim cannot serve, such as bytes that are not UTF-8.
#include "exposition.h"

#include <gtest/gtest.h>

namespace {

using tavo_exporter::escape_label_value;
using tavo_exporter::render;
using tavo_exporter::Scrape;

TEST(EscapeLabelValue, EscapesWhatTheFormatAsksAndKeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"up", "up"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},  // only the three are escaped
      {"gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},                            // not UTF-8: U+FFFD
      {"cut\xE2\x9C", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},            // a sequence cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto &c : cases) EXPECT_EQ(escape_label_value(c.in), c.out) << c.in;
}

TEST(Render, OneFamilyEachWithItsSamples) {
  Scrape s;
  s.up = true;
  s.duration_seconds = 0.25;
  s.errors_total = 3;
  s.samples = {{"/A/Temp", 47, {}}, {"/A/Model", std::nullopt, "NX \"2\""}, {"/A/Neg", -5, {}}};
  EXPECT_EQ(render(s, "1.2"),
            "# HELP tavo_value Value of an integer or boolean property of the daemon's tree "
            "(booleans 0 or 1).\n"
            "# TYPE tavo_value gauge\n"
            "tavo_value{path=\"/A/Temp\"} 47\n"
            "tavo_value{path=\"/A/Neg\"} -5\n"
            "# HELP tavo_text Value of a property of another type, in the value label; always 1.\n"
            "# TYPE tavo_text gauge\n"
            "tavo_text{path=\"/A/Model\",value=\"NX \\\"2\\\"\"} 1\n"
            "# HELP tavo_up 1 when the daemon answered this scrape, 0 otherwise.\n"
            "# TYPE tavo_up gauge\n"
            "tavo_up 1\n"
            "# HELP tavo_scrape_duration_seconds Time this scrape spent reading the daemon's "
            "tree.\n"
            "# TYPE tavo_scrape_duration_seconds gauge\n"
            "tavo_scrape_duration_seconds 0.250000\n"
            "# HELP tavo_scrape_errors_total Failed daemon calls, lost connections and timed-out "
            "scrapes since the exporter started.\n"
            "# TYPE tavo_scrape_errors_total counter\n"
            "tavo_scrape_errors_total 3\n"
            "# HELP tavo_exporter_build_info The exporter's version; always 1.\n"
            "# TYPE tavo_exporter_build_info gauge\n"
            "tavo_exporter_build_info{version=\"1.2\"} 1\n");
}

}  // namespace
