// SPDX-License-Identifier: MIT
// The exposition text: label escaping, and the shape of a whole scrape. The
// end-to-end cases (exporter_test.py) read it back with independent parsers;
// these cover what tavosim cannot serve, such as bytes that are not UTF-8.
#include "exposition.h"

#include <gtest/gtest.h>

#include <memory>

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

TEST(Render, EachFamilyOnceWithItsSeriesByType) {
  using tavo_exporter::Binding;
  using tavo_exporter::Family;
  using tavo_exporter::MetricType;
  auto families = std::make_shared<std::vector<Family>>(std::vector<Family>{
      {"t_temperature_celsius", "Board \"temp\"\\ in\nC.", MetricType::gauge, {}},
      {"t_frames_total", "Frames.", MetricType::counter, {}},
      {"t_link_status", "Link.", MetricType::stateset, {"up", "down"}},
      {"t_adapter_info", "Adapter.", MetricType::info, {}},
      {"t_unused", "Nothing.", MetricType::gauge, {}},
      {"t_delay_seconds", "Delay.", MetricType::gauge, {}},
  });
  Scrape s;
  s.up = true;
  s.duration_seconds = 0.25;
  s.errors_total = 3;
  s.families = families;
  s.samples = {
      {Binding{1, {{"port", "a"}}, {}, 1}, 10, {}},
      {Binding{0, {}, {}, 1}, 47, {}},
      {Binding{3, {}, "model", 1}, std::nullopt, "NX \"2\""},
      {Binding{2, {{"port", "a"}}, {}, 1}, std::nullopt, "down"},
      {Binding{1, {{"port", "b"}}, {}, 1}, -5, {}},
      {Binding{3, {}, "serial", 1}, std::nullopt, "S1"},
      {Binding{5, {}, {}, 0.001}, 1500, {}},
  };
  EXPECT_EQ(render(s, "1.2"),
            "# HELP t_temperature_celsius Board \"temp\"\\\\ in\\nC.\n"
            "# TYPE t_temperature_celsius gauge\n"
            "t_temperature_celsius 47\n"
            "# HELP t_frames_total Frames.\n"
            "# TYPE t_frames_total counter\n"
            "t_frames_total{port=\"a\"} 10\n"
            "t_frames_total{port=\"b\"} -5\n"
            "# HELP t_link_status Link.\n"
            "# TYPE t_link_status gauge\n"
            "t_link_status{port=\"a\",state=\"up\"} 0\n"
            "t_link_status{port=\"a\",state=\"down\"} 1\n"
            "# HELP t_adapter_info Adapter.\n"
            "# TYPE t_adapter_info gauge\n"
            "t_adapter_info{model=\"NX \\\"2\\\"\",serial=\"S1\"} 1\n"
            "# HELP t_delay_seconds Delay.\n"
            "# TYPE t_delay_seconds gauge\n"
            "t_delay_seconds 1.5\n"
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
