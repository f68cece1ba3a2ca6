// SPDX-License-Identifier: MIT
// sim_support.h - tavosim as the reliability tests drive it: an embedded
// server on a port of its own, a well-behaved client speaking raw frames
// (so that many can be open at once in one process), the built-in tree to
// check answers against, and the server's open descriptors.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "rel_support.h"
#include "server.h"
#include "tree_file.h"

namespace tavo_rel {

inline tavosim::Options sim_options() {
  tavosim::Options o;
  o.port = 0;                // a free port; the tests pass it on
  o.frame_timeout_ms = 300;  // how long a client may stop inside a frame
  return o;
}

// The built-in tree, as the server loads it: what its answers must show.
inline const tavosim::Tree &builtin_tree() {
  static const tavosim::TreeFile *file =
      new tavosim::TreeFile(tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json"));
  return file->tree;
}

inline node_tag_t tag_of(const std::string &path) {
  const tavosim::Node *n = builtin_tree().resolve(path, tavosim::kRootTag);
  return n == nullptr ? -1 : n->tag;
}

// Whether the server process is still there (not exited, not killed).
// Looked at without reaping it, so that stop() still sees its exit.
inline bool alive(const tavosim::EmbeddedServer &srv) {
  if (!srv.running()) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(srv.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

inline int descriptors_of(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A client that speaks the frames itself on its own connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  int fd() const { return fd_; }

  // One exchange; nothing when the connection failed or the answer does
  // not decode.
  std::optional<api_resp> ask(const api_req &req) {
    Bytes frame = encode_request(req);
    if (fd_ < 0 || frame.empty() || !send_all(fd_, frame.data(), frame.size())) return {};
    Bytes answer(TAVO_RESPONSE_FRAME_SIZE);
    if (!recv_all(fd_, answer.data(), answer.size())) return {};
    api_resp resp{};
    if (!decode_response(answer, resp)) return {};
    return resp;
  }

  bool handshake() {
    api_req req{};
    req.api_number = TAVO_API_INIT;
    std::strcpy(req.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
    auto resp = ask(req);
    return resp && resp->api_number == TAVO_API_INIT && resp->api_resp_u.status == 0;
  }

  // The value of a property, as the server answers it.
  std::optional<std::string> value(const std::string &path) {
    const tavosim::Node *n = builtin_tree().resolve(path, tavosim::kRootTag);
    if (n == nullptr) return {};
    api_req req{};
    req.api_number = TAVO_API_GET_PROPERTY_VAL;
    req.api_req_u.gpv.parent = n->parent;
    req.api_req_u.gpv.tag = n->tag;
    auto resp = ask(req);
    if (!resp || resp->api_number != TAVO_API_GET_PROPERTY_VAL || resp->api_resp_u.gpv.status != 0)
      return {};
    return std::string(resp->api_resp_u.gpv.val, strnlen(resp->api_resp_u.gpv.val, TAVO_VALUE_LEN));
  }

  // Sets a property; the status answered, or nothing.
  std::optional<TAVO_status_t> set(const std::string &path, const std::string &text) {
    const tavosim::Node *n = builtin_tree().resolve(path, tavosim::kRootTag);
    if (n == nullptr) return {};
    api_req req{};
    req.api_number = TAVO_API_SET_PROPERTY_VAL;
    req.api_req_u.spv.parent = n->parent;
    req.api_req_u.spv.tag = n->tag;
    std::strncpy(req.api_req_u.spv.val, text.c_str(), TAVO_VALUE_LEN - 1);
    req.api_req_u.spv.len = static_cast<int>(text.size());
    auto resp = ask(req);
    if (!resp || resp->api_number != TAVO_API_SET_PROPERTY_VAL) return {};
    return resp->api_resp_u.spv.status;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavo_rel
