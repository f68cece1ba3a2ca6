// SPDX-License-Identifier: MIT
// The mapping file: what it refuses (by line), and where properties go.
// The shipped mapping on the built-in tree is compared whole by
// exporter_test.py (case mapping).
#include "mapping.h"

#include <gtest/gtest.h>

#include <functional>

#include "web_config.h"

namespace {

using tavo::DataType;
using tavo_exporter::default_metric_name;
using tavo_exporter::FileError;
using tavo_exporter::Mapping;
using tavo_exporter::MetricType;

std::string fault(const std::string &yaml) {
  try {
    Mapping::parse(yaml, "m.yml");
  } catch (const FileError &e) {
    return e.what();
  }
  return "";
}

TEST(MappingFile, FaultsNameTheLineAndTheKey) {
  const struct {
    std::string yaml, message;
  } cases[] = {
      {"metrics:\n  - match: /A\n    name: a_b\n    hlep: x\n",
       "m.yml:4: unknown key \"hlep\" in a rule"},
      {"metric:\n  - match: /A\n", "m.yml:1: unknown key \"metric\" in the mapping file"},
      {"metrics:\n  - match: /A\n    name: a_frames\n    type: counter\n    help: x\n",
       "m.yml:3: a counter's name ends in _total"},
      {"metrics:\n  - match: /A\n    name: a_total\n    help: x\n",
       "m.yml:3: only a counter's name ends in _total"},
      {"metrics:\n  - match: /A\n    name: a-b\n    help: x\n",
       "m.yml:3: \"a-b\" is not a metric name"},
      {"metrics:\n  - match: /A\n    name: a\n    type: histogram\n    help: x\n",
       "m.yml:4: type \"histogram\""},
      {"metrics:\n  - match: /A\n    name: a\n    type: stateset\n    help: x\n",
       "m.yml:2: a stateset needs its \"states\""},
      {"metrics:\n  - match: /A\n    name: a\n    type: info\n    label: m\n    help: x\n",
       "m.yml:3: an info metric's name ends in _info"},
      {"metrics:\n  - match: /A\n    name: a_info\n    type: info\n    help: x\n",
       "m.yml:2: an info metric needs the \"label\""},
      {"metrics:\n  - match: /A\n    name: a\n    help: x\n  - match: /B\n    name: a\n"
       "    type: counter\n",
       "m.yml:6: a counter's name ends in _total"},
      {"metrics:\n  - match: /A\n    name: a\n    help: x\n  - match: /B\n    name: a\n"
       "    help: y\n",
       "m.yml:6: metric a with another help text"},
      {"metrics:\n  - match: /A/*\n    name: a\n    help: x\n    labels: {p: $0}\n",
       "m.yml:5: a label's value is $N"},
      {"metrics:\n  - match: /A\n    name: a\n", "m.yml:2: metric a needs its \"help\""},
      {"metrics:\n  - match: /A\n    drop: true\n    name: a\n",
       "m.yml:4: a rule that drops takes no \"name\""},
      {"metrics:\n  - match: //A\n    drop: true\n", "m.yml:2: empty name in path pattern"},
      {"metrics: [\n", "m.yml:"},
      {"unmapped: keep\n", "m.yml:1: unmapped: \"default\" or \"drop\" expected"},
  };
  for (const auto &c : cases) {
    const std::string got = fault(c.yaml);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.yaml;
  }
}

// A file that cannot be read is named, whatever stopped it: not found, a
// directory, or a read that fails once it is open. Neither the mapping nor
// the web configuration (TLS, basic auth) is then taken to be empty.
TEST(MappingFile, OneThatCannotBeReadIsNamedAsTheWebConfigurationIs) {
  const std::function<void(const std::string &)> loaders[] = {
      [](const std::string &p) { Mapping::load(p); },
      [](const std::string &p) { tavo_exporter::WebConfig::load(p); }};
  for (const auto &load : loaders)
    for (const std::string path : {"/tmp/no/such/file.yml", "/tmp", "/proc/self/mem"}) {
      std::string got;
      try {
        load(path);
      } catch (const FileError &e) {
        got = e.what();
      }
      EXPECT_EQ(got, path + ": cannot be read");
    }
}

TEST(MappingFile, FirstRuleDecidesAndLabelsComeFromThePath) {
  const Mapping m = Mapping::parse(R"(
metrics:
  - match: /T/*/Status
    name: t_status
    type: stateset
    states: [on, off]
    labels: {target: $2}
    help: Status.
  - match: /P/*/Frames
    name: p_frames_total
    type: counter
    labels: {port: {part: 2, regex: 'Port(\d+)'}}
    help: Frames.
  - match: /T/Secretless/Status
    name: never
    help: Never reached.
  - match: /Skip/**
    drop: true
  - match: /Delay
    name: delay_seconds
    scale: 0.001
    help: Delay.
)",
                                   "m.yml");
  Mapping::Binder b(m);
  auto status = b.bind({"T", "Secretless", "Status"}, DataType::enumeration);
  ASSERT_TRUE(status);
  EXPECT_EQ((*b.families())[status->family].name, "t_status");
  EXPECT_EQ(status->labels, (tavo_exporter::Labels{{"target", "Secretless"}}));
  auto frames = b.bind({"P", "Port12", "Frames"}, DataType::integer);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->labels, (tavo_exporter::Labels{{"port", "12"}}));
  std::string why;
  EXPECT_FALSE(b.bind({"P", "Uplink", "Frames"}, DataType::integer, &why));
  EXPECT_NE(why.find("does not match its regex"), std::string::npos) << why;
  EXPECT_FALSE(b.bind({"P", "Port1", "Frames"}, DataType::string, &why));  // a counter's text
  EXPECT_FALSE(b.bind({"Skip", "A", "B"}, DataType::integer));
  EXPECT_EQ(b.bind({"Delay"}, DataType::integer)->scale, 0.001);
  // Not mapped: the default rule, for numbers only.
  auto other = b.bind({"Port", "RxFrames"}, DataType::integer);
  ASSERT_TRUE(other);
  EXPECT_EQ((*b.families())[other->family].name, "tavo_port_rx_frames");
  EXPECT_EQ((*b.families())[other->family].type, MetricType::gauge);
  EXPECT_FALSE(b.bind({"Port", "Name"}, DataType::string));
  // Two paths with one default name: the second is left out, and says why.
  EXPECT_FALSE(b.bind({"Port", "Rx_Frames"}, DataType::integer, &why));
  EXPECT_NE(why.find("is taken"), std::string::npos) << why;

  const Mapping none = Mapping::parse("unmapped: drop\n", "m.yml");
  Mapping::Binder nb(none);
  EXPECT_FALSE(nb.bind({"Port", "RxFrames"}, DataType::integer));
}

TEST(MappingFile, DefaultNamesAreSnakeCaseAndNeverLookLikeCountersOrInfo) {
  const struct {
    std::vector<std::string> names;
    std::string metric;
  } cases[] = {
      {{"Port", "Statistics", "RxFrames"}, "tavo_port_statistics_rx_frames"},
      {{"Port", "Network", "VLANId"}, "tavo_port_network_vlan_id"},
      {{"Port", "Network", "IPAddress"}, "tavo_port_network_ip_address"},
      {{"iSCSI", "Initiator", "HeaderDigest"}, "tavo_iscsi_initiator_header_digest"},
      {{"Odd \"G\\roup", "Neg"}, "tavo_odd_g_roup_neg"},
      {{"Gr\xC3\xBC\xC3\x9F"
        "e",
        "x2Y"},
       "tavo_gr_e_x2_y"},
      {{"Errors", "Total"}, "tavo_errors_total_value"},
      {{"Board", "Info"}, "tavo_board_info_value"},
  };
  for (const auto &c : cases) EXPECT_EQ(default_metric_name(c.names), c.metric);
}

}  // namespace
