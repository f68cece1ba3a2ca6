// handler.cpp - the daemon's answers, one function per api number.
#include "handler.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "backend_api.h"
#include "tavo_pack.h"

namespace tavosim {
namespace {

// The text of a field up to its first NUL, never past the field.
template <std::size_t N>
std::string field_text(const char (&f)[N]) {
  const void *nul = std::memchr(f, '\0', N);
  return std::string(f, nul ? static_cast<const char *>(nul) - f : N);
}

// Copies s into a field of N bytes, cut to N - 1 characters, NUL-terminated.
template <std::size_t N>
void put_text(char (&f)[N], std::string_view s) {
  std::size_t n = std::min(s.size(), N - 1);
  std::memcpy(f, s.data(), n);
  f[n] = '\0';
}

// "Invalid value. Please use valid value."
constexpr int kBackendInvalidValue = 1;

// The type selector of api 101 .. 103: 0 any kind, 1 .. 3 one kind.
constexpr int kSelectorAny = 0;
constexpr int kSelectorLastKind = 3;
constexpr int kSelectorLastReserved = 7;

bool kind_matches(Kind k, int selector) {
  return selector == kSelectorAny || selector == static_cast<int>(k);
}

std::string_view kind_name(Kind k) {
  return k == Kind::group ? "group" : k == Kind::property ? "property" : "action";
}

}  // namespace

Handler::Handler(Model model, HandlerConfig config)
    : model_(std::move(model)), config_(std::move(config)) {}

Handler::Result Handler::fail(TAVO_status_t code, const std::string &detail) const {
  std::string base = code >= 0 && code < TAVO_STATUS_COUNT ? tavo_error_strings[code] : "Error";
  return {code, detail.empty() ? base : base + ": " + detail, ""};
}

Handler::Result Handler::backend_fail(TAVO_status_t code, int message,
                                      const std::string &detail) const {
  return {code, std::string(tavo_backend_error_strings[message]) + " " + detail, ""};
}

WriteResult Handler::save() const {
  if (!config_.state) return {};
  std::string text;
  try {
    text = state_to_json(model_).dump(1);
  } catch (const std::exception &e) {  // kept texts are checked UTF-8; this is a last line
    return {false, false, e.what()};
  }
  return config_.state->write(text);
}

bool Handler::commit(Result &r, const std::function<void()> &undo) {
  if (!config_.state) return true;
  WriteResult w = save();
  if (w.ok) return true;
  r = fail(TAVO_STATUS_FAILURE, "cannot write the state file " + config_.state->path() + ": " +
                                    w.error + "; nothing was changed");
  undo();
  // A file renamed into place whose directory could not be synced holds
  // the refused change: put the state as it now is back, if the disk lets us.
  if (w.replaced) (void)save();
  return false;
}

// The nodes a request names, for fault rules with node=.
std::vector<node_tag_t> Handler::subjects(const api_req &req) const {
  const Tree &t = model_.tree;
  const auto &u = req.api_req_u;
  auto named = [&](node_tag_t parent, const char(&name)[TAVO_NAME_LEN]) {
    const Node *n = t.child(parent, field_text(name));
    return std::vector<node_tag_t>{parent, n ? n->tag : 0};
  };
  switch (req.api_number) {
    case TAVO_API_GET_NODE_TAG:
      return named(u.gnt.parent, u.gnt.name);
    case TAVO_API_GET_NODE_NAME:
      return {u.gnn.tag};
    case TAVO_API_GET_CHILD_TAGS:
      return {u.gct.tag};
    case TAVO_API_GET_PARAM_INFO:
      return {u.gpi.node};
    case TAVO_API_GET_PARENT_TAG:
      return {u.gpt.tag};
    case TAVO_API_GET_PROPERTY_VAL:
      return {u.gpv.parent, u.gpv.tag};
    case TAVO_API_SET_PROPERTY_VAL:
      return {u.spv.parent, u.spv.tag};
    case TAVO_API_GET_NODE_DESCRIPTION:
      return {u.gnd.node};
    case TAVO_API_DO_ACTION:
      return {u.da.context_group_tag, u.da.action};
    case TAVO_API_GET_VALID_INSTANCES:
      return named(u.gvi.parent, u.gvi.name);
    case TAVO_API_GET_PERSISTENCE_INFO:
      return {u.gperi.node};
    case TAVO_API_REFRESH_GROUP:
      return {u.rg.grp_tag};
    default:
      return {};
  }
}

const FaultRule *Handler::fault_for(const api_req &req) const {
  if (config_.faults.empty()) return nullptr;
  std::vector<node_tag_t> nodes;
  bool nodes_known = false;
  for (const FaultRule &f : config_.faults) {
    if (f.api && *f.api != req.api_number) continue;
    if (f.node_tag || f.node_path) {
      if (!nodes_known) nodes = subjects(req), nodes_known = true;
      bool hit = std::any_of(nodes.begin(), nodes.end(), [&](node_tag_t n) {
        if (f.node_tag) return n == *f.node_tag;
        return model_.tree.find(n) != nullptr && model_.tree.path(n) == *f.node_path;
      });
      if (!hit) continue;
    }
    return &f;
  }
  return nullptr;
}

namespace {

// The bytes of the response body of an api number: only those need
// clearing (an answer is up to 16 KB, most are a few bytes).
std::size_t body_size(int api) {
  const api_resp *r = nullptr;
  switch (api) {
    case TAVO_API_INIT:
      return sizeof r->api_resp_u.status;
    case TAVO_API_GET_NODE_TAG:
      return sizeof r->api_resp_u.gnt;
    case TAVO_API_GET_NODE_NAME:
      return sizeof r->api_resp_u.gnn;
    case TAVO_API_GET_CHILD_TAGS:
      return sizeof r->api_resp_u.gct;
    case TAVO_API_GET_PARAM_INFO:
      return sizeof r->api_resp_u.gpi;
    case TAVO_API_GET_PARENT_TAG:
      return sizeof r->api_resp_u.gpt;
    case TAVO_API_GET_PROPERTY_VAL:
      return sizeof r->api_resp_u.gpv;
    case TAVO_API_SET_PROPERTY_VAL:
      return sizeof r->api_resp_u.spv;
    case TAVO_API_GET_NODE_DESCRIPTION:
      return sizeof r->api_resp_u.gnd;
    case TAVO_API_DO_ACTION:
      return sizeof r->api_resp_u.da;
    case TAVO_API_GET_VALID_INSTANCES:
      return sizeof r->api_resp_u.gvi;
    case TAVO_API_GET_PERSISTENT_NODES:
      return sizeof r->api_resp_u.gpn;
    case TAVO_API_GET_PERSISTENCE_INFO:
      return sizeof r->api_resp_u.gperi;
    case TAVO_API_REFRESH_GROUP:
      return sizeof r->api_resp_u.rg;
    case TAVO_API_GET_LAST_STATUS:
      return sizeof r->api_resp_u.gls;
    default:
      return sizeof r->api_resp_u;
  }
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
  auto &a = resp.api_resp_u;
  switch (req.api_number) {
    case TAVO_API_INIT:
      a.status = r.status;
      break;
    case TAVO_API_GET_NODE_TAG:
      a.gnt.status = r.status;
      break;
    case TAVO_API_GET_NODE_NAME:
      a.gnn.status = r.status;
      break;
    case TAVO_API_GET_CHILD_TAGS:
      a.gct.status = r.status;
      break;
    case TAVO_API_GET_PARAM_INFO:
      a.gpi.status = r.status;
      break;
    case TAVO_API_GET_PARENT_TAG:
      a.gpt.status = r.status;
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      a.gpv.status = r.status;
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      a.spv.status = r.status;
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      a.gnd.status = r.status;
      break;
    case TAVO_API_DO_ACTION:
      a.da.status = r.status;
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      a.gvi.status = r.status;
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      a.gpn.status = r.status;
      break;
    case TAVO_API_GET_PERSISTENCE_INFO:
      a.gperi.status = r.status;
      break;
    case TAVO_API_REFRESH_GROUP:
      a.rg.status = r.status;
      break;
    case TAVO_API_GET_LAST_STATUS:
      a.gls.status = r.status;
      break;
    default:
      break;
  }
  // The handshake and the last-status request itself leave the last status.
  if (req.api_number != TAVO_API_INIT && req.api_number != TAVO_API_GET_LAST_STATUS) {
    last_code_ = r.status;
    last_text_ = r.status == TAVO_STATUS_SUCCESS ? tavo_error_strings[0] : r.text;
    if (last_text_.size() >= TAVO_STATUS_STRING_LEN) last_text_.resize(TAVO_STATUS_STRING_LEN - 1);
  }

  if (config_.log) log_line(req, r);
  return d;
}

void Handler::log_line(const api_req &req, const Result &r) {
  log_ = std::to_string(req.api_number) + " " + std::string(api_name(req.api_number));
  const auto &u = req.api_req_u;
  auto arg = [&](const char *k, long v) { log_ += " " + std::string(k) + "=" + std::to_string(v); };
  switch (req.api_number) {
    case TAVO_API_INIT:
      log_ += " hierarchy=" + in_quotes(field_text(u.mi.hierarchy)) +
              " version=" + in_quotes(field_text(u.mi.libtavo_version));
      break;
    case TAVO_API_GET_NODE_TAG:
      arg("parent", u.gnt.parent), log_ += " name=" + in_quotes(field_text(u.gnt.name));
      arg("type", u.gnt.type);
      break;
    case TAVO_API_GET_NODE_NAME:
      arg("tag", u.gnn.tag), arg("type", u.gnn.type);
      break;
    case TAVO_API_GET_CHILD_TAGS:
      arg("tag", u.gct.tag), arg("type", u.gct.type);
      break;
    case TAVO_API_GET_PARAM_INFO:
      arg("node", u.gpi.node);
      break;
    case TAVO_API_GET_PARENT_TAG:
      arg("tag", u.gpt.tag);
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      arg("parent", u.gpv.parent), arg("tag", u.gpv.tag);
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      arg("parent", u.spv.parent), arg("tag", u.spv.tag);
      log_ += " val=" + in_quotes(field_text(u.spv.val)), arg("len", u.spv.len);
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      arg("node", u.gnd.node);
      break;
    case TAVO_API_DO_ACTION:
      arg("context", u.da.context_group_tag), arg("action", u.da.action), arg("flag", u.da.flag);
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      arg("parent", u.gvi.parent), log_ += " name=" + in_quotes(field_text(u.gvi.name));
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      arg("count", u.gpn.count);
      break;
    case TAVO_API_GET_PERSISTENCE_INFO:
      arg("node", u.gperi.node);
      break;
    case TAVO_API_REFRESH_GROUP:
      arg("group", u.rg.grp_tag);
      break;
    default:
      break;
  }
  log_ += " -> " + std::to_string(r.status);
  if (r.status != TAVO_STATUS_SUCCESS && !r.text.empty()) log_ += " " + in_quotes(r.text);
  if (!r.log.empty()) log_ += " " + r.log;
}

Handler::Result Handler::dispatch(const api_req &req, api_resp &resp) {
  const auto &u = req.api_req_u;
  auto &a = resp.api_resp_u;
  switch (req.api_number) {
    case TAVO_API_INIT:
      return init(u.mi);
    case TAVO_API_GET_NODE_TAG:
      return get_node_tag(u.gnt, a.gnt);
    case TAVO_API_GET_NODE_NAME:
      return get_node_name(u.gnn, a.gnn);
    case TAVO_API_GET_CHILD_TAGS:
      return get_child_tags(u.gct, a.gct);
    case TAVO_API_GET_PARAM_INFO:
      return get_param_info(u.gpi, a.gpi);
    case TAVO_API_GET_PARENT_TAG:
      return get_parent_tag(u.gpt, a.gpt);
    case TAVO_API_GET_PROPERTY_VAL:
      return get_property_val(u.gpv, a.gpv);
    case TAVO_API_SET_PROPERTY_VAL:
      return set_property_val(u.spv);
    case TAVO_API_GET_NODE_DESCRIPTION:
      return get_node_description(u.gnd, a.gnd);
    case TAVO_API_DO_ACTION:
      return do_action(u.da, a.da);
    case TAVO_API_GET_VALID_INSTANCES:
      return get_valid_instances(u.gvi, a.gvi);
    case TAVO_API_GET_PERSISTENT_NODES:
      return get_persistent_nodes(u.gpn, a.gpn);
    case TAVO_API_GET_PERSISTENCE_INFO:
      return get_persistence_info(u.gperi, a.gperi);
    case TAVO_API_REFRESH_GROUP:
      return refresh_group(u.rg);
    case TAVO_API_GET_LAST_STATUS:
      a.gls.last_status_code = last_code_;
      put_text(a.gls.last_status_string, last_text_);
      return {};
    default:
      // No frame carries another number (the envelope filter refuses it);
      // a record given directly is answered as not implemented.
      return fail(TAVO_STATUS_NOT_IMPLIMENTED, "api number " + std::to_string(req.api_number));
  }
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
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.parent));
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
  if (n == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.tag));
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
  if (n == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.tag));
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
  const Node *n = model_.tree.find(r.node);
  if (n == nullptr || n->kind != Kind::action)
    return fail(TAVO_STATUS_INVALID_VALUE, n == nullptr
                                               ? "no node with tag " + std::to_string(r.node)
                                               : model_.tree.path(r.node) + " is not an action");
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
  if (n == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.tag));
  a.parent = n->parent;  // 0 for the root
  return {TAVO_STATUS_SUCCESS, "", "parent=" + std::to_string(n->parent)};
}

namespace {

// Finds the property tag under parent, or says why not.
const Node *property_of(const Tree &t, node_tag_t parent, node_tag_t tag, std::string &why) {
  const Node *n = t.find(tag);
  if (n == nullptr) {
    why = "no node with tag " + std::to_string(tag);
  } else if (n->kind != Kind::property) {
    why = t.path(tag) + " is not a property";
  } else if (n->parent != parent) {
    why = t.path(tag) + " is not a child of tag " + std::to_string(parent);
  } else {
    return n;
  }
  return nullptr;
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
  std::string old = std::exchange(n.value, value);
  Result res{TAVO_STATUS_SUCCESS, "", in_quotes(value)};
  commit(res, [&] { n.value = std::move(old); });
  return res;
}

Handler::Result Handler::get_node_description(const tavo_get_node_description_req &r,
                                              tavo_get_node_description_resp &a) const {
  const Node *n = model_.tree.find(r.node);
  if (n == nullptr)
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.node));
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
  const Node *ctx = t.find(r.context_group_tag);
  const Node *act = t.find(r.action);
  if (ctx == nullptr || ctx->kind != Kind::group)
    return fail(TAVO_STATUS_INVALID_VALUE,
                ctx == nullptr ? "no node with tag " + std::to_string(r.context_group_tag)
                               : t.path(ctx->tag) + " is not a group");
  if (act == nullptr || act->kind != Kind::action)
    return fail(TAVO_STATUS_INVALID_VALUE, act == nullptr
                                               ? "no node with tag " + std::to_string(r.action)
                                               : t.path(act->tag) + " is not an action");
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
    std::vector<node_tag_t> gone = t.remove(n->tag);
    std::erase_if(model_.persistent, [&](const Persistent &rec) {
      return std::find(gone.begin(), gone.end(), rec.node) != gone.end();
    });
  }
  for (const auto &tmpl : def->creates) {
    try {
      std::vector<node_tag_t> added =
          add_subtree(t, context, fill_template(tmpl, values), Origin::template_fill);
      created.insert(created.end(), added.begin(), added.end());
    } catch (const TreeError &e) {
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
    n->value = std::move(v);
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
    return fail(TAVO_STATUS_INVALID_VALUE, "no node with tag " + std::to_string(r.parent));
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
                                               ? "no node with tag " + std::to_string(r.node)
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
  const Node *n = model_.tree.find(r.grp_tag);
  if (n == nullptr || n->kind != Kind::group)
    return fail(TAVO_STATUS_INVALID_VALUE, n == nullptr
                                               ? "no node with tag " + std::to_string(r.grp_tag)
                                               : model_.tree.path(r.grp_tag) + " is not a group");
  return {};
}

}  // namespace tavosim
