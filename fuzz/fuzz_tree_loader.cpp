// SPDX-License-Identifier: MIT
// Fuzz target: tavosim's tree file loader. Any text either loads or is
// refused with a InputError (the one failure the loader reports); nothing
// else may escape. A tree that loads is whole: every node is reachable from
// the root through its parent's children, tags are unique and positive, and
// a handler built on it answers a walk of the tree with valid frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "fuzz_check.h"
#include "handler.h"
#include "response_check.h"
#include "tree_file.h"

namespace {

void check_tree(const tavosim::Tree &tree) {
  FUZZ_CHECK(tree.find(tavosim::kRootTag) != nullptr);
  std::set<node_tag_t> reached;
  std::vector<node_tag_t> todo = {tavosim::kRootTag};
  while (!todo.empty()) {
    node_tag_t tag = todo.back();
    todo.pop_back();
    FUZZ_CHECK(reached.insert(tag).second);  // each node once: no cycle, no shared child
    const tavosim::Node *n = tree.find(tag);
    FUZZ_CHECK(n != nullptr && n->tag == tag && tag >= 1);
    FUZZ_CHECK(n->children.size() <= TAVO_MAX_CHILD_TAGS);
    FUZZ_CHECK(n->name.size() <= static_cast<std::size_t>(tavosim::kMaxNameChars));
    for (node_tag_t c : n->children) {
      const tavosim::Node *child = tree.find(c);
      FUZZ_CHECK(child != nullptr && child->parent == tag);
      todo.push_back(c);
    }
  }
  FUZZ_CHECK(reached.size() == tree.size());
}

// Asks the handler for the children, name, description and parent of the
// first nodes, as a client walking the tree would.
void walk(tavosim::Handler &handler, const tavosim::Tree &tree) {
  auto req = std::make_unique<api_req>();
  auto resp = std::make_unique<api_resp>();
  std::size_t asked = 0;
  for (const auto &[tag, node] : tree.nodes()) {
    if (++asked > 64) break;
    for (int api : {TAVO_API_GET_CHILD_TAGS, TAVO_API_GET_NODE_NAME, TAVO_API_GET_NODE_DESCRIPTION,
                    TAVO_API_GET_PARENT_TAG, TAVO_API_GET_PROPERTY_VAL, TAVO_API_GET_PARAM_INFO}) {
      std::memset(req.get(), 0, sizeof *req);
      req->api_number = api;
      req->api_req_u.gct.tag = tag;  // the first word of each of these bodies
      if (api == TAVO_API_GET_PROPERTY_VAL) {
        req->api_req_u.gpv.parent = node.parent;
        req->api_req_u.gpv.tag = tag;
      }
      handler.handle(*req, *resp);
      tavo_fuzz::check_response(*req, *resp);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<tavosim::TreeFile> file;
  try {
    file = tavosim::load_tree(text, "fuzz.json");
  } catch (const tavosim::InputError &) {
    return 0;  // refused, with a message: what a bad tree file gets
  }
  check_tree(file->tree);
  tavosim::Handler handler(tavosim::Model::from(std::move(*file)), tavosim::HandlerConfig{});
  walk(handler, handler.model().tree);
  return 0;
}
