// SPDX-License-Identifier: MIT
// The tree loader's limits: nesting (in tree and state files, checked
// before a reader could run off the stack), tags up to the maximum, sibling
// names; and state files written for another tree.
#include <gtest/gtest.h>

#include <string>

#include "state_store.h"

namespace tavosim {
namespace {

// depth groups named g, one inside the other, the innermost holding leaf.
std::string nested_groups(int depth, const std::string &leaf = "") {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += R"({"kind":"group","name":"g","children":[)";
    close += "]}";
  }
  return open + leaf + close;
}

std::string tree_of(const std::string &nodes) {
  return R"({"nodes":[)" + nodes + "]}";
}

std::string error_of(const std::string &json) {
  try {
    load_tree(json, "t.json");
  } catch (const InputError &e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(TavosimLimits, NestingIsRefusedWithAMessageNotACrash) {
  std::string path64;
  for (int i = 0; i < kMaxDepth; ++i) path64 += "/g";
  TreeFile deepest = load_tree(tree_of(nested_groups(kMaxDepth)), "t.json");
  ASSERT_NE(deepest.tree.resolve(path64, kRootTag), nullptr);
  EXPECT_EQ(deepest.tree.depth(deepest.tree.resolve(path64, kRootTag)->tag), kMaxDepth);

  const std::string brackets =
      "t.json: line 1: brackets nest more than " + std::to_string(kMaxJsonDepth) + " levels deep";
  const struct {
    std::string json;
    std::string message;  // its start
  } cases[] = {
      {tree_of(nested_groups(kMaxDepth + 1)),
       "t.json: " + path64 + "/[0]: nodes nest at most 64 levels deep"},
      // An action's template is created at the action's depth.
      {tree_of(nested_groups(kMaxDepth - 1, R"({"kind":"action","name":"A","run":{"create":)" +
                                                nested_groups(2) + "}}")),
       "t.json: " + path64.substr(2) + "/A: \"run\": \"create\"[0]/g/[0]: nodes nest at most"},
      // The issue's 600 KB file: 10,700 levels.
      {tree_of(nested_groups(10700)), brackets},
      {std::string(200000, '['), brackets},
      {"{\"nodes\":" + std::string(100000, '[') + std::string(100000, ']') + "}", brackets},
  };
  for (const auto &c : cases) {
    std::string got = error_of(c.json);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got.substr(0, 300);
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(load_tree(
      tree_of(R"({"kind":"property","name":"P","value":")" + std::string(200, '[') + "\"}"),
      "t.json"));
}

TEST(TavosimLimits, DeepStateFilesAreRefusedOrSkipped) {
  Model m = Model::from(load_tree(builtin_tree_json(), "builtin.json"));
  const std::string head = R"({"tavosim_state":2,"next_tag":100,"values":[],"deleted":[],
      "persistent":[],"created":[{"parent":1,"path":"/","node":)";
  try {
    apply_state(m, head + nested_groups(10700) + "}]}", "state.json");
    ADD_FAILURE() << "applied";
  } catch (const InputError &e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 30), "state.json: line 2: brackets n") << e.what();
  }
  // Within the brackets' limit but deeper than nodes may nest: that entry
  // is skipped, the rest applies.
  std::string groups;
  for (int i = 0; i < kMaxDepth + 1; ++i)
    groups += R"({"kind":"group","name":"g","tag":)" + std::to_string(100 + i) + R"(,"children":[)";
  for (int i = 0; i < kMaxDepth + 1; ++i) groups += "]}";
  const std::size_t before = m.tree.size();
  EXPECT_EQ(apply_state(m, head + groups + "}]}", "state.json"), 1u);
  EXPECT_EQ(m.tree.size(), before);
}

TEST(TavosimLimits, TagsUpToTheMaximumAreHandedOutOnce) {
  // The highest given beside untagged nodes: they take the tags above it.
  TreeFile f = load_tree(tree_of(R"({"kind":"property","name":"A"},
      {"kind":"property","name":"B","tag":999999997},{"kind":"property","name":"C"})"),
                         "t.json");
  EXPECT_EQ(f.tree.size(), 4u);
  EXPECT_EQ(f.tree.resolve("/A", 1)->tag, 999999998);
  EXPECT_EQ(f.tree.resolve("/B", 1)->tag, 999999997);
  EXPECT_EQ(f.tree.resolve("/C", 1)->tag, kMaxTag);
  EXPECT_FALSE(f.tree.tags_left(1));
  // No tag is left for a node created at run time.
  Tree full = f.tree;
  EXPECT_THROW(add_subtree(full, kRootTag, nlohmann::json::parse(R"({"kind":"group","name":"D"})"),
                           Origin::template_fill),
               InputError);
  EXPECT_EQ(full.size(), 4u);

  // The maximum itself, given, with nothing untagged: it loads.
  EXPECT_EQ(load_tree(tree_of(R"({"kind":"property","name":"M","tag":999999999})"), "t.json")
                .tree.resolve("/M", 1)
                ->tag,
            kMaxTag);
  // The maximum beside untagged nodes: no tag above it, a clear refusal
  // (once, untagged nodes took the given tags and nodes vanished).
  EXPECT_EQ(error_of(tree_of(R"({"kind":"property","name":"A"},
      {"kind":"property","name":"B","tag":999999999},{"kind":"group","name":"C",
       "children":[{"kind":"property","name":"D","tag":5}]})")),
            "t.json: /: 2 nodes without a tag, and 0 tags above the highest given (999999999) "
            "up to 999999999: give them tags, or lower the highest");
  // Tagged nodes do not count against the tags left.
  EXPECT_NO_THROW(load_tree(tree_of(R"({"kind":"property","name":"A","tag":999999990},
      {"kind":"property","name":"B","tag":999999998},{"kind":"property","name":"C"})"),
                            "t.json"));
}

TEST(TavosimLimits, SiblingNamesAreUniqueWhateverTheyHold) {
  auto group = [](const char *name) {
    return std::string(R"({"kind":"group","name":")") + name + "\"}";
  };
  // In the file: '{' is an ordinary character of a name ("{1}" would name
  // a parameter, which only templates have).
  for (const char *name : {"a{", "{x}", "{", "{7}"}) {
    SCOPED_TRACE(name);
    const std::string two = group(name) + "," + group(name);
    EXPECT_NE(error_of(tree_of(R"({"kind":"group","name":"G","children":[)" + two + "]}"))
                  .find("a sibling has the same name"),
              std::string::npos);
    EXPECT_NE(error_of(tree_of(two)).find("a sibling has the same name"), std::string::npos);
  }
  // In a template: equal texts fill in to one name.
  for (const char *name : {"{1}", "a{", "{1}-{1}"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(error_of(tree_of(
                           R"({"kind":"action","name":"A","params":[{"name":"p"}],"run":{"create":
                  {"kind":"group","name":"T","children":[)" +
                           group(name) + "," + group(name) + "]}}}"))
                  .find("a sibling has the same name"),
              std::string::npos);
  }
}

// Tags 5..7 are /X, /X/v and /Z in one tree and other nodes in the other.
constexpr const char *kTreeA = R"({"nodes":[
    {"kind":"group","name":"X","tag":5,"children":[{"kind":"property","name":"v","tag":6,"value":"a"}]},
    {"kind":"property","name":"Z","tag":7}]})";
constexpr const char *kTreeB = R"({"nodes":[
    {"kind":"group","name":"Y","tag":5,"children":[{"kind":"property","name":"v","tag":6,"value":"b"}]},
    {"kind":"group","name":"W","tag":7}]})";

TEST(TavosimLimits, AStateFileForAnotherTreeDeletesAndChangesNothing) {
  Model a = Model::from(load_tree(kTreeA, "a.json"));
  a.set_value(*a.tree.find(6), "changed");
  a.remove(7);
  const std::string state = state_to_json(a).dump();

  Model b = Model::from(load_tree(kTreeB, "b.json"));
  EXPECT_EQ(apply_state(b, state, "state.json"), 2u);  // the value and the deletion
  EXPECT_EQ(b.tree.size(), 4u);
  EXPECT_EQ(b.tree.resolve("/Y/v", 1)->value, "b");
  EXPECT_NE(b.tree.resolve("/W", 1), nullptr);

  Model again = Model::from(load_tree(kTreeA, "a.json"));
  EXPECT_EQ(apply_state(again, state, "state.json"), 0u);
  EXPECT_EQ(again.tree.resolve("/X/v", 1)->value, "changed");
  EXPECT_EQ(again.tree.resolve("/Z", 1), nullptr);

  // A file of the old format names nodes by tag alone: refused, not guessed.
  try {
    apply_state(b,
                R"({"tavosim_state":1,"next_tag":8,"values":{},"deleted":[7],"created":[],
                    "persistent":[]})",
                "state.json");
    ADD_FAILURE() << "applied";
  } catch (const InputError &e) {
    EXPECT_NE(std::string(e.what()).find("format 1"), std::string::npos) << e.what();
  }
  EXPECT_NE(b.tree.find(7), nullptr);
}

}  // namespace
}  // namespace tavosim
