// SPDX-License-Identifier: MIT
// library_client.cpp - every call of the C library once against tavosim's
// built-in tree, for the dissector test to capture.
//
// Prints on standard output one JSON document: the daemon's port and, per
// call in order, the api number and the dissector fields of its request
// (the arguments given) and of its response (what the library handed back).
// The test compares them with tshark's decoding of the same frames, so the
// frames here come from the library's own encoder and tavosim's answers.
// A response field the library does not return (106's len, say) is left
// out; every field listed must match.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tavo_api.h"

namespace {

// A JSON string of text (the tree's texts are ASCII; other bytes escaped).
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The fields of one frame: filter name and every value it takes, in order.
class Fields {
 public:
  Fields &add(const char *name, const std::string &value) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const auto &f) { return f.first == name; });
    if (it == fields_.end()) it = fields_.insert(fields_.end(), {name, {}});
    it->second.push_back(value);
    return *this;
  }
  Fields &add(const char *name, long long value) { return add(name, std::to_string(value)); }
  // Text up to its NUL, at most width bytes.
  Fields &text(const char *name, const char *text, std::size_t width) {
    return add(name, std::string(text, strnlen(text, width)));
  }

  std::string json() const {
    std::string out = "{";
    for (const auto &[name, values] : fields_) {
      if (out.size() > 1) out += ", ";
      out += quoted(name) + ": [";
      for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + quoted(values[i]);
      out += "]";
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
};

struct Call {
  int api;
  Fields request, response;
};

std::vector<Call> calls;  // in the order made

Call &record(int api, TAVO_status_t status) {
  calls.push_back({api, {}, {}});
  calls.back().response.add("tavo.status", status);
  return calls.back();
}

node_tag_t tag_of(node_tag_t parent, const char *name, int type) {
  node_tag_t tag = 0;
  TAVO_status_t rc = TAVO_get_node_tag(parent, const_cast<char *>(name), &tag, type);
  Call &c = record(TAVO_API_GET_NODE_TAG, rc);
  c.request.add("tavo.parent", parent).add("tavo.name", name).add("tavo.type", type);
  c.response.add("tavo.ret_node", tag);
  return tag;
}

void node_name(node_tag_t tag) {
  char name[TAVO_NAME_LEN] = {};
  Call &c = record(TAVO_API_GET_NODE_NAME, TAVO_get_node_name(tag, name, TAVO_NODE_ANY));
  c.request.add("tavo.tag", tag).add("tavo.type", TAVO_NODE_ANY);
  c.response.text("tavo.name", name, sizeof name);
}

void child_tags(node_tag_t tag) {
  static node_tag_t tags[TAVO_MAX_CHILD_TAGS];
  unsigned count = 0;
  Call &c =
      record(TAVO_API_GET_CHILD_TAGS, TAVO_get_child_tags(tag, tags, &count, TAVO_NODE_PROPERTY));
  c.request.add("tavo.tag", tag).add("tavo.type", TAVO_NODE_PROPERTY);
  for (unsigned i = 0; i < count; ++i) c.response.add("tavo.tag", tags[i]);
  c.response.add("tavo.count", count);
}

void param_info(node_tag_t action) {
  TAVO_param_info info{};
  Call &c = record(TAVO_API_GET_PARAM_INFO, TAVO_get_param_info(action, &info));
  c.request.add("tavo.node", action);
  c.response.add("tavo.count", info.param_count);
  for (int i = 0; i < info.param_count; ++i) {
    const TAVO_param &p = info.params[i];
    c.response.add("tavo.param.mandatory", p.mandatory)
        .text("tavo.param.name", p.param_name, sizeof p.param_name)
        .text("tavo.param.desc", p.param_desc, sizeof p.param_desc)
        .add("tavo.param.datatype", p.datatype)
        .text("tavo.param.list", p.list, sizeof p.list)
        .add("tavo.param.minval", p.minval)
        .add("tavo.param.maxval", p.maxval);
  }
}

void parent_tag(node_tag_t tag) {
  node_tag_t parent = 0;
  Call &c = record(TAVO_API_GET_PARENT_TAG, TAVO_get_parent_tag(tag, &parent));
  c.request.add("tavo.tag", tag);
  c.response.add("tavo.parent", parent);
}

void get_value(node_tag_t parent, node_tag_t tag) {
  char val[TAVO_VALUE_LEN] = {};
  Call &c =
      record(TAVO_API_GET_PROPERTY_VAL, TAVO_get_property_val(parent, tag, val, TAVO_VALUE_LEN));
  c.request.add("tavo.parent", parent).add("tavo.tag", tag);
  c.response.text("tavo.value", val, sizeof val);
}

void set_value(node_tag_t parent, node_tag_t tag, const char *value) {
  const int len = static_cast<int>(std::strlen(value)) + 1;
  Call &c = record(TAVO_API_SET_PROPERTY_VAL,
                   TAVO_set_property_val(parent, tag, const_cast<char *>(value), len));
  c.request.add("tavo.parent", parent).add("tavo.tag", tag).add("tavo.value", value);
  c.request.add("tavo.len", len);
}

void description(node_tag_t tag) {
  TAVO_node_info info{};
  Call &c = record(TAVO_API_GET_NODE_DESCRIPTION, TAVO_get_node_description(tag, &info));
  c.request.add("tavo.node", tag);
  c.response.text("tavo.desc", info.node_desc, sizeof info.node_desc)
      .add("tavo.node_type", info.node_type)
      .add("tavo.data_type", info.data_type)
      .add("tavo.minval", info.minval)
      .add("tavo.maxval", info.maxval);
}

void do_action(node_tag_t group, node_tag_t action, std::initializer_list<const char *> args) {
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
  int k = 0;
  for (const char *a : args) std::strncpy(params[k++], a, TAVO_VALUE_LEN - 1);
  static node_tag_t created[TAVO_MAX_NEW_TAGS];
  Call &c = record(TAVO_API_DO_ACTION, TAVO_do_action(group, action, params, created));
  c.request.add("tavo.context", group).add("tavo.action", action).add("tavo.flag", 1);
  for (const auto &p : params) c.request.text("tavo.param_string", p, sizeof p);
  for (int i = 0; i < TAVO_MAX_NEW_TAGS && created[i] != 0; ++i)
    c.response.add("tavo.new_tag", created[i]);
}

void valid_instances(node_tag_t parent, const char *name) {
  static int instances[TAVO_MAX_INSTANCES];
  int count = 0;
  Call &c = record(TAVO_API_GET_VALID_INSTANCES,
                   TAVO_get_valid_instances(parent, const_cast<char *>(name), instances, &count));
  c.request.add("tavo.parent", parent).add("tavo.name", name);
  c.response.add("tavo.count", count);
  for (int i = 0; i < count; ++i) c.response.add("tavo.instance", instances[i]);
}

node_tag_t persistent_nodes() {
  static node_tag_t gtags[TAVO_MAX_PERSISTENT];
  int count = TAVO_MAX_PERSISTENT;
  Call &c = record(TAVO_API_GET_PERSISTENT_NODES, TAVO_get_persistent_nodes(gtags, &count));
  c.request.add("tavo.count", TAVO_MAX_PERSISTENT);
  for (int i = 0; i < count; ++i) c.response.add("tavo.gtag", gtags[i]);
  c.response.add("tavo.count", count);
  return count > 0 ? gtags[0] : 0;
}

void persistence_info(node_tag_t node) {
  TAVO_persistency_info info{};
  Call &c = record(TAVO_API_GET_PERSISTENCE_INFO, TAVO_get_persistence_info(node, &info));
  c.request.add("tavo.node", node);
  c.response.add("tavo.context", info.context).add("tavo.action", info.action);
  for (const auto &p : info.params) c.response.text("tavo.param_string", p, sizeof p);
}

void refresh(node_tag_t group) {
  Call &c = record(TAVO_API_REFRESH_GROUP, TAVO_refresh_group(group));
  c.request.add("tavo.grp_tag", group);
}

void last_status() {
  TAVO_status_t code = 0;
  char text[TAVO_STATUS_STRING_LEN] = {};
  Call &c = record(TAVO_API_GET_LAST_STATUS, TAVO_get_last_status(&code, text));
  c.request.add("tavo.placeholder", 0);
  c.response.add("tavo.last_status", code).text("tavo.last_status_text", text, sizeof text);
}

}  // namespace

int main() {
  int port = TAVO_DEFAULT_TCP_PORT;
  (void)TAVO_get_tcp_port(&port);
  TAVO_status_t rc = TAVO_init();
  if (rc != TAVO_STATUS_SUCCESS) {
    std::fprintf(stderr, "TAVO_init: %s\n", tavo_error_strings[rc]);
    return 1;
  }
  Call &init = record(TAVO_API_INIT, rc);
  init.request.add("tavo.hierarchy", "").add("tavo.version", TAVO_LIBRARY_VERSION);

  const node_tag_t port_group = tag_of(TAVO_ROOT_TAG, "Port", TAVO_NODE_GROUP);
  const node_tag_t network = tag_of(port_group, "Network", TAVO_NODE_GROUP);
  const node_tag_t mtu = tag_of(network, "MTU", TAVO_NODE_PROPERTY);
  node_name(mtu);
  child_tags(network);
  parent_tag(mtu);
  get_value(network, mtu);
  set_value(network, mtu, "99999");  // out of range: the last status says why
  last_status();
  set_value(network, mtu, "9000");
  description(mtu);
  valid_instances(TAVO_ROOT_TAG, "Port");
  const node_tag_t iscsi = tag_of(TAVO_ROOT_TAG, "iSCSI", TAVO_NODE_GROUP);
  const node_tag_t targets = tag_of(iscsi, "Targets", TAVO_NODE_GROUP);
  const node_tag_t add = tag_of(targets, "AddTarget", TAVO_NODE_ACTION);
  param_info(add);
  do_action(targets, add, {"disk1", "10.1.2.3", "3260"});
  persistence_info(persistent_nodes());
  refresh(network);
  TAVO_exit();

  std::printf("{\"port\": %d, \"calls\": [\n", port);
  for (std::size_t i = 0; i < calls.size(); ++i)
    std::printf("  {\"api\": %d, \"request\": %s, \"response\": %s}%s\n", calls[i].api,
                calls[i].request.json().c_str(), calls[i].response.json().c_str(),
                i + 1 < calls.size() ? "," : "");
  std::printf("]}\n");
  return 0;
}
