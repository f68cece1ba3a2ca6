// state_store.cpp - the state file: what it holds, and how it is replaced.
#include "state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavosim {
namespace {

using nlohmann::json;

constexpr int kStateFormat = 1;

std::string dir_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Model Model::from(TreeFile file) {
  Model m;
  m.tree = std::move(file.tree);
  m.file_values = std::move(file.file_values);
  for (const auto &[tag, node] : m.tree.nodes()) m.file_tags.insert(tag);
  return m;
}

json state_to_json(const Model &m) {
  json values = json::object();
  json deleted = json::array();
  for (node_tag_t tag : m.file_tags) {
    const Node *n = m.tree.find(tag);
    if (n == nullptr) {
      // Every file node that is gone; removing one already gone does nothing.
      deleted.push_back(tag);
      continue;
    }
    auto it = m.file_values.find(tag);
    if (n->kind == Kind::property && it != m.file_values.end() && it->second != n->value)
      values[std::to_string(tag)] = n->value;
  }
  json created = json::array();
  for (const auto &[tag, n] : m.tree.nodes()) {
    if (n.from_file) continue;
    const Node *p = m.tree.find(n.parent);
    if (p != nullptr && !p->from_file) continue;  // written with its parent's subtree
    created.push_back({{"parent", n.parent}, {"node", node_to_json(m.tree, tag)}});
  }
  json persistent = json::array();
  for (const auto &p : m.persistent)
    persistent.push_back(
        {{"node", p.node}, {"context", p.context}, {"action", p.action}, {"params", p.params}});
  return {{"tavosim_state", kStateFormat},
          {"next_tag", m.tree.next_tag()},
          {"values", values},
          {"deleted", deleted},
          {"created", created},
          {"persistent", persistent}};
}

std::size_t apply_state(Model &m, std::string_view text, std::string_view source) {
  const std::string prefix = std::string(source) + ": ";
  json s;
  try {
    s = json::parse(text);
  } catch (const json::exception &e) {  // a syntax error, or a number too large
    throw TreeError(prefix + "not a state file: " + json_error_text(e));
  }
  std::size_t skipped = 0;
  try {
    if (!s.is_object() || s.value("tavosim_state", 0) != kStateFormat)
      throw TreeError("not a state file of this tavosim (\"tavosim_state\": 1)");
    for (const auto &t : s.at("deleted")) m.tree.remove(t.get<node_tag_t>());
    for (const auto &[key, v] : s.at("values").items()) {
      Node *n = m.tree.find(std::stoi(key));
      std::string value = v.get<std::string>();
      if (n == nullptr || n->kind != Kind::property || !check_value(n->type, value)) {
        ++skipped;
        continue;
      }
      n->value = std::move(value);
    }
    for (const auto &c : s.at("created")) {
      try {
        add_subtree(m.tree, c.at("parent").get<node_tag_t>(), c.at("node"), Origin::state);
      } catch (const TreeError &) {
        ++skipped;  // its parent is gone, or the tree now uses its tags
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
      if (m.tree.find(rec.node) == nullptr) {
        ++skipped;
        continue;
      }
      m.persistent.push_back(std::move(rec));
    }
    const node_tag_t next = s.at("next_tag").get<node_tag_t>();
    if (next > kRootTag) m.tree.reserve_tag(next - 1);
  } catch (const TreeError &e) {
    throw TreeError(prefix + e.what());
  } catch (const json::exception &e) {
    throw TreeError(prefix + "not a state file: " + json_error_text(e));
  } catch (const std::logic_error &e) {  // a key that is not a tag
    throw TreeError(prefix + "not a state file: " + e.what());
  }
  return skipped;
}

WriteResult StateFile::write(std::string_view text) const {
  WriteResult r;
  const std::string tmp = path_ + ".tmp";
  auto failed = [&](int fd) {
    r.ok = false;
    r.error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!r.replaced) ::unlink(tmp.c_str());
    return r;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(-1);
  // fsync before rename: the new name must never point at data that a
  // crash could lose.
  if (!write_all(fd, text) || ::fsync(fd) != 0) return failed(fd);
  if (::close(fd) != 0) return failed(-1);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return failed(-1);
  r.replaced = true;
  // The rename itself is durable only once the directory is.
  int dir = ::open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(-1);
  if (::fsync(dir) != 0) return failed(dir);
  ::close(dir);
  return r;
}

std::optional<std::string> StateFile::read() const {
  return read_file_text(path_);
}

}  // namespace tavosim
