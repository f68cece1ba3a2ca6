// SPDX-License-Identifier: MIT
// tavo_load: N client processes x M calls each against one tavosim, every
// answer checked against the tree the server serves.
//
//     tavo_load [--clients N] [--calls M]      (defaults: 50 x 200)
//
// The program starts tavosim on a free port with a state file in a
// directory of its own, names the port to the clients with TAVO_TCP_PORT
// (so it needs neither root nor port 4001) and forks N children: the
// library keeps one connection per process. They
// all connect at the same moment; then each adds an iSCSI target of its
// own (c<i>) and makes M calls: reads of names, parents, children,
// descriptions and read-only values of the built-in tree, and every tenth
// of the way a change of its own target's Port followed by a read-back. At
// the end the server is stopped, started again on its state file, and
// every child's last acknowledged Port must be there. Prints the calls
// held, errors (wrong answers and failed calls), lost changes and the
// slowest client; exits 0 only when both are 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Report {  // what a child tells the parent, through a pipe
  int client = -1;
  long calls = 0;      // calls answered as the tree says
  long errors = 0;     // wrong answers and failed calls
  int last_port = 0;   // the last Port value the server acknowledged
  double seconds = 0;  // from TAVO_init to the last call
  char first_error[200] = {};
};

const tavosim::Tree &tree() {
  return tavo_rel::builtin_tree();
}

// The nodes of the built-in tree, and its read-only properties, whose
// answers never change under the load.
struct Sample {
  std::vector<const tavosim::Node *> nodes;
  std::vector<const tavosim::Node *> groups;
  std::vector<const tavosim::Node *> constants;
};

Sample sample() {
  Sample s;
  for (const auto &[tag, n] : tree().nodes()) {
    s.nodes.push_back(&n);
    if (n.kind == tavosim::Kind::group) s.groups.push_back(&n);
    if (n.kind == tavosim::Kind::property && n.readonly) s.constants.push_back(&n);
  }
  return s;
}

class Checker {
 public:
  explicit Checker(Report &r) : r_(r) {}
  // A call of the load; setup (counted = false) only counts when it fails.
  void check(bool ok, const std::string &what, bool counted = true) {
    if (ok) {
      if (counted) ++r_.calls;
      return;
    }
    if (r_.errors++ == 0) std::snprintf(r_.first_error, sizeof r_.first_error, "%s", what.c_str());
  }

 private:
  Report &r_;
};

std::string text(const char *field, std::size_t width) {
  return std::string(field, strnlen(field, width));
}

// One read of the tree, picked by i, checked against it.
void read_one(const Sample &s, long i, Checker &c) {
  const tavosim::Node &n = *s.nodes[static_cast<std::size_t>(i / 5) % s.nodes.size()];
  switch (i % 5) {
    case 0: {
      char name[TAVO_NAME_LEN];
      c.check(TAVO_get_node_name(n.tag, name, 0) == 0 && name == n.name,
              "name of " + tree().path(n.tag));
      break;
    }
    case 1: {
      node_tag_t parent = -1;
      c.check(TAVO_get_parent_tag(n.tag, &parent) == 0 && parent == n.parent,
              "parent of " + tree().path(n.tag));
      break;
    }
    case 2: {
      const tavosim::Node &g = *s.groups[static_cast<std::size_t>(i / 5) % s.groups.size()];
      if (g.tag == tavo_rel::tag_of("/iSCSI/Targets")) {
        c.check(true, "");  // the clients' own targets change it
        break;
      }
      std::vector<node_tag_t> tags(TAVO_MAX_CHILD_TAGS);
      unsigned count = 0;
      bool ok = TAVO_get_child_tags(g.tag, tags.data(), &count, 0) == 0 &&
                count == g.children.size() &&
                std::equal(g.children.begin(), g.children.end(), tags.begin());
      c.check(ok, "children of " + tree().path(g.tag));
      break;
    }
    case 3: {
      TAVO_node_info info{};
      c.check(TAVO_get_node_description(n.tag, &info) == 0 &&
                  text(info.node_desc, TAVO_DESC_LEN) == n.description,
              "description of " + tree().path(n.tag));
      break;
    }
    default: {
      const tavosim::Node &p = *s.constants[static_cast<std::size_t>(i / 5) % s.constants.size()];
      char val[TAVO_VALUE_LEN];
      c.check(TAVO_get_property_val(p.parent, p.tag, val, sizeof val) == 0 && val == p.value,
              "value of " + tree().path(p.tag));
    }
  }
}

// Adds target c<id> and returns the tags of it and of its Port.
bool add_own_target(int id, node_tag_t &port_parent, node_tag_t &port) {
  node_tag_t targets = tavo_rel::tag_of("/iSCSI/Targets");
  node_tag_t add = tavo_rel::tag_of("/iSCSI/Targets/AddTarget");
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
  std::snprintf(params[0], TAVO_VALUE_LEN, "c%d", id);
  std::snprintf(params[1], TAVO_VALUE_LEN, "10.%d.%d.%d", id / 65536 % 256, id / 256 % 256,
                id % 256);
  std::snprintf(params[2], TAVO_VALUE_LEN, "3260");
  if (TAVO_do_action(targets, add, params, nullptr) != 0) return false;
  char name[] = "Port";
  return TAVO_get_node_tag(targets, params[0], &port_parent, 0) == 0 &&
         TAVO_get_node_tag(port_parent, name, &port, 0) == 0;
}

// start: a pipe whose write end the parent closes once every child is
// there, so that all of them connect at the same moment.
[[noreturn]] void run_client(int id, long calls, int out, int start_gate) {
  char ignored;
  while (::read(start_gate, &ignored, 1) < 0 && errno == EINTR) {
  }
  Report r;
  r.client = id;
  Checker c(r);
  Sample s = sample();
  Clock::time_point start = Clock::now();
  node_tag_t group = -1, port = -1;
  bool ready = TAVO_init() == TAVO_STATUS_SUCCESS;
  c.check(ready, "TAVO_init", false);
  if (ready) {
    bool own = add_own_target(id, group, port);
    c.check(own, "adding target c" + std::to_string(id), false);
    long write_every = calls >= 10 ? calls / 10 : 1;
    for (long i = 0; i < calls; ++i) {
      if (own && i % write_every == write_every - 1) {
        int value = 1 + static_cast<int>((id * 7919L + i) % 65535);
        std::string v = std::to_string(value);
        TAVO_status_t set =
            TAVO_set_property_val(group, port, v.data(), static_cast<int>(v.size()));
        if (set == 0) r.last_port = value;
        char back[TAVO_VALUE_LEN];
        c.check(set == 0 && TAVO_get_property_val(group, port, back, sizeof back) == 0 && back == v,
                "change of c" + std::to_string(id) + "/Port to " + v);
      } else {
        read_one(s, i + id, c);
      }
    }
    TAVO_exit();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)!::write(out, &r, sizeof r);
  ::_exit(0);
}

long number_after(int &i, int argc, char **argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "tavo_load: %s needs a number\n", argv[i]);
    std::exit(2);
  }
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char **argv) {
  long clients = 50, calls = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clients") {
      clients = number_after(i, argc, argv);
    } else if (a == "--calls") {
      calls = number_after(i, argc, argv);
    } else {
      std::fprintf(stderr, "usage: tavo_load [--clients N] [--calls M]\n");
      return 2;
    }
  }
  if (clients < 1 || clients > 1000 || calls < 1) {
    std::fprintf(stderr, "tavo_load: 1 to 1000 clients (what one server's select() can hold)\n");
    return 2;
  }
  char dir[] = "/tmp/tavo-load-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("tavo_load: mkdtemp");
    return 1;
  }
  tavosim::Options o;
  o.port = 0;  // a free one; the restart below takes another
  o.state_file = std::string(dir) + "/state.json";
  tavosim::EmbeddedServer server = tavosim::start(o);
  // The children's TAVO_init finds the server through the variable.
  ::setenv("TAVO_TCP_PORT", std::to_string(server.port()).c_str(), 1);

  int pipe[2], gate[2];
  if (::pipe(pipe) != 0 || ::pipe(gate) != 0) return 1;
  std::vector<pid_t> children;
  for (long id = 0; id < clients; ++id) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe[0]);
      ::close(gate[1]);
      run_client(static_cast<int>(id), calls, pipe[1], gate[0]);
    }
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    children.push_back(pid);
  }
  ::close(pipe[1]);
  ::close(gate[0]);
  Clock::time_point start = Clock::now();
  ::close(gate[1]);  // all clients go
  std::vector<Report> reports;
  Report r;
  while (::read(pipe[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) reports.push_back(r);
  int crashed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++crashed;
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();

  // Every acknowledged change must survive a restart on the state file.
  int server_status = server.stop();
  tavosim::EmbeddedServer again = tavosim::start(o);
  tavo_rel::RawClient verify(static_cast<std::uint16_t>(again.port()));
  long lost = 0;
  if (!verify.handshake()) lost = static_cast<long>(reports.size());
  for (const Report &rep : reports) {
    if (rep.last_port == 0) continue;
    std::string path = "/iSCSI/Targets/c" + std::to_string(rep.client);
    // The targets were created at run time: find them by name.
    api_req q{};
    q.api_number = TAVO_API_GET_NODE_TAG;
    q.api_req_u.gnt.parent = tavo_rel::tag_of("/iSCSI/Targets");
    std::snprintf(q.api_req_u.gnt.name, TAVO_NAME_LEN, "c%d", rep.client);
    auto g = verify.ask(q);
    bool kept = false;
    if (g && g->api_resp_u.gnt.status == 0) {
      std::snprintf(q.api_req_u.gnt.name, TAVO_NAME_LEN, "Port");
      q.api_req_u.gnt.parent = g->api_resp_u.gnt.ret_node;
      auto p = verify.ask(q);
      if (p && p->api_resp_u.gnt.status == 0) {
        api_req v{};
        v.api_number = TAVO_API_GET_PROPERTY_VAL;
        v.api_req_u.gpv.parent = g->api_resp_u.gnt.ret_node;
        v.api_req_u.gpv.tag = p->api_resp_u.gnt.ret_node;
        auto val = verify.ask(v);
        kept = val && val->api_resp_u.gpv.status == 0 &&
               std::string(val->api_resp_u.gpv.val) == std::to_string(rep.last_port);
      }
    }
    if (!kept) {
      if (lost == 0)
        std::fprintf(stderr, "tavo_load: lost: %s/Port = %d\n", path.c_str(), rep.last_port);
      ++lost;
    }
  }
  again.stop();
  std::remove(o.state_file.c_str());
  ::rmdir(dir);

  long held = 0, errors = 0;
  double slowest = 0;
  int slowest_id = -1;
  for (const Report &rep : reports) {
    held += rep.calls;
    errors += rep.errors;
    if (rep.errors > 0)
      std::fprintf(stderr, "tavo_load: client %d: %s\n", rep.client, rep.first_error);
    if (rep.seconds > slowest) {
      slowest = rep.seconds;
      slowest_id = rep.client;
    }
  }
  long missing = clients - static_cast<long>(reports.size());
  errors += missing + crashed;
  std::printf("tavo_load: %ld clients x %ld calls: %ld calls held, %ld errors, %ld lost changes\n",
              clients, calls, held, errors, lost);
  std::printf("tavo_load: %.1f s in all, %.0f calls/s, slowest client %d: %.2f s%s\n", wall,
              static_cast<double>(held) / wall, slowest_id, slowest,
              server_status == 0 ? "" : ", the server did not stop cleanly");
  return errors == 0 && lost == 0 && server_status == 0 ? 0 : 1;
}
