// SPDX-License-Identifier: MIT
#include "daemon_conn.h"

#include <climits>
#include <cstring>

namespace tavo_exporter {

DaemonConn::DaemonConn(int port, std::chrono::milliseconds timeout, int window) : window_(window) {
  const auto ms = timeout.count();
  if (ms < 0 || ms > INT_MAX) throw std::invalid_argument("timeout out of range");
  if (window < 1 || window > TAVO_MAX_WINDOW)
    throw std::invalid_argument("window: 1 to " + std::to_string(TAVO_MAX_WINDOW));
  const TAVO_status_t s = TAVO_conn_open(&conn_, port, static_cast<int>(ms), 0);
  if (s != TAVO_STATUS_SUCCESS || TAVO_conn_set_window(conn_, window) != TAVO_STATUS_SUCCESS) {
    const std::string why = conn_ ? TAVO_conn_error(conn_) : "out of memory";
    TAVO_conn_close(conn_);
    conn_ = nullptr;
    throw ConnectionLost(why);
  }
}

DaemonConn::~DaemonConn() {
  TAVO_conn_close(conn_);
}

void DaemonConn::lost() const {
  throw ConnectionLost(TAVO_conn_error(conn_));
}

void DaemonConn::queued(TAVO_status_t s) const {
  if (s != TAVO_STATUS_SUCCESS) lost();
}

TAVO_status_t DaemonConn::collect() const {
  TAVO_status_t s = TAVO_STATUS_FAILURE;
  if (TAVO_conn_collect(conn_, &s) != 1) lost();
  return s;
}

std::vector<node_tag_t> DaemonConn::child_tags(node_tag_t tag, int type) const {
  node_tag_t tags[TAVO_MAX_CHILD_TAGS];
  unsigned int count = 0;
  call([&](TAVO_conn *c) { return TAVO_conn_get_child_tags(c, tag, tags, &count, type); });
  return {tags, tags + std::min<unsigned int>(count, TAVO_MAX_CHILD_TAGS)};
}

std::string DaemonConn::node_name(node_tag_t tag, int type) const {
  char name[TAVO_NAME_LEN] = {};
  call([&](TAVO_conn *c) { return TAVO_conn_get_node_name(c, tag, name, type); });
  return std::string(name, ::strnlen(name, sizeof name));
}

TAVO_node_info DaemonConn::describe(node_tag_t tag) const {
  TAVO_node_info info{};
  call([&](TAVO_conn *c) { return TAVO_conn_get_node_description(c, tag, &info); });
  return info;
}

}  // namespace tavo_exporter
