// SPDX-License-Identifier: MIT
// tavo.hpp - the C++ API of libtavo: a thin layer over the TAVO_ calls.
//
// What it defines:
//  - tavo::Session: the library's one connection, from TAVO_init (the
//    constructor) to TAVO_exit (the destructor). Move-only; at most one
//    session is live in a process, since the C layer keeps a single
//    process-wide connection. Its calls take and return std::string,
//    std::string_view, std::vector and small structs in place of caller
//    buffers and counts.
//  - tavo::Error: the one exception type. It carries the status code, its
//    text, the path or tag the call was aimed at, and the daemon's last
//    status when the failure came from the daemon (fetched with one more
//    exchange right after the failing call); what() says all of it.
//  - Session::run by tags with parameters by position, or by the action's
//    path with parameters by position or by name ({{"Address", "10.0.0.1"}}).
//  - Path lookup: Session::resolve("/Port/Network/IPAddress") walks name by
//    name from the root (tag 1); "#TAG" names a node by its raw tag, and
//    "#TAG/Name/..." walks on from it.
//
// It compiles as C++17 and later (the installed-consumer test builds it as
// C++17, 20 and 23 with -Wpedantic).
//
// Like the C layer it is not thread-safe: calls on a session must not
// overlap. It adds no state beyond the C layer's; the calls' buffers live on
// the stack and each std::string result costs one allocation at most.
//
// Where the C layer would silently cut an argument (a name longer than 34
// characters, a value or parameter longer than 255) and so reach another
// node or store another value than the caller gave, the calls refuse it with
// TAVO_STATUS_INVALID_SIZE and send nothing. Counts from the daemon are
// bounded by the arrays that carry them.
//
// Example:
//     tavo::Session s;                                   // throws tavo::Error
//     tavo::NodeRef ip = s.lookup("/Port/Network/IPAddress");
//     std::string old = s.get(ip);
//     s.set(ip, "192.168.1.20");
#ifndef TAVO_TAVO_HPP
#define TAVO_TAVO_HPP

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_api.h"

namespace tavo {

// The node kinds of the daemon's tree; `any` selects every kind.
enum class Kind : int {
  any = TAVO_NODE_ANY,
  group = TAVO_NODE_GROUP,
  property = TAVO_NODE_PROPERTY,
  action = TAVO_NODE_ACTION,
};

// The data types of property values and action parameters.
enum class DataType : int {
  none = TAVO_DATATYPE_NONE,
  string = TAVO_DATATYPE_STRING,            // minval..maxval characters
  integer = TAVO_DATATYPE_INTEGER,          // decimal, minval..maxval
  boolean = TAVO_DATATYPE_BOOLEAN,          // "true" or "false"
  ipv4 = TAVO_DATATYPE_IPV4,                // dotted quad
  enumeration = TAVO_DATATYPE_ENUMERATION,  // one of the comma-separated words of the list
};

namespace detail {

// One enumerator and its name: both directions read the same table.
template <typename E>
struct Named {
  E value;
  std::string_view name;
};

inline constexpr Named<Kind> kind_names[] = {
    {Kind::any, "any"},
    {Kind::group, "group"},
    {Kind::property, "property"},
    {Kind::action, "action"},
};

inline constexpr Named<DataType> datatype_names[] = {
    {DataType::none, "none"},       {DataType::string, "string"}, {DataType::integer, "integer"},
    {DataType::boolean, "boolean"}, {DataType::ipv4, "ipv4"},     {DataType::enumeration, "enum"},
};

template <typename E, std::size_t N>
constexpr std::string_view name_of(const Named<E> (&names)[N], E value) noexcept {
  for (const Named<E> &n : names)
    if (n.value == value) return n.name;
  return "unknown";
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_of(const Named<E> (&names)[N], std::string_view name) noexcept {
  for (const Named<E> &n : names)
    if (n.name == name) return n.value;
  return std::nullopt;
}

// Every name leads back to its own enumerator: no name or value twice.
template <typename E, std::size_t N>
constexpr bool round_trips(const Named<E> (&names)[N]) noexcept {
  for (const Named<E> &n : names)
    if (value_of(names, n.name) != n.value || name_of(names, n.value) != n.name) return false;
  return true;
}
static_assert(round_trips(kind_names) && std::size(kind_names) == TAVO_NODE_ACTION + 1);
static_assert(round_trips(datatype_names) &&
              std::size(datatype_names) == TAVO_DATATYPE_ENUMERATION + 1);

}  // namespace detail

// "group", "property", "action", "any"; "unknown" for other values.
[[nodiscard]] constexpr std::string_view to_string(Kind kind) noexcept {
  return detail::name_of(detail::kind_names, kind);
}

// "none", "string", "integer", "boolean", "ipv4", "enum"; "unknown" else.
[[nodiscard]] constexpr std::string_view to_string(DataType type) noexcept {
  return detail::name_of(detail::datatype_names, type);
}

// The kind that to_string names `name`; nothing for any other text
// ("unknown" included).
[[nodiscard]] constexpr std::optional<Kind> kind_from_name(std::string_view name) noexcept {
  return detail::value_of(detail::kind_names, name);
}

// The data type that to_string names `name` ("enum" for enumeration);
// nothing for any other text.
[[nodiscard]] constexpr std::optional<DataType> datatype_from_name(std::string_view name) noexcept {
  return detail::value_of(detail::datatype_names, name);
}

// The text of a status code: tavo_error_strings for 0..14, and a text that
// names the number for any other code (the daemon may send any int).
[[nodiscard]] inline std::string status_text(TAVO_status_t code) {
  if (code >= 0 && code < TAVO_STATUS_COUNT) return tavo_error_strings[code];
  return "Unknown status " + std::to_string(code);
}

// The daemon's last status (api 114): its last request's code and text.
struct LastStatus {
  TAVO_status_t code = TAVO_STATUS_SUCCESS;
  std::string text;
};

class Session;

// A failed call. what() is the whole message: the status text, where the
// call was aimed (a path, a name or a tag), what more is known, and the
// daemon's own text, e.g.
//     Read only property at "/Adapter/Serial": the daemon says "Serial is read-only"
// text() is the status text alone, detail() what was found before anything
// was sent (or why the daemon's text is missing), where() the path or tag.
class Error : public std::exception {
 public:
  explicit Error(TAVO_status_t code, std::string detail = {},
                 std::optional<LastStatus> last = std::nullopt, bool connection_lost = false,
                 std::string where = {})
      : code_(code),
        text_(status_text(code)),
        detail_(std::move(detail)),
        where_(std::move(where)),
        last_(std::move(last)),
        lost_(connection_lost) {
    compose();
  }

  [[nodiscard]] TAVO_status_t code() const noexcept { return code_; }
  [[nodiscard]] const char *what() const noexcept override { return message_.c_str(); }
  [[nodiscard]] const std::string &text() const noexcept { return text_; }
  [[nodiscard]] const std::string &detail() const noexcept { return detail_; }
  [[nodiscard]] const std::string &where() const noexcept { return where_; }
  // The daemon's last status, when the failure was the daemon's answer.
  [[nodiscard]] const std::optional<LastStatus> &last_status() const noexcept { return last_; }
  // True when no answer came: the exchange failed and the connection is
  // gone (every later call fails the same way until a new session).
  [[nodiscard]] bool connection_lost() const noexcept { return lost_; }

 private:
  friend class Session;  // names the whole path where a step of it failed

  void compose() {
    message_ = text_;
    if (!where_.empty()) message_ += " at " + where_;
    if (!detail_.empty()) message_ += ": " + detail_;
    if (last_ && !last_->text.empty()) message_ += ": the daemon says \"" + last_->text + "\"";
  }
  void aim(std::string where) {
    where_ = std::move(where);
    compose();
  }

  TAVO_status_t code_;
  std::string text_;
  std::string detail_;
  std::string where_;
  std::optional<LastStatus> last_;
  bool lost_;
  std::string message_;
};

// Where a call was aimed, for its Error: a tag, or a name under a tag.
struct Target {
  node_tag_t tag = 0;
  std::string_view name = {};
  [[nodiscard]] std::string text() const {
    if (name.empty()) return "tag " + std::to_string(tag);
    return "\"" + std::string(name) + "\" under tag " + std::to_string(tag);
  }
};

// One named parameter of an action: run(path, {{"Address", "10.0.0.1"}}).
struct Arg {
  std::string name;
  std::string value;
};

// What TAVO_get_node_description reports about a node.
struct NodeInfo {
  std::string description;
  Kind kind = Kind::any;
  DataType data_type = DataType::none;
  int minval = 0;
  int maxval = 0;
};

// One parameter of an action.
struct Param {
  bool mandatory = false;
  std::string name;
  std::string description;
  DataType type = DataType::none;
  std::string list;  // for enumerations: comma-separated words
  int minval = 0;
  int maxval = 0;
};

// What the daemon keeps for a persistent node: the call that made it.
struct Persistence {
  node_tag_t action = 0;
  node_tag_t context = 0;
  std::array<std::string, TAVO_MAX_PARAMS> params;
};

// A node together with the parent it was reached from; properties are read
// and written through both.
struct NodeRef {
  node_tag_t parent = 0;
  node_tag_t tag = 0;
};

// The root of the daemon's tree; its parent is 0.
inline constexpr node_tag_t root_tag = TAVO_ROOT_TAG;
// The port the daemon listens on unless "/etc/tavo.conf" names another.
inline constexpr int default_port = TAVO_DEFAULT_TCP_PORT;
// Longest name and value the daemon's fields carry.
inline constexpr std::size_t max_name_length = TAVO_NAME_LEN - 1;
inline constexpr std::size_t max_value_length = TAVO_VALUE_LEN - 1;
// Deepest path that path_of() follows before it calls the tree broken.
inline constexpr std::size_t max_depth = 1024;

// The port TAVO_init connects to: the TAVO_TCP_PORT environment variable,
// else "/etc/tavo.conf", else 4001, as the library itself decides it
// (TAVO_get_daemon_port also tells where it came from).
[[nodiscard]] inline int configured_port() noexcept {
  int port = default_port;
  (void)TAVO_get_daemon_port(&port, nullptr, nullptr);
  return port;
}

namespace detail {

// The C layer's process-wide state, read here and nowhere else in this
// header: whether TAVO_init has succeeded, and whether the connection has
// been shut (a failed exchange shuts it).
[[nodiscard]] inline bool client_initialized() noexcept {
  return tavo_client_initialized != 0;
}
[[nodiscard]] inline bool connection_shut() noexcept {
  return client_sock.sock == TAVO_SOCKET_CLOSED;
}

// Text from a fixed field of the daemon's, which need not end with a NUL.
inline std::string field_text(const char *field, std::size_t width) {
  return std::string(field, ::strnlen(field, width));
}

// Copies s into a NUL-terminated field of `width` bytes, refusing what the
// field cannot carry whole: the C layer would cut it silently.
template <std::size_t N>
inline void fill_field(char (&field)[N], std::string_view s, const char *what) {
  static_assert(N >= 1);
  if (s.find('\0') != std::string_view::npos)
    throw Error(TAVO_STATUS_INVALID_VALUE, std::string(what) + " holds a NUL character");
  if (s.size() > N - 1)
    throw Error(TAVO_STATUS_INVALID_SIZE,
                std::string(what) + " longer than " + std::to_string(N - 1) + " characters");
  std::memcpy(field, s.data(), s.size());
  field[s.size()] = '\0';
}

// A count from the C layer, bounded by the room of the array that carries
// it. The C layer bounds the counts it reports; bounding them here as well
// keeps the header from trusting more than the array it reads.
inline std::size_t bounded(long long count, std::size_t room) {
  return count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), room);
}

}  // namespace detail

class Session {
 public:
  // TAVO_init: connects to the daemon and shakes hands. Throws Error with
  // TAVO_STATUS_INVALID_LO_ADDRESS when no daemon answers, and with
  // TAVO_STATUS_IN_USE when another session of this process is live.
  Session() { open(); }
  // The same, with every call of the process bounded (TAVO_set_timeout):
  // the connect and handshake, then each exchange, give up after timeout
  // and fail with connection_lost(). 0 waits without limit; a negative
  // timeout throws Error with TAVO_STATUS_FAILURE and connects nothing.
  explicit Session(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0 || timeout.count() > INT_MAX ||
        TAVO_set_timeout(static_cast<int>(timeout.count())) != TAVO_STATUS_SUCCESS)
      throw Error(TAVO_STATUS_FAILURE, "timeout: 0 or more milliseconds, at most INT_MAX");
    open();
  }
  ~Session() { close(); }

  Session(Session &&other) noexcept : live_(std::exchange(other.live_, false)) {}
  Session &operator=(Session &&other) noexcept {
    if (this != &other) {
      close();
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // False once moved from or closed.
  [[nodiscard]] bool live() const noexcept { return live_; }
  explicit operator bool() const noexcept { return live_; }

  // TAVO_exit, early. Calls on the session fail afterwards.
  void close() noexcept {
    if (std::exchange(live_, false)) (void)TAVO_exit();
  }

  // ---- tree navigation ----------------------------------------------------

  [[nodiscard]] node_tag_t node_tag(node_tag_t parent, std::string_view name,
                                    Kind kind = Kind::any) {
    require();
    char field[TAVO_NAME_LEN];
    detail::fill_field(field, name, "name");
    node_tag_t tag = 0;
    check(TAVO_get_node_tag(parent, field, &tag, static_cast<int>(kind)), Target{parent, name});
    return tag;
  }

  [[nodiscard]] std::string node_name(node_tag_t tag, Kind kind = Kind::any) {
    require();
    char name[TAVO_NAME_LEN];
    check(TAVO_get_node_name(tag, name, static_cast<int>(kind)), Target{tag});
    return detail::field_text(name, sizeof name);
  }

  [[nodiscard]] std::vector<node_tag_t> child_tags(node_tag_t tag, Kind kind = Kind::any) {
    require();
    node_tag_t tags[TAVO_MAX_CHILD_TAGS];
    unsigned int count = 0;
    check(TAVO_get_child_tags(tag, tags, &count, static_cast<int>(kind)), Target{tag});
    // The C layer has bounded the count already; bounded() keeps this
    // header safe on its own.
    return {tags, tags + detail::bounded(count, TAVO_MAX_CHILD_TAGS)};
  }

  [[nodiscard]] node_tag_t parent_tag(node_tag_t tag) {
    require();
    node_tag_t parent = 0;
    check(TAVO_get_parent_tag(tag, &parent), Target{tag});
    return parent;
  }

  [[nodiscard]] NodeInfo describe(node_tag_t tag) {
    require();
    TAVO_node_info info;
    check(TAVO_get_node_description(tag, &info), Target{tag});
    return {detail::field_text(info.node_desc, sizeof info.node_desc),
            static_cast<Kind>(info.node_type), static_cast<DataType>(info.data_type), info.minval,
            info.maxval};
  }

  [[nodiscard]] std::vector<int> instances(node_tag_t parent, std::string_view name) {
    require();
    char field[TAVO_NAME_LEN];
    detail::fill_field(field, name, "name");
    int array[TAVO_MAX_INSTANCES];
    int count = 0;
    check(TAVO_get_valid_instances(parent, field, array, &count), Target{parent, name});
    // The C layer clamps the daemon's signed count to 0 .. 1024.
    std::size_t n = detail::bounded(count, TAVO_MAX_INSTANCES);
    return {array, array + n};
  }

  // ---- properties, actions, persistence -------------------------------------

  [[nodiscard]] std::string get(node_tag_t parent, node_tag_t tag) {
    require();
    char val[TAVO_VALUE_LEN];
    check(TAVO_get_property_val(parent, tag, val, sizeof val), Target{tag});
    return detail::field_text(val, sizeof val);
  }

  // The same through a node found by lookup().
  [[nodiscard]] std::string get(const NodeRef &property) {
    return get(property.parent, property.tag);
  }
  void set(const NodeRef &property, std::string_view value) {
    set(property.parent, property.tag, value);
  }

  void set(node_tag_t parent, node_tag_t tag, std::string_view value) {
    require();
    char val[TAVO_VALUE_LEN];
    detail::fill_field(val, value, "value");
    check(TAVO_set_property_val(parent, tag, val, static_cast<int>(value.size())), Target{tag});
  }

  // Runs `action` in the group `context` with at most six parameters (the
  // rest are empty) and returns the tags the action created.
  std::vector<tag_t> run(node_tag_t context, node_tag_t action,
                         const std::vector<std::string> &params = {}) {
    require();
    if (params.size() > TAVO_MAX_PARAMS)
      throw Error(TAVO_STATUS_INVALID_SIZE, "more than 6 parameters");
    char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
    for (std::size_t i = 0; i < params.size(); ++i)
      detail::fill_field(rows[i], params[i], ("parameter " + std::to_string(i + 1)).c_str());
    tag_t created[TAVO_MAX_NEW_TAGS];
    check(TAVO_do_action(context, action, rows, created), Target{action});
    // The daemon fills the created tags from the front, then zeros.
    auto end = std::find(created, created + TAVO_MAX_NEW_TAGS, 0);
    return {created, end};
  }

  // Runs the action that path names in the group it was reached from, with
  // its parameters by position ...
  std::vector<tag_t> run(std::string_view path, const std::vector<std::string> &params = {}) {
    const NodeRef ref = lookup(path);
    return aimed(path, [&] { return run(ref.parent, ref.tag, params); });
  }

  // ... or by name, run("/Port/Ping", {{"Address", "10.0.0.1"}}): each name
  // is one of the action's parameters (as params() lists them), the ones
  // not named are sent empty. A name the action does not have, or one given
  // twice, throws TAVO_STATUS_INVALID_VALUE and runs nothing.
  std::vector<tag_t> run(std::string_view path, std::initializer_list<Arg> named) {
    const NodeRef ref = lookup(path);
    return aimed(path, [&] {
      const std::vector<Param> declared = params(ref.tag);
      std::vector<std::string> rows(declared.size());
      std::vector<bool> given(declared.size());
      for (const Arg &arg : named) {
        auto it = std::find_if(declared.begin(), declared.end(),
                               [&](const Param &p) { return p.name == arg.name; });
        if (it == declared.end())
          throw Error(TAVO_STATUS_INVALID_VALUE,
                      "the action has no parameter \"" + arg.name + "\"");
        const auto i = static_cast<std::size_t>(it - declared.begin());
        if (given[i])
          throw Error(TAVO_STATUS_INVALID_VALUE, "parameter \"" + arg.name + "\" given twice");
        given[i] = true;
        rows[i] = arg.value;
      }
      return run(ref.parent, ref.tag, rows);
    });
  }

  [[nodiscard]] std::vector<Param> params(node_tag_t action) {
    require();
    TAVO_param_info info;
    info.param_count = 0;
    check(TAVO_get_param_info(action, &info), Target{action});
    std::size_t n = detail::bounded(info.param_count, TAVO_MAX_PARAMS);
    std::vector<Param> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const TAVO_param &p = info.params[i];
      out.push_back({p.mandatory != 0, detail::field_text(p.param_name, sizeof p.param_name),
                     detail::field_text(p.param_desc, sizeof p.param_desc),
                     static_cast<DataType>(p.datatype), detail::field_text(p.list, sizeof p.list),
                     p.minval, p.maxval});
    }
    return out;
  }

  [[nodiscard]] std::vector<node_tag_t> persistent_nodes() {
    require();
    node_tag_t tags[TAVO_MAX_PERSISTENT];
    int count = 0;  // 0 asks for all of them
    check(TAVO_get_persistent_nodes(tags, &count));
    std::size_t n = detail::bounded(count, TAVO_MAX_PERSISTENT);
    return {tags, tags + n};
  }

  [[nodiscard]] Persistence persistence(node_tag_t node) {
    require();
    TAVO_persistency_info info;
    check(TAVO_get_persistence_info(node, &info), Target{node});
    Persistence out{info.action, info.context, {}};
    for (std::size_t i = 0; i < TAVO_MAX_PARAMS; ++i)
      out.params[i] = detail::field_text(info.params[i], sizeof info.params[i]);
    return out;
  }

  void refresh(node_tag_t group) {
    require();
    check(TAVO_refresh_group(group), Target{group});
  }

  [[nodiscard]] LastStatus last_status() {
    require();
    LastStatus out;
    char text[TAVO_STATUS_STRING_LEN];
    check(TAVO_get_last_status(&out.code, text), false);
    out.text = detail::field_text(text, sizeof text);
    return out;
  }

  // ---- paths -------------------------------------------------------------

  // The node a path names, with the parent it was reached from: "/" is the
  // root, "/A/B" walks name by name from it ("A/B" alike), "#12" is tag 12
  // (its parent asked of the daemon), "#12/A" walks on from tag 12.
  [[nodiscard]] NodeRef lookup(std::string_view path) {
    require();
    // The whole path is checked before the first name is sent.
    std::string_view rest = path;
    std::optional<node_tag_t> start;
    if (!rest.empty() && rest.front() == '#') {
      std::size_t end = std::min(rest.find('/'), rest.size());
      start = parse_tag(path, rest.substr(1, end - 1));
      rest.remove_prefix(end);
    }
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string_view> names;
    for (std::size_t end; !rest.empty(); rest.remove_prefix(std::min(end + 1, rest.size()))) {
      end = std::min(rest.find('/'), rest.size());
      names.push_back(rest.substr(0, end));
      if (names.back().empty())
        throw Error(TAVO_STATUS_INVALID_VALUE, "empty name in path \"" + std::string(path) + "\"");
      if (names.back().size() > max_name_length)
        throw Error(TAVO_STATUS_INVALID_SIZE, "name longer than 34 characters in path");
    }
    NodeRef ref{0, start.value_or(root_tag)};
    try {
      if (start && names.empty()) ref.parent = parent_tag(ref.tag);
      for (std::string_view name : names) ref = {ref.tag, node_tag(ref.tag, name)};
    } catch (Error &e) {
      e.aim(quoted(path));  // the caller's path, not the one step of it
      throw;
    }
    return ref;
  }

  [[nodiscard]] node_tag_t resolve(std::string_view path) { return lookup(path).tag; }

  // The path of a node, name by name up to the root ("/" for the root).
  [[nodiscard]] std::string path_of(node_tag_t tag) {
    require();
    std::vector<std::string> names;
    while (tag != root_tag) {
      // A cycle in the daemon's parent answers must not loop for ever.
      if (names.size() >= max_depth)
        throw Error(TAVO_STATUS_INVALID_VALUE, "the chain of parents does not reach the root");
      names.push_back(node_name(tag));
      tag = parent_tag(tag);
      if (tag == 0) break;  // a node outside the root's tree
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
    return path.empty() ? "/" : path;
  }

 private:
  // Calls on a closed or moved-from session must not ride on another
  // session's connection.
  void require() const {
    if (!live_) throw Error(TAVO_STATUS_NOT_INITIALIZED, "the session is closed");
  }

  static std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

  // Runs f, naming path in the Error it throws.
  template <typename F>
  static auto aimed(std::string_view path, F f) -> decltype(f()) {
    try {
      return f();
    } catch (Error &e) {
      e.aim(quoted(path));
      throw;
    }
  }

  static node_tag_t parse_tag(std::string_view path, std::string_view digits) {
    node_tag_t tag = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tag);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw Error(TAVO_STATUS_INVALID_VALUE, "\"" + std::string(path) + "\" is no #TAG");
    return tag;
  }

  // Turns a status into an Error. For a daemon's answer (the exchange
  // completed: the connection is still held) the daemon's last status is
  // fetched to go with it.
  void open() {
    if (detail::client_initialized())
      throw Error(TAVO_STATUS_IN_USE, "another session of this process is live");
    check(TAVO_init(), false);
    live_ = true;
  }

  void check(TAVO_status_t status, const Target &target, bool fetch_last = true) const {
    if (status != TAVO_STATUS_SUCCESS) fail(status, target.text(), fetch_last);
  }
  void check(TAVO_status_t status, bool fetch_last = true) const {
    if (status != TAVO_STATUS_SUCCESS) fail(status, {}, fetch_last);
  }
  [[noreturn]] void fail(TAVO_status_t status, std::string where, bool fetch_last) const {
    // A failed exchange shuts the connection in the C layer.
    if (detail::connection_shut())
      throw Error(status, {}, std::nullopt, status == TAVO_STATUS_FAILURE, std::move(where));
    if (!fetch_last || status == TAVO_STATUS_NOT_INITIALIZED)
      throw Error(status, {}, std::nullopt, false, std::move(where));
    TAVO_status_t code = 0;
    char text[TAVO_STATUS_STRING_LEN];
    // Should that fetch fail too, the call's own status is still the one
    // thrown: the daemon's answer to the call is what the caller asked for.
    if (TAVO_get_last_status(&code, text) != TAVO_STATUS_SUCCESS)
      throw Error(status, "the daemon's last status could not be fetched", std::nullopt, false,
                  std::move(where));
    throw Error(status, {}, LastStatus{code, detail::field_text(text, sizeof text)}, false,
                std::move(where));
  }

  bool live_ = false;
};

}  // namespace tavo

#endif  // TAVO_TAVO_HPP
