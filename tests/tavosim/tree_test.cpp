// SPDX-License-Identifier: MIT
// The tree and its file: the loader, templates and subtrees.
#include <gtest/gtest.h>

#include <string>

#include "tree_file.h"

namespace tavosim {
namespace {

TEST(TavosimTree, BuiltinTreeHasRootTagsAndPaths) {
  TreeFile f = load_tree(builtin_tree_json(), "builtin.json");
  const Tree &t = f.tree;
  EXPECT_EQ(t.root().tag, 1);
  EXPECT_EQ(t.root().name, "root");
  EXPECT_EQ(t.root().parent, 0);
  EXPECT_GE(t.size(), 40u);
  EXPECT_LE(t.size(), 80u);
  for (const auto &[tag, n] : t.nodes()) {
    EXPECT_GE(tag, 1);
    EXPECT_EQ(t.resolve(t.path(tag), kRootTag), &n) << t.path(tag);
  }
  const Node *mtu = t.resolve("/Port/Network/MTU", kRootTag);
  ASSERT_NE(mtu, nullptr);
  EXPECT_EQ(mtu->type.type, DataType::integer);
  EXPECT_EQ(mtu->type.minval, 576);
  EXPECT_EQ(mtu->type.maxval, 9000);
  EXPECT_EQ(t.resolve("/Port", kRootTag)->instances, (std::vector<instance_t>{0}));
  // A name leads a client to one node, whose subtree is one instance: no
  // node may list instances that nothing can reach.
  for (const auto &[tag, n] : t.nodes())
    EXPECT_LE(n.instances.size(), 1u) << t.path(tag) << " lists instances no client can reach";
  EXPECT_TRUE(t.resolve("/Adapter/Serial", kRootTag)->readonly);
}

TEST(TavosimTree, TagsGivenAndAssignedUpwardInFileOrder) {
  TreeFile f = load_tree(R"({"nodes": [
      {"kind": "group", "name": "A", "children": [{"kind": "property", "name": "x"}]},
      {"kind": "group", "name": "B", "tag": 20},
      {"kind": "property", "name": "C", "tag": 7}]})",
                         "t.json");
  const Tree &t = f.tree;
  EXPECT_EQ(t.resolve("/A", 1)->tag, 21);
  EXPECT_EQ(t.resolve("/A/x", 1)->tag, 22);
  EXPECT_EQ(t.resolve("/B", 1)->tag, 20);
  EXPECT_EQ(t.resolve("/C", 1)->tag, 7);
  EXPECT_EQ(t.next_tag(), 23);
  EXPECT_EQ(t.root().children, (std::vector<node_tag_t>{21, 20, 7}));  // file order
}

struct BadTree {
  const char *json;
  const char *message;  // the whole message, or its start
};

#define NET(prop)                                                                                             \
  R"({"nodes":[{"kind":"group","name":"Port","children":[{"kind":"group","name":"Network","children":[)" prop \
  "]}]}]}"

TEST(TavosimTree, BadFilesNamePathAndField) {
  const BadTree cases[] = {
      BadTree{R"({"nodes": [)", "tree.json: parse error at line 1, column 12"},
      BadTree{"[]", "tree.json: /: the tree file must hold a JSON object"},
      BadTree{R"({"node": []})", "tree.json: /: \"node\": unknown field"},
      BadTree{NET(R"({"kind":"property","name":"IPAddress","datatype":"ipv6"})"),
              "tree.json: /Port/Network/IPAddress: \"datatype\": unknown type \"ipv6\""},
      BadTree{
          NET(R"({"kind":"property","name":"MTU","datatype":"integer","min":576,"max":9000,"value":100})"),
          "tree.json: /Port/Network/MTU: \"value\": \"100\" is not in 576 to 9000"},
      BadTree{NET(R"({"kind":"property","name":"DHCP","datatype":"boolean","value":"yes"})"),
              "tree.json: /Port/Network/DHCP: \"value\": \"yes\" is not true or false"},
      BadTree{NET(R"({"kind":"property","name":"Mask","datatype":"ipv4"})"),
              "tree.json: /Port/Network/Mask: \"value\": missing"},
      BadTree{NET(R"({"kind":"property","name":"S","max":300})"),
              "tree.json: /Port/Network/S: \"max\": a string value has at most 255 characters"},
      BadTree{NET(R"({"kind":"property","name":"S","min":5,"max":2,"value":"abc"})"),
              "tree.json: /Port/Network/S: \"min\": greater than \"max\""},
      BadTree{NET(R"({"kind":"property","name":"E","datatype":"enum","value":"a"})"),
              "tree.json: /Port/Network/E: \"list\": an enum needs a list of words"},
      BadTree{NET(R"({"kind":"property","name":"B","datatype":"boolean","value":true,"min":0})"),
              "tree.json: /Port/Network/B: \"min\": only string and integer values have limits"},
      BadTree{NET(R"({"kind":"property","name":"P","colour":"red"})"),
              "tree.json: /Port/Network/P: \"colour\": unknown field"},
      BadTree{NET(R"({"kind":"property","name":"P","children":[]})"),
              "tree.json: /Port/Network/P: \"children\": not a field of a property"},
      BadTree{NET(R"({"name":"P"})"), "tree.json: /Port/Network/P: \"kind\": missing"},
      BadTree{NET(R"({"kind":"node","name":"P"})"),
              "tree.json: /Port/Network/P: \"kind\": unknown kind \"node\""},
      BadTree{NET(R"({"kind":"group"})"), "tree.json: /Port/Network/[0]: \"name\": missing"},
      BadTree{NET(R"({"kind":"group","name":"a/b"})"),
              "tree.json: /Port/Network/a/b: \"name\": must not hold \"/\""},
      BadTree{NET(R"({"kind":"group","name":"N2345678901234567890123456789012345"})"),
              "tree.json: /Port/Network/N2345678901234567890123456789012345: \"name\": 35 "
              "characters, at most 34"},
      BadTree{NET(R"({"kind":"group","name":"G","tag":1})"),
              "tree.json: /Port/Network/G: \"tag\": must be 2 or more"},
      BadTree{NET(R"({"kind":"group","name":"G","tag":9},{"kind":"group","name":"H","tag":9})"),
              "tree.json: /Port/Network/H: \"tag\": 9 is given twice"},
      BadTree{NET(R"({"kind":"group","name":"G"},{"kind":"action","name":"G"})"),
              "tree.json: /Port/Network/G: \"name\": a sibling has the same name"},
      BadTree{NET(R"({"kind":"action","name":"A","params":[{"name":"p","datatype":"float"}]})"),
              "tree.json: /Port/Network/A: \"params\"[0]: \"datatype\": unknown type \"float\""},
      BadTree{
          NET(R"({"kind":"action","name":"A","params":[{"name":"a"}],"run":{"set":{"x":"{2}"}}})"),
          "tree.json: /Port/Network/A: \"run\": \"set\": \"x\": {2} names a parameter the "
          "action does not have (it has 1)"},
      BadTree{
          NET(R"({"kind":"action","name":"A","run":{"create":{"kind":"group","name":"T","tag":5}}})"),
          "tree.json: /Port/Network/A: \"run\": \"create\"[0]/T: \"tag\": created nodes take "
          "the next free tags"},
      BadTree{NET(R"({"kind":"action","name":"A","run":{"explode":true}})"),
              "tree.json: /Port/Network/A: \"run\": \"explode\": unknown field"},
      BadTree{NET(R"({"kind":"action","name":"A","params":[{},{},{},{},{},{},{}]})"),
              "tree.json: /Port/Network/A: \"params\": an action has at most 6"}};
  for (const BadTree &c : cases) {
    try {
      load_tree(c.json, "tree.json");
      ADD_FAILURE() << "loaded: " << c.json;
    } catch (const InputError &e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message);
    }
  }
}

TEST(TavosimTree, TemplatesFillNamesValuesAndDescriptionsOnly) {
  nlohmann::json tmpl = R"({"kind":"group","name":"Target{1}","description":"at {2}",
      "children":[{"kind":"property","name":"Port","datatype":"integer","value":"{3}"},
                  {"kind":"action","name":"Go","params":[{"name":"x"}],"run":{"set":{"P":"{1}"}}}]})"_json;
  nlohmann::json f = fill_template(tmpl, {"A", "10.0.0.1", "3260", "", "", ""});
  EXPECT_EQ(f["name"], "TargetA");
  EXPECT_EQ(f["description"], "at 10.0.0.1");
  EXPECT_EQ(f["children"][0]["value"], "3260");
  EXPECT_EQ(f["children"][1]["run"]["set"]["P"], "{1}");  // the action's own parameter
  EXPECT_EQ(fill_text("{1}{7}{x}{", {"a"}), "a{7}{x}{");
}

TEST(TavosimTree, SubtreeAddedWithNextTagsAndRemovedWhole) {
  TreeFile f = load_tree(R"({"nodes":[{"kind":"group","name":"G","tag":5}]})", "t.json");
  Tree &t = f.tree;
  auto added = add_subtree(t, 5, R"({"kind":"group","name":"S","children":[
      {"kind":"property","name":"a"},{"kind":"property","name":"b"}]})"_json,
                           Origin::template_fill);
  EXPECT_EQ(added, (std::vector<node_tag_t>{6, 7, 8}));
  EXPECT_EQ(t.path(8), "/G/S/b");
  // The same name again is refused, and nothing is attached.
  EXPECT_THROW(add_subtree(t, 5, R"({"kind":"group","name":"S"})"_json, Origin::template_fill),
               InputError);
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.remove(6).size(), 3u);
  EXPECT_EQ(t.size(), 2u);
  // Tags are never reused.
  EXPECT_EQ(add_subtree(t, 5, R"({"kind":"group","name":"S"})"_json, Origin::template_fill),
            (std::vector<node_tag_t>{9}));
  // A filled value is checked like any other.
  try {
    add_subtree(t, 5, R"({"kind":"property","name":"n","datatype":"integer","value":""})"_json,
                Origin::template_fill);
    FAIL();
  } catch (const InputError &e) {
    EXPECT_EQ(e.status(), TAVO_STATUS_INVALID_VALUE);
  }
}

}  // namespace
}  // namespace tavosim
