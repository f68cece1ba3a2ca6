// SPDX-License-Identifier: MIT
// state_store.cpp - the state file: what it holds, how it is applied and
// replaced, and the lock that keeps it to one process.
#include "state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tavosim {
namespace {

using nlohmann::json;

// 2: every entry names its node's path beside its tag. Files of format 1
// (tags only) cannot be checked against the tree and are refused.
constexpr int kStateFormat = 2;

// The node the entry names: the one at tag, when its path is the entry's.
Node *named_node(Model &m, const json &entry, const char *tag_key) {
  Node *n = m.tree.find(entry.at(tag_key).get<node_tag_t>());
  if (n == nullptr || m.tree.path(n->tag) != entry.at("path").get<std::string>()) return nullptr;
  return n;
}

std::size_t apply_entries(Model &m, const json &s) {
  std::size_t skipped = 0;
  for (const auto &d : s.at("deleted")) {
    const node_tag_t tag = d.at("tag").get<node_tag_t>();
    if (m.tree.find(tag) == nullptr) continue;  // gone with a parent deleted before it
    Node *n = named_node(m, d, "tag");
    if (n == nullptr || !n->from_file) {
      ++skipped;  // the tag is another node in this tree: it stays
      continue;
    }
    m.remove(tag);
  }
  for (const auto &v : s.at("values")) {
    Node *n = named_node(m, v, "tag");
    std::string value = v.at("value").get<std::string>();
    if (n == nullptr || n->kind != Kind::property || !check_value(n->type, value)) {
      ++skipped;
      continue;
    }
    m.set_value(*n, std::move(value));
  }
  for (const auto &c : s.at("created")) {
    try {
      if (named_node(m, c, "parent") == nullptr) throw InputError("another parent");
      m.add_subtree(c.at("parent").get<node_tag_t>(), c.at("node"), Origin::state);
    } catch (const InputError &) {
      ++skipped;  // its parent is gone, or the tree now uses its tags or its name
    }
  }
  for (const auto &p : s.at("persistent")) {
    Persistent rec;
    rec.node = p.at("node").get<node_tag_t>();
    rec.context = p.at("context").get<node_tag_t>();
    rec.action = p.at("action").get<node_tag_t>();
    const json &params = p.at("params");
    for (std::size_t i = 0; i < rec.params.size() && i < params.size(); ++i)
      rec.params[i] = params[i].get<std::string>();
    if (named_node(m, p, "node") == nullptr) {
      ++skipped;
      continue;
    }
    m.persistent.push_back(std::move(rec));
  }
  const node_tag_t next = s.at("next_tag").get<node_tag_t>();
  if (next > kRootTag) m.tree.reserve_tag(next - 1);
  return skipped;
}

// The pid a lock file holds, 0 when it holds none (yet).
long holder_pid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

}  // namespace

Model Model::from(TreeFile file) {
  Model m;
  m.tree = std::move(file.tree);
  m.file_values = std::move(file.file_values);
  for (const auto &[tag, node] : m.tree.nodes()) m.file_paths.emplace(tag, m.tree.path(tag));
  return m;
}

std::string Model::set_value(Node &n, std::string value) {
  if (n.from_file) touched.insert(n.tag);
  return std::exchange(n.value, std::move(value));
}

std::vector<node_tag_t> Model::remove(node_tag_t tag) {
  std::vector<node_tag_t> gone = tree.remove(tag);
  for (node_tag_t t : gone) {
    // Every file node that is gone (a subtree's nodes too: removing one
    // already gone does nothing); a created subtree is simply no more.
    if (file_paths.contains(t)) deleted.insert(t);
    created.erase(t);
    touched.erase(t);
  }
  return gone;
}

std::vector<node_tag_t> Model::add_subtree(node_tag_t parent, const json &node, Origin how) {
  std::vector<node_tag_t> added = tavosim::add_subtree(tree, parent, node, how);
  // Under a created node it is written with that node's subtree.
  const Node *p = tree.find(parent);
  if (!added.empty() && p != nullptr && p->from_file) created.insert(added.front());
  return added;
}

json state_to_json(const Model &m) {
  json values = json::array();
  for (node_tag_t tag : m.touched) {
    const Node *n = m.tree.find(tag);
    auto it = m.file_values.find(tag);
    if (n != nullptr && n->kind == Kind::property && it != m.file_values.end() &&
        it->second != n->value)
      values.push_back({{"tag", tag}, {"path", m.file_paths.at(tag)}, {"value", n->value}});
  }
  json deleted = json::array();
  for (node_tag_t tag : m.deleted)
    deleted.push_back({{"tag", tag}, {"path", m.file_paths.at(tag)}});
  json created = json::array();
  for (node_tag_t tag : m.created) {
    const Node *n = m.tree.find(tag);
    if (n == nullptr) continue;
    created.push_back({{"parent", n->parent},
                       {"path", m.tree.path(n->parent)},
                       {"node", node_to_json(m.tree, tag)}});
  }
  json persistent = json::array();
  for (const auto &p : m.persistent)
    persistent.push_back({{"node", p.node},
                          {"path", m.tree.path(p.node)},
                          {"context", p.context},
                          {"action", p.action},
                          {"params", p.params}});
  return {{"tavosim_state", kStateFormat},
          {"next_tag", m.tree.next_tag()},
          {"values", values},
          {"deleted", deleted},
          {"created", created},
          {"persistent", persistent}};
}

std::size_t apply_state(Model &m, std::string_view text, std::string_view source) {
  const std::string prefix = std::string(source) + ": ";
  json s = parse_file_json(text, prefix, "not a state file: ");
  try {
    if (!s.is_object() || !s.contains("tavosim_state"))
      throw InputError("not a state file of tavosim (no \"tavosim_state\")");
    if (s["tavosim_state"] != kStateFormat)
      throw InputError("a state file of format " + s["tavosim_state"].dump() + ", not " +
                       std::to_string(kStateFormat) +
                       " (an older tavosim's, which cannot be checked against the tree): "
                       "remove it to start afresh");
    return apply_entries(m, s);
  } catch (const InputError &e) {
    throw InputError(prefix + e.what());
  } catch (const json::exception &e) {
    throw InputError(prefix + "not a state file: " + json_error_text(e));
  }
}

void StateFile::lock() {
  // One lock per file, whatever name it is given by: the lock sits beside
  // the file's own name, symlinks and "..", "." followed (a missing file:
  // its directory's).
  std::string real = path_;
  if (char *r = ::realpath(path_.c_str(), nullptr)) {
    real = r;
    std::free(r);
  } else if (errno == ENOENT) {
    std::size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    if (char *d = ::realpath(dir.c_str(), nullptr)) {
      real = std::string(d) + "/" + file_name(path_);
      std::free(d);
    }
  }
  // A second name made with a hard link cannot be found from this one, and
  // the first change would part the two (the file is replaced): refused,
  // so that no second tavosim can use the file by its other name.
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
    throw InputError(path_ + ": has " + std::to_string(st.st_nlink) +
                     " names (hard links); a state file is replaced on every change, which "
                     "would part them: give it one name");
  const std::string lock_path = real + ".lock";
  // O_NOFOLLOW: a symlink planted at the lock's name is not opened (and
  // created) on the holder's behalf.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw InputError(lock_path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw InputError(lock_path + ": flock: " + std::strerror(err));
    }
    // The holder writes its pid just after it takes the lock: give it that
    // moment, not more.
    long pid = holder_pid(fd);
    for (int i = 0; i < 20 && pid == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pid = holder_pid(fd);
    }
    ::close(fd);
    throw InputError(path_ + ": in use by another tavosim (" +
                     (pid > 0 ? "pid " + std::to_string(pid) : std::string("pid unknown")) +
                     ", lock " + lock_path + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    int err = errno;
    ::close(fd);
    throw InputError(lock_path + ": " + std::strerror(err));
  }
  lock_ = std::shared_ptr<const int>(new int(fd), [](const int *p) {
    ::close(*p);
    delete p;
  });
}

WriteResult StateFile::write(std::string_view text) const {
  return tavo::files::write_file(path_, text, seams_);
}

std::optional<std::string> StateFile::read() const {
  return read_file_text(path_);
}

}  // namespace tavosim
