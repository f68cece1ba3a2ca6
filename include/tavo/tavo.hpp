// SPDX-License-Identifier: MIT
// tavo.hpp - the C++ API of libtavo: a thin layer over the TAVO_conn calls.
//
// What it defines:
//  - tavo::Session: one connection to the daemon (a TAVO_conn of its own),
//    from the constructor (TAVO_conn_open) to the destructor
//    (TAVO_conn_close). Move-only; any number of sessions may be live in a
//    process at once, each with its own port, bound and reason of its last
//    failure. Its calls take and return std::string, std::string_view,
//    std::vector and small structs in place of caller buffers and counts.
//  - tavo::Error: the one exception type. It carries the status code, its
//    text, the path or tag the call was aimed at, the daemon's last status
//    when the failure came from the daemon (fetched with one more exchange
//    right after the failing call), and, when no answer came, the reason
//    in words that name the port or the bound; what() says all of it.
//  - get, set, describe, params and run by tags, or by a path; get_all
//    reads many properties with a window of requests in flight (one round
//    trip for many, in place of one each).
//  - Path lookup: Session::resolve("/Port/Network/IPAddress") walks name by
//    name from the root (tag 1); "#TAG" names a node by its raw tag, and
//    "#TAG/Name/..." walks on from it.
//
// It compiles as C++17 and later (the installed-consumer test builds it as
// C++17, 20 and 23 with -Wpedantic).
//
// Threads: distinct sessions may be used from distinct threads at the same
// time. One session is used by one thread at a time; a call that comes in
// while another thread's call runs on the same session is refused (Error
// with TAVO_STATUS_FAILURE and the reason TAVO_REASON_BUSY), and nothing of
// it is sent. After fork() a session belongs to the parent: the child's
// calls fail (TAVO_REASON_FORKED) and the child opens its own.
//
// Where the C layer would silently cut an argument (a name longer than 34
// characters, a value or parameter longer than 255) and so reach another
// node or store another value than the caller gave, the calls refuse it with
// TAVO_STATUS_INVALID_SIZE and send nothing. Counts from the daemon are
// bounded by the arrays that carry them.
//
// Example:
//     tavo::Session s;                                   // throws tavo::Error
//     std::string old = s.get("/Port/Network/IPAddress");
//     s.set("/Port/Network/IPAddress", "192.168.1.20");
//     tavo::Session other(4601, std::chrono::seconds(2)); // another daemon, bounded
#ifndef TAVO_TAVO_HPP
#define TAVO_TAVO_HPP

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
#include "tavo_conn.h"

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
// call was aimed (a path, a name or a tag), what more is known, the
// daemon's own text, and why no answer came, e.g.
//     Read only property at "/Adapter/Serial": the daemon says "Serial is read-only"
//     Failed at tag 12: no answer within 1.5 s
// text() is the status text alone, detail() what was found before anything
// was sent (or why the daemon's text is missing), where() the path or tag,
// reason() and reason_text() the library's reason of a failed exchange
// (TAVO_REASON_NONE and "" when the daemon answered).
class Error : public std::exception {
 public:
  explicit Error(TAVO_status_t code, std::string detail = {},
                 std::optional<LastStatus> last = std::nullopt, bool connection_lost = false,
                 std::string where = {}, TAVO_reason_t reason = TAVO_REASON_NONE,
                 std::string reason_text = {})
      : code_(code),
        text_(status_text(code)),
        detail_(std::move(detail)),
        where_(std::move(where)),
        last_(std::move(last)),
        lost_(connection_lost),
        reason_(reason),
        reason_text_(std::move(reason_text)) {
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
  // Why the exchange failed ("no daemon answers on 127.0.0.1 port 4601").
  [[nodiscard]] TAVO_reason_t reason() const noexcept { return reason_; }
  [[nodiscard]] const std::string &reason_text() const noexcept { return reason_text_; }

 private:
  friend class Session;  // names the whole path where a step of it failed

  void compose() {
    message_ = text_;
    if (!where_.empty()) message_ += " at " + where_;
    if (!detail_.empty()) message_ += ": " + detail_;
    if (last_ && !last_->text.empty()) message_ += ": the daemon says \"" + last_->text + "\"";
    if (!reason_text_.empty()) message_ += ": " + reason_text_;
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
  TAVO_reason_t reason_;
  std::string reason_text_;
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

// The port a Session opened "as configured" connects to: the TAVO_TCP_PORT environment variable,
// else "/etc/tavo.conf", else 4001, as the library itself decides it
// (TAVO_get_daemon_port also tells where it came from).
[[nodiscard]] inline int configured_port() noexcept {
  int port = default_port;
  (void)TAVO_get_daemon_port(&port, nullptr, nullptr);
  return port;
}

namespace detail {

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

// What a TAVO_node_info and a TAVO_param_info say, as the Session's calls
// return it: for programs that make the TAVO_conn calls themselves
// (pipelined with Session::pipelined).
[[nodiscard]] inline NodeInfo node_info(const TAVO_node_info &info) {
  return {detail::field_text(info.node_desc, sizeof info.node_desc),
          static_cast<Kind>(info.node_type), static_cast<DataType>(info.data_type), info.minval,
          info.maxval};
}

[[nodiscard]] inline std::vector<Param> param_list(const TAVO_param_info &info) {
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

// The port and the bound of a Session opened "as configured": the
// TAVO_TCP_PORT variable, "/etc/tavo.conf" or 4001, and TAVO_set_timeout's
// value or TAVO_TIMEOUT_MS, by the rule of TAVO_init.
inline constexpr int port_configured = TAVO_PORT_CONFIGURED;
// Requests get_all keeps in flight unless told otherwise.
inline constexpr int default_window = 64;

class Session {
 public:
  // Opens a connection to the daemon at the configured port, with the
  // configured bound, and shakes hands. Throws Error with
  // TAVO_STATUS_INVALID_LO_ADDRESS when no daemon answers (its reason names
  // the port), and with the daemon's status when it refuses the handshake.
  Session() { open(port_configured, TAVO_TIMEOUT_CONFIGURED); }
  // The same, with every call of this session bounded: the connect and
  // handshake, then each exchange, give up after timeout and fail with
  // connection_lost(). 0 waits without limit; a negative timeout throws
  // Error with TAVO_STATUS_FAILURE and connects nothing.
  explicit Session(std::chrono::milliseconds timeout) {
    open(port_configured, checked_timeout(timeout));
  }
  // A given port (1 .. 65535, or port_configured) and bound (nothing: the
  // configured one).
  Session(int port, std::optional<std::chrono::milliseconds> timeout) {
    open(port, timeout ? checked_timeout(*timeout) : TAVO_TIMEOUT_CONFIGURED);
  }
  ~Session() { close(); }

  Session(Session &&other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Session &operator=(Session &&other) noexcept {
    if (this != &other) {
      close();
      conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // False once moved from or closed.
  [[nodiscard]] bool live() const noexcept { return conn_ != nullptr; }
  explicit operator bool() const noexcept { return live(); }

  // TAVO_conn_close, early. Calls on the session fail afterwards.
  void close() noexcept { TAVO_conn_close(std::exchange(conn_, nullptr)); }

  // The connection, for the TAVO_conn calls (null once closed). It stays
  // the session's: it must not be closed through this pointer.
  [[nodiscard]] TAVO_conn *connection() const noexcept { return conn_; }
  // The port and the bound in milliseconds (0: none) the session uses.
  [[nodiscard]] int port() const noexcept { return TAVO_conn_port(conn_); }
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept {
    return std::chrono::milliseconds(TAVO_conn_timeout(conn_));
  }

  // ---- tree navigation ----------------------------------------------------

  [[nodiscard]] node_tag_t node_tag(node_tag_t parent, std::string_view name,
                                    Kind kind = Kind::any) {
    require();
    char field[TAVO_NAME_LEN];
    detail::fill_field(field, name, "name");
    node_tag_t tag = 0;
    check(TAVO_conn_get_node_tag(conn_, parent, field, &tag, static_cast<int>(kind)),
          Target{parent, name});
    return tag;
  }

  [[nodiscard]] std::string node_name(node_tag_t tag, Kind kind = Kind::any) {
    require();
    char name[TAVO_NAME_LEN];
    check(TAVO_conn_get_node_name(conn_, tag, name, static_cast<int>(kind)), Target{tag});
    return detail::field_text(name, sizeof name);
  }

  [[nodiscard]] std::vector<node_tag_t> child_tags(node_tag_t tag, Kind kind = Kind::any) {
    require();
    node_tag_t tags[TAVO_MAX_CHILD_TAGS];
    unsigned int count = 0;
    check(TAVO_conn_get_child_tags(conn_, tag, tags, &count, static_cast<int>(kind)), Target{tag});
    // The C layer has bounded the count already; bounded() keeps this
    // header safe on its own.
    return {tags, tags + detail::bounded(count, TAVO_MAX_CHILD_TAGS)};
  }

  [[nodiscard]] node_tag_t parent_tag(node_tag_t tag) {
    require();
    node_tag_t parent = 0;
    check(TAVO_conn_get_parent_tag(conn_, tag, &parent), Target{tag});
    return parent;
  }

  [[nodiscard]] NodeInfo describe(node_tag_t tag) {
    require();
    TAVO_node_info info;
    check(TAVO_conn_get_node_description(conn_, tag, &info), Target{tag});
    return tavo::node_info(info);
  }
  // The node that path names.
  [[nodiscard]] NodeInfo describe(std::string_view path) {
    const NodeRef ref = lookup(path);
    return aimed(path, [&] { return describe(ref.tag); });
  }

  [[nodiscard]] std::vector<int> instances(node_tag_t parent, std::string_view name) {
    require();
    char field[TAVO_NAME_LEN];
    detail::fill_field(field, name, "name");
    int array[TAVO_MAX_INSTANCES];
    int count = 0;
    check(TAVO_conn_get_valid_instances(conn_, parent, field, array, &count), Target{parent, name});
    // The C layer clamps the daemon's signed count to 0 .. 1024.
    std::size_t n = detail::bounded(count, TAVO_MAX_INSTANCES);
    return {array, array + n};
  }

  // ---- properties, actions, persistence -------------------------------------

  [[nodiscard]] std::string get(node_tag_t parent, node_tag_t tag) {
    require();
    char val[TAVO_VALUE_LEN];
    check(TAVO_conn_get_property_val(conn_, parent, tag, val, sizeof val), Target{tag});
    return detail::field_text(val, sizeof val);
  }

  // The same through a node found by lookup(), or by its path.
  [[nodiscard]] std::string get(const NodeRef &property) {
    return get(property.parent, property.tag);
  }
  [[nodiscard]] std::string get(std::string_view path) {
    const NodeRef ref = lookup(path);
    return aimed(path, [&] { return get(ref); });
  }
  void set(const NodeRef &property, std::string_view value) {
    set(property.parent, property.tag, value);
  }
  void set(std::string_view path, std::string_view value) {
    const NodeRef ref = lookup(path);
    aimed(path, [&] { set(ref, value); });
  }

  void set(node_tag_t parent, node_tag_t tag, std::string_view value) {
    require();
    char val[TAVO_VALUE_LEN];
    detail::fill_field(val, value, "value");
    check(TAVO_conn_set_property_val(conn_, parent, tag, val, static_cast<int>(value.size())),
          Target{tag});
  }

  // The values of many properties in one call, in their order, with up to
  // `window` requests in flight (1: one at a time). The first property
  // whose value cannot be read throws, as get() of it alone would.
  [[nodiscard]] std::vector<std::string> get_all(const std::vector<NodeRef> &properties,
                                                 int window = default_window) {
    std::vector<std::optional<std::string>> got = try_get_all(properties, window);
    std::vector<std::string> out;
    out.reserve(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i)
      // Again alone where it was refused: its error, with the daemon's text.
      out.push_back(got[i] ? std::move(*got[i]) : get(properties[i]));
    return out;
  }
  // The same by paths, each looked up name by name, every path's next name
  // in flight together.
  [[nodiscard]] std::vector<std::string> get_all(const std::vector<std::string> &paths,
                                                 int window = default_window) {
    return get_all(lookup_all(paths, window), window);
  }
  // The same, nothing where the daemon refused a value (no error is
  // fetched). A failed exchange throws; with `lost` given it is put there
  // instead, and the values collected before it are returned.
  [[nodiscard]] std::vector<std::optional<std::string>> try_get_all(
      const std::vector<NodeRef> &properties, int window = default_window,
      std::optional<Error> *lost = nullptr) {
    require();
    std::vector<std::array<char, TAVO_VALUE_LEN>> values(properties.size());
    std::vector<TAVO_status_t> statuses(properties.size(), TAVO_STATUS_FAILURE);
    kept_on_failure(lost, [&] {
      pipelined(
          window,
          [&](std::size_t i) {
            return TAVO_conn_get_property_val(conn_, properties[i].parent, properties[i].tag,
                                              values[i].data(), TAVO_VALUE_LEN);
          },
          statuses);
    });
    std::vector<std::optional<std::string>> out(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i)
      if (statuses[i] == TAVO_STATUS_SUCCESS)
        out[i] = detail::field_text(values[i].data(), TAVO_VALUE_LEN);
    return out;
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
    check(TAVO_conn_do_action(conn_, context, action, rows, created), Target{action});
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
    check(TAVO_conn_get_param_info(conn_, action, &info), Target{action});
    return tavo::param_list(info);
  }
  // The parameters of the action that path names.
  [[nodiscard]] std::vector<Param> params(std::string_view path) {
    const NodeRef ref = lookup(path);
    return aimed(path, [&] { return params(ref.tag); });
  }

  [[nodiscard]] std::vector<node_tag_t> persistent_nodes() {
    require();
    node_tag_t tags[TAVO_MAX_PERSISTENT];
    int count = 0;  // 0 asks for all of them
    check(TAVO_conn_get_persistent_nodes(conn_, tags, &count));
    std::size_t n = detail::bounded(count, TAVO_MAX_PERSISTENT);
    return {tags, tags + n};
  }

  [[nodiscard]] Persistence persistence(node_tag_t node) {
    require();
    TAVO_persistency_info info;
    check(TAVO_conn_get_persistence_info(conn_, node, &info), Target{node});
    Persistence out{info.action, info.context, {}};
    for (std::size_t i = 0; i < TAVO_MAX_PARAMS; ++i)
      out.params[i] = detail::field_text(info.params[i], sizeof info.params[i]);
    return out;
  }

  void refresh(node_tag_t group) {
    require();
    check(TAVO_conn_refresh_group(conn_, group), Target{group});
  }

  [[nodiscard]] LastStatus last_status() {
    require();
    LastStatus out;
    char text[TAVO_STATUS_STRING_LEN];
    check(TAVO_conn_get_last_status(conn_, &out.code, text), false);
    out.text = detail::field_text(text, sizeof text);
    return out;
  }

  // ---- paths -------------------------------------------------------------

  // The node a path names, with the parent it was reached from: "/" is the
  // root, "/A/B" walks name by name from it ("A/B" alike), "#12" is tag 12
  // (its parent asked of the daemon), "#12/A" walks on from tag 12.
  [[nodiscard]] NodeRef lookup(std::string_view path) {
    require();
    const Steps steps = parse_path(path);
    NodeRef ref{0, steps.start.value_or(root_tag)};
    try {
      if (steps.start && steps.names.empty()) ref.parent = parent_tag(ref.tag);
      for (std::string_view name : steps.names) ref = {ref.tag, node_tag(ref.tag, name)};
    } catch (Error &e) {
      e.aim(quoted(path));  // the caller's path, not the one step of it
      throw;
    }
    return ref;
  }

  // The nodes of many paths, every path's next name in flight together
  // with up to `window` requests. The first path that names no node
  // throws, as lookup() of it alone would.
  [[nodiscard]] std::vector<NodeRef> lookup_all(const std::vector<std::string> &paths,
                                                int window = default_window) {
    std::vector<std::optional<NodeRef>> found = try_lookup_all(paths, window);
    std::vector<NodeRef> refs;
    refs.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
      // Again alone where it failed: its error, with the daemon's text.
      refs.push_back(found[i] ? *found[i] : lookup(paths[i]));
    return refs;
  }
  // The same, nothing for a path that names no node (no error is
  // fetched). A failed exchange throws; with `lost` given it is put there
  // instead, and the paths not looked up whole by then give nothing.
  [[nodiscard]] std::vector<std::optional<NodeRef>> try_lookup_all(
      const std::vector<std::string> &paths, int window = default_window,
      std::optional<Error> *lost = nullptr) {
    require();
    std::vector<std::optional<Steps>> steps(paths.size());
    std::vector<std::optional<NodeRef>> refs(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      try {
        steps[i] = parse_path(paths[i]);
        refs[i] = NodeRef{0, steps[i]->start.value_or(root_tag)};
        if (steps[i]->start && steps[i]->names.empty()) refs[i] = lookup(paths[i]);
      } catch (const Error &e) {
        if (!e.connection_lost()) {
          refs[i].reset();
          continue;
        }
        if (lost == nullptr) throw;
        *lost = e;
        return std::vector<std::optional<NodeRef>>(paths.size());
      }
    }
    for (std::size_t level = 0;; ++level) {
      std::vector<std::size_t> going;  // the paths with a name at this level
      for (std::size_t i = 0; i < paths.size(); ++i)
        if (refs[i] && level < steps[i]->names.size()) going.push_back(i);
      if (going.empty()) break;
      std::vector<std::array<char, TAVO_NAME_LEN>> names(going.size());
      std::vector<node_tag_t> tags(going.size());
      for (std::size_t k = 0; k < going.size(); ++k) {
        std::string_view name = steps[going[k]]->names[level];
        std::memcpy(names[k].data(), name.data(), name.size());
        names[k][name.size()] = '\0';
      }
      std::vector<TAVO_status_t> statuses(going.size(), TAVO_STATUS_FAILURE);
      const bool whole = kept_on_failure(lost, [&] {
        pipelined(
            window,
            [&](std::size_t k) {
              return TAVO_conn_get_node_tag(conn_, refs[going[k]]->tag, names[k].data(), &tags[k],
                                            static_cast<int>(Kind::any));
            },
            statuses);
      });
      for (std::size_t k = 0; k < going.size(); ++k) {
        std::optional<NodeRef> &ref = refs[going[k]];
        if (statuses[k] != TAVO_STATUS_SUCCESS)
          ref.reset();
        else
          ref = NodeRef{ref->tag, tags[k]};
      }
      if (!whole) {
        // What is left of the paths cannot be looked up any more.
        for (std::size_t i = 0; i < paths.size(); ++i)
          if (refs[i] && level + 1 < steps[i]->names.size()) refs[i].reset();
        break;
      }
    }
    return refs;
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

  // ---- pipelining ------------------------------------------------------------

  // Runs submit(0) .. submit(n - 1), each one request call on connection()
  // whose out-parameters stay valid until this returns, with up to window
  // of them in flight, and returns the daemon's status of each. A failed
  // exchange throws (its reason says why) once nothing is left in flight.
  // window 1 is one request at a time.
  template <typename Submit>
  std::vector<TAVO_status_t> pipelined(std::size_t n, int window, Submit submit) {
    std::vector<TAVO_status_t> statuses(n, TAVO_STATUS_FAILURE);
    pipelined(window, submit, statuses);
    return statuses;
  }
  // The same into statuses (its size is the number of requests); when a
  // failed exchange throws, the requests collected before it hold their
  // statuses and the others keep what the caller put there.
  template <typename Submit>
  void pipelined(int window, Submit submit, std::vector<TAVO_status_t> &statuses) {
    require();
    if (window < 1 || window > TAVO_MAX_WINDOW)
      throw Error(TAVO_STATUS_FAILURE, "a window is 1 to " + std::to_string(TAVO_MAX_WINDOW),
                  std::nullopt, false, {}, TAVO_REASON_BAD_ARGUMENT);
    const std::size_t n = statuses.size();
    if (n == 0) return;
    const auto in_flight = static_cast<std::size_t>(window);
    Windowed on(*this, static_cast<int>(std::min(n, in_flight)));
    std::size_t sent = 0, got = 0;
    while (got < n) {
      while (sent < n && sent - got < in_flight) {
        if (submit(sent) != TAVO_STATUS_SUCCESS) on.fail();
        ++sent;
      }
      TAVO_status_t status = TAVO_STATUS_FAILURE;
      ask_quick_acks(TAVO_conn_socket(conn_));
      if (TAVO_conn_collect(conn_, &status) != 1) on.fail();
      statuses[got++] = status;
    }
  }

 private:
  // A window set for the length of one pipelined call, and set back to one
  // request at a time after it, with nothing left in flight that could
  // still write to the call's buffers.
  class Windowed {
   public:
    Windowed(Session &s, int n) : s_(s) {
      if (TAVO_conn_set_window(s_.conn_, n) != TAVO_STATUS_SUCCESS) s_.fail_exchange({});
    }
    ~Windowed() {
      drain();
      (void)TAVO_conn_set_window(s_.conn_, 0);
    }
    Windowed(const Windowed &) = delete;
    Windowed &operator=(const Windowed &) = delete;
    [[noreturn]] void fail() {
      const TAVO_reason_t reason = TAVO_conn_reason(s_.conn_);
      const std::string text = TAVO_conn_error(s_.conn_);
      drain();
      throw Error(TAVO_STATUS_FAILURE, {}, std::nullopt, lost(reason), {}, reason, text);
    }

   private:
    // Collects what is still in flight, so that no answer is written to
    // the call's buffers after it; stops should a collect take none (the
    // connection in use by another thread).
    void drain() noexcept {
      for (int left = TAVO_conn_pending(s_.conn_); left > 0;) {
        (void)TAVO_conn_collect(s_.conn_, nullptr);
        const int now = TAVO_conn_pending(s_.conn_);
        if (now >= left) break;
        left = now;
      }
    }
    Session &s_;
  };

  // With requests in flight the daemon writes one answer after another.
  // A daemon whose socket holds a small write back until the one before
  // it is acknowledged (Nagle's rule, the default) would wait for this
  // side's delayed acknowledgement, up to 40 ms, at every last answer of
  // a window. Acknowledging at once, asked again before each wait since
  // the kernel drops the request, costs a system call and saves that.
  static void ask_quick_acks(int fd) noexcept {
    int one = 1;
    if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // A path as its start tag and its names, checked whole before the first
  // name is sent.
  struct Steps {
    std::optional<node_tag_t> start;
    std::vector<std::string_view> names;
  };
  static Steps parse_path(std::string_view path) {
    Steps steps;
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '#') {
      std::size_t end = std::min(rest.find('/'), rest.size());
      steps.start = parse_tag(path, rest.substr(1, end - 1));
      rest.remove_prefix(end);
    }
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    for (std::size_t end; !rest.empty(); rest.remove_prefix(std::min(end + 1, rest.size()))) {
      end = std::min(rest.find('/'), rest.size());
      steps.names.push_back(rest.substr(0, end));
      if (steps.names.back().empty())
        throw Error(TAVO_STATUS_INVALID_VALUE, "empty name in path \"" + std::string(path) + "\"");
      if (steps.names.back().size() > max_name_length)
        throw Error(TAVO_STATUS_INVALID_SIZE, "name longer than 34 characters in path");
    }
    return steps;
  }

  // Calls on a closed or moved-from session have no connection to ride on.
  void require() const {
    if (conn_ == nullptr) throw Error(TAVO_STATUS_NOT_INITIALIZED, "the session is closed");
  }

  static int checked_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0 || timeout.count() > INT_MAX)
      throw Error(TAVO_STATUS_FAILURE, "timeout: 0 or more milliseconds, at most INT_MAX",
                  std::nullopt, false, {}, TAVO_REASON_BAD_ARGUMENT);
    return static_cast<int>(timeout.count());
  }

  // Reasons that say no answer came: the connection is gone.
  static bool lost(TAVO_reason_t reason) noexcept {
    switch (reason) {
      case TAVO_REASON_TIMEOUT:
      case TAVO_REASON_CLOSED:
      case TAVO_REASON_WRONG_ANSWER:
      case TAVO_REASON_BAD_FRAME:
      case TAVO_REASON_FAILED_EARLIER:
      case TAVO_REASON_IO:
      case TAVO_REASON_FORKED:
        return true;
      default:
        return false;
    }
  }

  // Runs f; a failed exchange it throws goes to *lost when lost is given
  // (false returned), else on to the caller.
  template <typename F>
  static bool kept_on_failure(std::optional<Error> *lost, F f) {
    try {
      f();
      return true;
    } catch (const Error &e) {
      if (lost == nullptr || !e.connection_lost()) throw;
      *lost = e;
      return false;
    }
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

  void open(int port, int timeout_ms) {
    TAVO_conn *c = nullptr;
    const TAVO_status_t status = TAVO_conn_open(&c, port, timeout_ms, 0);
    if (status == TAVO_STATUS_SUCCESS) {
      conn_ = c;
      return;
    }
    const TAVO_reason_t reason = c != nullptr ? TAVO_conn_reason(c) : TAVO_REASON_NO_MEMORY;
    std::string text = c != nullptr ? TAVO_conn_error(c) : "out of memory";
    TAVO_conn_close(c);
    throw Error(status, {}, std::nullopt, lost(reason), {}, reason, std::move(text));
  }

  // Turns a status into an Error. For a daemon's answer (the exchange
  // completed: the connection is still held) the daemon's last status is
  // fetched to go with it.
  void check(TAVO_status_t status, const Target &target, bool fetch_last = true) const {
    if (status != TAVO_STATUS_SUCCESS) fail(status, target.text(), fetch_last);
  }
  void check(TAVO_status_t status, bool fetch_last = true) const {
    if (status != TAVO_STATUS_SUCCESS) fail(status, {}, fetch_last);
  }
  // A failed call of the library's own (no answer, a bad argument): its
  // reason and text.
  [[noreturn]] void fail_exchange(std::string where) const {
    const TAVO_reason_t reason = TAVO_conn_reason(conn_);
    throw Error(TAVO_STATUS_FAILURE, {}, std::nullopt, lost(reason), std::move(where), reason,
                TAVO_conn_error(conn_));
  }
  [[noreturn]] void fail(TAVO_status_t status, std::string where, bool fetch_last) const {
    if (const TAVO_reason_t reason = TAVO_conn_reason(conn_); reason != TAVO_REASON_NONE)
      throw Error(status, {}, std::nullopt, lost(reason), std::move(where), reason,
                  TAVO_conn_error(conn_));
    if (!fetch_last || status == TAVO_STATUS_NOT_INITIALIZED)
      throw Error(status, {}, std::nullopt, false, std::move(where));
    TAVO_status_t code = 0;
    char text[TAVO_STATUS_STRING_LEN];
    // Should that fetch fail too, the call's own status is still the one
    // thrown: the daemon's answer to the call is what the caller asked for.
    if (TAVO_conn_get_last_status(conn_, &code, text) != TAVO_STATUS_SUCCESS)
      throw Error(status, "the daemon's last status could not be fetched", std::nullopt, false,
                  std::move(where));
    throw Error(status, {}, LastStatus{code, detail::field_text(text, sizeof text)}, false,
                std::move(where));
  }

  TAVO_conn *conn_ = nullptr;
};

}  // namespace tavo

#endif  // TAVO_TAVO_HPP
