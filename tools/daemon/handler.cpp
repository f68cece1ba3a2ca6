// SPDX-License-Identifier: MIT
// handler.cpp - the daemon's answers: one function per api number, and the
// table of what tavosim adds to each of the library's rows. Around them,
// each in its own file: steering.cpp, state_saving.cpp, fault_match.cpp
// and log_lines.cpp.
#include "handler.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "backend_api.h"
#include "tavo_api_table.h"
#include "tavo_pack.h"

namespace tavosim {
namespace {

// "Invalid value. Please use valid value."
constexpr int kBackendInvalidValue = 1;

// The type selector of api 101 .. 103: 0 any kind, 1 .. 3 one kind.
constexpr int kSelectorAny = TAVO_NODE_ANY;
constexpr int kSelectorLastKind = TAVO_NODE_ACTION;
constexpr int kSelectorLastReserved = 7;

bool kind_matches(Kind k, int selector) {
  return selector == kSelectorAny || selector == static_cast<int>(k);
}

std::string no_node_with_tag(node_tag_t tag) {
  return "no node with tag " + std::to_string(tag);
}

// The node at tag when it is of kind k; nullptr, and in why "no node with
// tag N" or "PATH is not a group", when it is not.
const Node *node_of_kind(const Tree &t, node_tag_t tag, Kind k, std::string &why) {
  const Node *n = t.find(tag);
  if (n == nullptr) {
    why = no_node_with_tag(tag);
  } else if (n->kind != k) {
    why = t.path(tag) + (k == Kind::action ? " is not an " : " is not a ") +
          std::string(kind_name(k));
    n = nullptr;
  }
  return n;
}

}  // namespace

Handler::Handler(Model model, HandlerConfig config)
    : model_(std::move(model)), loaded_(model_), config_(std::move(config)) {
  for (FaultRule &f : config_.faults) f.id = next_fault_id_++;
}

Handler::Result Handler::fail(TAVO_status_t code, const std::string &detail) const {
  std::string base = code >= 0 && code < TAVO_STATUS_COUNT ? tavo_error_strings[code] : "Error";
  return {code, detail.empty() ? base : base + ": " + detail, ""};
}

Handler::Result Handler::backend_fail(TAVO_status_t code, int message,
                                      const std::string &detail) const {
  return {code, std::string(tavo_backend_error_strings[message]) + " " + detail, ""};
}

namespace {

// The bytes of the response body of an api number: only those need
// clearing (an answer is up to 16 KB, most are a few bytes).
std::size_t body_size(int api) {
  const tavo::api::Row *row = tavo::api::find(api);
  return row != nullptr ? row->response_size : sizeof(api_resp::api_resp_u);
}

}  // namespace

Disposition Handler::handle(const api_req &req, api_resp &resp) {
  std::memset(&resp.api_resp_u, 0, body_size(req.api_number));
  resp.api_number = req.api_number;
  Disposition d;
  const FaultRule *f = fault_for(req);
  Result r;
  if (f != nullptr && f->status) {
    // The request is not carried out; the answer carries the chosen status.
    r = fail(*f->status, "");
    if (!f->text.empty()) r.text = f->text;
    r.log = "(fault)";
  } else {
    try {
      r = dispatch(req, resp);
    } catch (const std::exception &e) {  // out of memory, say: refuse, keep serving
      std::memset(&resp.api_resp_u, 0, body_size(req.api_number));
      r = fail(TAVO_STATUS_FAILURE, std::string("internal error: ") + e.what());
    }
  }
  if (f != nullptr) {
    d.delay_ms = f->delay_ms;
    d.close = f->close;
    d.close_after = f->close_after;
  }

  // Every answer carries its status in the api number's own body.
  if (const tavo::api::Row *api = tavo::api::find(req.api_number)) *api->status(resp) = r.status;
  const Row *row = find_row(req.api_number);
  if (row == nullptr || !row->keeps_last_status) {
    last_code_ = r.status;
    last_text_ = r.status == TAVO_STATUS_SUCCESS ? tavo_error_strings[0] : r.text;
    if (last_text_.size() >= TAVO_STATUS_STRING_LEN) last_text_.resize(TAVO_STATUS_STRING_LEN - 1);
  }

  if (config_.log) log_line(req, r);
  return d;
}

Handler::Result Handler::dispatch(const api_req &req, api_resp &resp) {
  if (const Row *row = find_row(req.api_number))
    return row->answer(*this, req.api_req_u, resp.api_resp_u);
  // No frame carries another number (the envelope filter refuses it); a
  // record given directly is answered as not implemented.
  return fail(TAVO_STATUS_NOT_IMPLIMENTED, "api number " + std::to_string(req.api_number));
}

Handler::Result Handler::get_last_status(tavo_get_last_status_resp &a) const {
  a.last_status_code = last_code_;
  put_text(a.last_status_string, last_text_);
  return {};
}

Handler::Result Handler::init(const tavo_init_req &r) const {
  std::string version = field_text(r.libtavo_version);
  if (version != config_.accept_version)
    return fail(TAVO_STATUS_VERSION_MISMATCH, "client " + in_quotes(version) + ", daemon accepts " +
                                                  in_quotes(config_.accept_version));
  std::string hierarchy = field_text(r.hierarchy);
  if (!hierarchy.empty() && hierarchy != "root")
    return fail(TAVO_STATUS_INVALID_VALUE, "unknown hierarchy " + in_quotes(hierarchy));
  return {};
}

namespace {

// Checks the type selector; success when it names any kind or one kind.
TAVO_status_t selector_status(int type) {
  if (type >= kSelectorAny && type <= kSelectorLastKind) return TAVO_STATUS_SUCCESS;
  if (type > kSelectorLastKind && type <= kSelectorLastReserved) return TAVO_STATUS_NOT_IMPLIMENTED;
  return TAVO_STATUS_INVALID_VALUE;
}

}  // namespace

#define TAVOSIM_CHECK_SELECTOR(type)                                         \
  do {                                                                       \
    if (TAVO_status_t s_ = selector_status(type); s_ != TAVO_STATUS_SUCCESS) \
      return fail(s_, "type selector " + std::to_string(type));              \
  } while (0)

Handler::Result Handler::get_node_tag(const tavo_get_node_tag_req &r,
                                      tavo_get_node_tag_resp &a) const {
  TAVOSIM_CHECK_SELECTOR(r.type);
  const Tree &t = model_.tree;
  if (t.find(r.parent) == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.parent));
  std::string name = field_text(r.name);
  const Node *n = t.child(r.parent, name);
  if (n == nullptr || !kind_matches(n->kind, r.type))
    return fail(TAVO_STATUS_INVALID_VALUE,
                t.path(r.parent) + " has no child " + in_quotes(name) +
                    (r.type == kSelectorAny ? "" : " of type " + std::to_string(r.type)));
  a.ret_node = n->tag;
  return {TAVO_STATUS_SUCCESS, "", "tag=" + std::to_string(n->tag)};
}

Handler::Result Handler::get_node_name(const tavo_get_node_name_req &r,
                                       tavo_get_node_name_resp &a) const {
  TAVOSIM_CHECK_SELECTOR(r.type);
  const Node *n = model_.tree.find(r.tag);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.tag));
  if (!kind_matches(n->kind, r.type))
    return fail(TAVO_STATUS_INVALID_VALUE,
                model_.tree.path(r.tag) + " is a " + std::string(kind_name(n->kind)));
  put_text(a.name, n->name);
  return {TAVO_STATUS_SUCCESS, "", in_quotes(n->name)};
}

Handler::Result Handler::get_child_tags(const tavo_get_child_tags_req &r,
                                        tavo_get_child_tags_resp &a) const {
  TAVOSIM_CHECK_SELECTOR(r.type);
  const Node *n = model_.tree.find(r.tag);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.tag));
  u_int count = 0;
  for (node_tag_t c : n->children) {
    const Node *k = model_.tree.find(c);
    // A group never holds more children than the answer can list.
    if (k != nullptr && kind_matches(k->kind, r.type) && count < TAVO_MAX_CHILD_TAGS)
      a.tags[count++] = c;
  }
  a.count = count;
  return {TAVO_STATUS_SUCCESS, "", "count=" + std::to_string(count)};
}

Handler::Result Handler::get_param_info(const tavo_get_param_info_req &r,
                                        tavo_get_param_info_resp &a) const {
  std::string why;
  const Node *n = node_of_kind(model_.tree, r.node, Kind::action, why);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, why);
  TAVO_param_info info{};
  const auto &params = n->action->params;
  info.param_count = static_cast<int>(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    TAVO_param &p = info.params[i];
    p.mandatory = params[i].mandatory ? 1 : 0;
    put_text(p.param_name, params[i].name);
    put_text(p.param_desc, params[i].description);
    p.datatype = static_cast<unsigned char>(params[i].type.type);
    put_text(p.list, params[i].type.list);
    p.minval = params[i].type.minval;
    p.maxval = params[i].type.maxval;
  }
  a.count = tavo::pack_param_records(info, a.param_info);
  return {TAVO_STATUS_SUCCESS, "", "count=" + std::to_string(a.count)};
}

Handler::Result Handler::get_parent_tag(const tavo_get_parent_tag_req &r,
                                        tavo_get_parent_tag_resp &a) const {
  const Node *n = model_.tree.find(r.tag);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.tag));
  a.parent = n->parent;  // 0 for the root
  return {TAVO_STATUS_SUCCESS, "", "parent=" + std::to_string(n->parent)};
}

namespace {

// Finds the property tag under parent, or says why not.
const Node *property_of(const Tree &t, node_tag_t parent, node_tag_t tag, std::string &why) {
  const Node *n = node_of_kind(t, tag, Kind::property, why);
  if (n != nullptr && n->parent != parent) {
    why = t.path(tag) + " is not a child of tag " + std::to_string(parent);
    return nullptr;
  }
  return n;
}

}  // namespace

Handler::Result Handler::get_property_val(const tavo_get_property_val_req &r,
                                          tavo_get_property_val_resp &a) const {
  std::string why;
  const Node *n = property_of(model_.tree, r.parent, r.tag, why);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, why);
  put_text(a.val, n->value);
  a.len = static_cast<int>(std::strlen(a.val));
  return {TAVO_STATUS_SUCCESS, "", in_quotes(n->value)};
}

Handler::Result Handler::set_property_val(const tavo_set_property_val_req &r) {
  std::string why;
  const Node *found = property_of(model_.tree, r.parent, r.tag, why);
  if (found == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, why);
  Node &n = *model_.tree.find(r.tag);
  const std::string path = model_.tree.path(r.tag);
  if (n.readonly) return fail(TAVO_STATUS_READONLY, path);
  // The value is the text of val; the client's len is not used (a client
  // may state any length, and the text is what the daemon keeps).
  std::string value = field_text(r.val);
  if (value.size() > static_cast<std::size_t>(kMaxValueChars))
    return fail(TAVO_STATUS_INVALID_SIZE, path + ": the value has no terminator in its field");
  Verdict v = check_value(n.type, value);
  if (!v) {
    // The property's own back-end message, or the back-end's "Invalid
    // value" where it fits, else the status code's text.
    if (n.message || v.status == TAVO_STATUS_INVALID_VALUE)
      return backend_fail(v.status, n.message.value_or(kBackendInvalidValue), path + ": " + v.why);
    return fail(v.status, path + ": " + v.why);
  }
  std::string old = model_.set_value(n, value);
  Result res{TAVO_STATUS_SUCCESS, "", in_quotes(value)};
  commit(res, [&] { n.value = std::move(old); });
  return res;
}

Handler::Result Handler::get_node_description(const tavo_get_node_description_req &r,
                                              tavo_get_node_description_resp &a) const {
  const Node *n = model_.tree.find(r.node);
  if (n == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.node));
  TAVO_node_info &i = a.node_info;
  put_text(i.node_desc, n->description);
  i.node_type = static_cast<unsigned char>(n->kind);
  i.data_type = static_cast<unsigned char>(n->type.type);
  i.minval = n->type.minval;
  i.maxval = n->type.maxval;
  return {TAVO_STATUS_SUCCESS, "", std::string(kind_name(n->kind))};
}

Handler::Result Handler::do_action(const tavo_do_action_req &r, tavo_do_action_resp &a) {
  const Tree &t = model_.tree;
  std::string why;
  const Node *ctx = node_of_kind(t, r.context_group_tag, Kind::group, why);
  if (ctx == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, why);
  const Node *act = node_of_kind(t, r.action, Kind::action, why);
  if (act == nullptr) return fail(TAVO_STATUS_INVALID_VALUE, why);
  if (act->parent != ctx->tag)
    return fail(TAVO_STATUS_INVALID_VALUE,
                t.path(act->tag) + " is not an action of " + t.path(ctx->tag));
  const std::string path = t.path(act->tag);
  const std::optional<int> message = act->message;

  tavo::ParamRow rows[TAVO_MAX_PARAMS];
  tavo::unpack_param_block(r.params, rows);
  std::array<std::string, TAVO_MAX_PARAMS> sent;
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
    sent[i] = rows[i];
    // All six are kept when the call is persistent.
    if (!is_utf8(sent[i]))
      return fail(TAVO_STATUS_INVALID_VALUE,
                  path + ": parameter " + std::to_string(i + 1) + " is not UTF-8 text");
  }

  // The values the action works with: each row, or the parameter's default
  // for an empty one. Rows past the declared parameters are not looked at.
  const auto &params = act->action->params;
  std::vector<std::string> values(sent.begin(), sent.end());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param &p = params[i];
    if (values[i].empty()) {
      if (p.mandatory) return fail(TAVO_STATUS_MISSING_MANDATORY_PARAM, path + ": " + p.name);
      if (p.default_value) values[i] = *p.default_value;
      if (values[i].empty()) continue;
    }
    Verdict v = check_value(p.type, values[i]);
    if (!v) return fail(v.status, path + ": " + p.name + ": " + v.why);
  }

  // Run on a copy: a step that fails, or a state file that cannot be
  // written, leaves the daemon as it was.
  Model before = model_;
  std::vector<node_tag_t> created;
  Result res;
  try {
    res = run_action(*act, r.context_group_tag, values, sent, created);
  } catch (const std::exception &e) {
    res = fail(TAVO_STATUS_FAILURE, std::string("internal error: ") + e.what());
  }
  if (res.status != TAVO_STATUS_SUCCESS) {
    model_ = std::move(before);
    // The action's own back-end message, for a step that names a node it
    // cannot use (one that exists already, or none).
    if (message && res.status == TAVO_STATUS_INVALID_VALUE) {
      std::size_t colon = res.text.find(": ");
      res = backend_fail(res.status, *message,
                         colon == std::string::npos ? res.text : res.text.substr(colon + 2));
    }
    return res;
  }
  if (!commit(res, [&] { model_ = std::move(before); })) return res;
  if (r.flag != 0)
    std::copy_n(created.begin(), std::min<std::size_t>(created.size(), TAVO_MAX_NEW_TAGS - 1),
                a.tavo_new_tags);
  res.log = "created=" + std::to_string(created.size());
  return res;
}

Handler::Result Handler::run_action(const Node &action, node_tag_t context,
                                    const std::vector<std::string> &values,
                                    const std::array<std::string, TAVO_MAX_PARAMS> &sent,
                                    std::vector<node_tag_t> &created) {
  // The definition is shared, so it outlives the node should the action
  // delete it.
  std::shared_ptr<const ActionDef> def = action.action;
  const node_tag_t action_tag = action.tag;
  Tree &t = model_.tree;
  const std::string ctx_path = t.path(context);

  for (const std::string &d : def->deletes) {
    std::string p = fill_text(d, values);
    const Node *n = t.resolve(p, context);
    if (n == nullptr)
      return fail(TAVO_STATUS_INVALID_VALUE, ctx_path + ": no node " + in_quotes(p));
    if (n->tag == kRootTag) return fail(TAVO_STATUS_INVALID_VALUE, "the root cannot be deleted");
    std::vector<node_tag_t> gone = model_.remove(n->tag);
    std::erase_if(model_.persistent, [&](const Persistent &rec) {
      return std::find(gone.begin(), gone.end(), rec.node) != gone.end();
    });
  }
  for (const auto &tmpl : def->creates) {
    try {
      std::vector<node_tag_t> added =
          model_.add_subtree(context, fill_template(tmpl, values), Origin::template_fill);
      created.insert(created.end(), added.begin(), added.end());
    } catch (const InputError &e) {
      return fail(e.status(), e.what());
    }
  }
  for (const auto &[target, value_text] : def->sets) {
    std::string p = fill_text(target, values);
    Node *n = const_cast<Node *>(t.resolve(p, context));
    if (n == nullptr || n->kind != Kind::property)
      return fail(TAVO_STATUS_INVALID_VALUE, ctx_path + ": no property " + in_quotes(p));
    std::string v = fill_text(value_text, values);
    Verdict verdict = check_value(n->type, v);
    if (!verdict) return fail(verdict.status, t.path(n->tag) + ": " + verdict.why);
    model_.set_value(*n, std::move(v));
  }
  if (def->persistent) {
    // The node made persistent: the first node created, else the context.
    node_tag_t node = created.empty() ? context : created.front();
    if (t.find(node) != nullptr) {
      std::erase_if(model_.persistent, [&](const Persistent &rec) { return rec.node == node; });
      if (model_.persistent.size() >= TAVO_MAX_PERSISTENT)
        return fail(TAVO_STATUS_SMALL_ARRAY,
                    "at most " + std::to_string(TAVO_MAX_PERSISTENT) + " persistent nodes");
      model_.persistent.push_back({node, context, action_tag, sent});
    }
  }
  return {};
}

Handler::Result Handler::get_valid_instances(const tavo_get_valid_instances_req &r,
                                             tavo_get_valid_instances_resp &a) const {
  const Tree &t = model_.tree;
  if (t.find(r.parent) == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, no_node_with_tag(r.parent));
  std::string name = field_text(r.name);
  const Node *n = t.child(r.parent, name);
  if (n == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, t.path(r.parent) + " has no child " + in_quotes(name));
  std::size_t count = std::min<std::size_t>(n->instances.size(), TAVO_MAX_INSTANCES);
  std::copy_n(n->instances.begin(), count, a.instance_array);
  a.count = static_cast<int>(count);
  return {TAVO_STATUS_SUCCESS, "", "count=" + std::to_string(count)};
}

Handler::Result Handler::get_persistent_nodes(const tavo_get_persistent_nodes_req &r,
                                              tavo_get_persistent_nodes_resp &a) const {
  // count 0 or less asks for all of them; n > 0 for at most n.
  std::size_t limit = std::min<std::size_t>(model_.persistent.size(), TAVO_MAX_PERSISTENT);
  if (r.count > 0) limit = std::min(limit, static_cast<std::size_t>(r.count));
  for (std::size_t i = 0; i < limit; ++i) a.gtags[i] = model_.persistent[i].node;
  a.count = static_cast<u_int>(limit);
  return {TAVO_STATUS_SUCCESS, "", "count=" + std::to_string(limit)};
}

Handler::Result Handler::get_persistence_info(const tavo_get_persistence_info_req &r,
                                              tavo_get_persistence_info_resp &a) const {
  auto it = std::find_if(model_.persistent.begin(), model_.persistent.end(),
                         [&](const Persistent &p) { return p.node == r.node; });
  if (it == model_.persistent.end())
    return fail(TAVO_STATUS_INVALID_VALUE, model_.tree.find(r.node) == nullptr
                                               ? no_node_with_tag(r.node)
                                               : model_.tree.path(r.node) + " is not persistent");
  a.context = it->context;
  a.action = it->action;
  tavo::ParamRow rows[TAVO_MAX_PARAMS];
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) put_text(rows[i], it->params[i]);
  tavo::pack_param_block(rows, a.param_info);
  return {TAVO_STATUS_SUCCESS, "",
          "context=" + std::to_string(a.context) + " action=" + std::to_string(a.action)};
}

Handler::Result Handler::refresh_group(const tavo_refresh_group_req &r) const {
  std::string why;
  if (node_of_kind(model_.tree, r.grp_tag, Kind::group, why) == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, why);
  return {};
}

// ---- one row per api number ---------------------------------------------------

namespace {

// A request names its child by name (api 101, 110): the parent and the
// child, 0 when there is none.
std::vector<node_tag_t> named_child(const Tree &t, node_tag_t parent,
                                    const char (&name)[TAVO_NAME_LEN]) {
  const Node *n = t.child(parent, field_text(name));
  return {parent, n ? n->tag : 0};
}

}  // namespace

// What tavosim adds to each row of the library's table: the answer, the
// request's fields in the log line, and the nodes a node= fault rule can
// target (none for the handshake, api 111 and api 114). Body sizes, names
// and the status field come from the library's row.
const Handler::Row *Handler::find_row(int api) {
  using Req = ReqBody;
  using Resp = RespBody;
  using Subjects = std::vector<node_tag_t>;
  static constexpr Row kRows[] = {
      {TAVO_API_INIT, [](Handler &h, const Req &u, Resp &) { return h.init(u.mi); },
       [](LogArgs &l, const Req &u) {
         l.text("hierarchy", u.mi.hierarchy), l.text("version", u.mi.libtavo_version);
       },
       nullptr, true},
      {TAVO_API_GET_NODE_TAG,
       [](Handler &h, const Req &u, Resp &a) { return h.get_node_tag(u.gnt, a.gnt); },
       [](LogArgs &l, const Req &u) {
         l.num("parent", u.gnt.parent), l.text("name", u.gnt.name), l.num("type", u.gnt.type);
       },
       [](const Tree &t, const Req &u) { return named_child(t, u.gnt.parent, u.gnt.name); }, false},
      {TAVO_API_GET_NODE_NAME,
       [](Handler &h, const Req &u, Resp &a) { return h.get_node_name(u.gnn, a.gnn); },
       [](LogArgs &l, const Req &u) { l.num("tag", u.gnn.tag), l.num("type", u.gnn.type); },
       [](const Tree &, const Req &u) { return Subjects{u.gnn.tag}; }, false},
      {TAVO_API_GET_CHILD_TAGS,
       [](Handler &h, const Req &u, Resp &a) { return h.get_child_tags(u.gct, a.gct); },
       [](LogArgs &l, const Req &u) { l.num("tag", u.gct.tag), l.num("type", u.gct.type); },
       [](const Tree &, const Req &u) { return Subjects{u.gct.tag}; }, false},
      {TAVO_API_GET_PARAM_INFO,
       [](Handler &h, const Req &u, Resp &a) { return h.get_param_info(u.gpi, a.gpi); },
       [](LogArgs &l, const Req &u) { l.num("node", u.gpi.node); },
       [](const Tree &, const Req &u) { return Subjects{u.gpi.node}; }, false},
      {TAVO_API_GET_PARENT_TAG,
       [](Handler &h, const Req &u, Resp &a) { return h.get_parent_tag(u.gpt, a.gpt); },
       [](LogArgs &l, const Req &u) { l.num("tag", u.gpt.tag); },
       [](const Tree &, const Req &u) { return Subjects{u.gpt.tag}; }, false},
      {TAVO_API_GET_PROPERTY_VAL,
       [](Handler &h, const Req &u, Resp &a) { return h.get_property_val(u.gpv, a.gpv); },
       [](LogArgs &l, const Req &u) { l.num("parent", u.gpv.parent), l.num("tag", u.gpv.tag); },
       [](const Tree &, const Req &u) {
         return Subjects{u.gpv.parent, u.gpv.tag};
       },
       false},
      {TAVO_API_SET_PROPERTY_VAL,
       [](Handler &h, const Req &u, Resp &) { return h.set_property_val(u.spv); },
       [](LogArgs &l, const Req &u) {
         l.num("parent", u.spv.parent), l.num("tag", u.spv.tag), l.text("val", u.spv.val);
         l.num("len", u.spv.len);
       },
       [](const Tree &, const Req &u) {
         return Subjects{u.spv.parent, u.spv.tag};
       },
       false},
      {TAVO_API_GET_NODE_DESCRIPTION,
       [](Handler &h, const Req &u, Resp &a) { return h.get_node_description(u.gnd, a.gnd); },
       [](LogArgs &l, const Req &u) { l.num("node", u.gnd.node); },
       [](const Tree &, const Req &u) { return Subjects{u.gnd.node}; }, false},
      {TAVO_API_DO_ACTION,
       [](Handler &h, const Req &u, Resp &a) { return h.do_action(u.da, a.da); },
       [](LogArgs &l, const Req &u) {
         l.num("context", u.da.context_group_tag), l.num("action", u.da.action);
         l.num("flag", u.da.flag);
       },
       [](const Tree &, const Req &u) {
         return Subjects{u.da.context_group_tag, u.da.action};
       },
       false},
      {TAVO_API_GET_VALID_INSTANCES,
       [](Handler &h, const Req &u, Resp &a) { return h.get_valid_instances(u.gvi, a.gvi); },
       [](LogArgs &l, const Req &u) { l.num("parent", u.gvi.parent), l.text("name", u.gvi.name); },
       [](const Tree &t, const Req &u) { return named_child(t, u.gvi.parent, u.gvi.name); }, false},
      {TAVO_API_GET_PERSISTENT_NODES,
       [](Handler &h, const Req &u, Resp &a) { return h.get_persistent_nodes(u.gpn, a.gpn); },
       [](LogArgs &l, const Req &u) { l.num("count", u.gpn.count); }, nullptr, false},
      {TAVO_API_GET_PERSISTENCE_INFO,
       [](Handler &h, const Req &u, Resp &a) { return h.get_persistence_info(u.gperi, a.gperi); },
       [](LogArgs &l, const Req &u) { l.num("node", u.gperi.node); },
       [](const Tree &, const Req &u) { return Subjects{u.gperi.node}; }, false},
      {TAVO_API_REFRESH_GROUP,
       [](Handler &h, const Req &u, Resp &) { return h.refresh_group(u.rg); },
       [](LogArgs &l, const Req &u) { l.num("group", u.rg.grp_tag); },
       [](const Tree &, const Req &u) { return Subjects{u.rg.grp_tag}; }, false},
      {TAVO_API_GET_LAST_STATUS,
       [](Handler &h, const Req &, Resp &a) { return h.get_last_status(a.gls); },
       [](LogArgs &, const Req &) {}, nullptr, true},
  };
  static_assert(tavo::api::matches_table(kRows), "one row per api number, in the library's order");
  return tavo::api::find(api) != nullptr ? &kRows[tavo::api::index_of(api)] : nullptr;
}

}  // namespace tavosim
