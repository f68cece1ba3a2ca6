// SPDX-License-Identifier: MIT
// The tavosim program: its readiness line, its one-line failures, the port
// from "/etc/tavo.conf", and a clean end on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "net.h"
#include "sim_client.h"

namespace tavosim_test {
namespace {

// The program run with args, its standard output and error read through
// pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char *> argv{const_cast<char *>(TAVOSIM_PROGRAM)};
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TAVOSIM_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output (waits for it), without the newline.
  std::string line() {
    std::string l;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end; the exit status, or 128 + the signal.
  int finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The rest of standard output, up to its end.
  std::string out() { return drain(out_); }
  // All of standard error, once the program has ended.
  std::string err() { return drain(err_); }

 private:
  static std::string drain(int fd) {
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

std::string write_file(const std::string &name, const std::string &text) {
  char dir[] = "/tmp/tavosim-prog-XXXXXX";
  std::string path = std::string(::mkdtemp(dir)) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

bool one_line(const std::string &s) {
  return !s.empty() && s.find('\n') == s.size() - 1;
}

TEST(TavosimProgram, FailuresAreOneLineAndNonZero) {
  const std::string bad = write_file(
      "tree.json",
      R"({"nodes":[{"kind":"group","name":"Port","children":[{"kind":"group","name":"Network",
         "children":[{"kind":"property","name":"IPAddress","datatype":"ipv6"}]}]}]})");
  const std::string garbled = write_file("state.json", "{\"tavosim_state\": 1, \"values\": [");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--tree", bad, "--port", "0"},
       1,
       "tavosim: tree.json: /Port/Network/IPAddress: \"datatype\": unknown type \"ipv6\"\n"},
      {{"--tree", "/tmp/no/such/tree.json", "--port", "0"},
       1,
       "tavosim: /tmp/no/such/tree.json: No such file or directory\n"},
      {{"--tree", "/tmp", "--port", "0"}, 1, "tavosim: /tmp: Is a directory\n"},
      {{"--tree", "/proc/self/mem", "--port", "0"}, 1, "tavosim: /proc/self/mem: cannot be read\n"},
      {{"--state", garbled, "--port", "0"}, 1, "tavosim: state.json: not a state file"},
      {{"--fault", "api=106", "--port", "0"}, 1, "tavosim: --fault: fault rule \"api=106\""},
      {{"--address", "localhost", "--port", "0"}, 1, "tavosim: --address: \"localhost\""},
      {{"--frobnicate"}, 2, "tavosim: The following argument was not expected: --frobnicate"},
      {{"--port", "70000"}, 2, "tavosim: --port: "},
      // Numbers are plain decimals in range: nothing else passes for one.
      {{"--frame-timeout", "nan"},
       2,
       "tavosim: --frame-timeout: \"nan\" is not a number of seconds"},
      {{"--frame-timeout", "inf"}, 2, "tavosim: --frame-timeout: \"inf\" is not"},
      {{"--frame-timeout", "-1"}, 2, "tavosim: --frame-timeout: \"-1\" is not"},
      {{"--frame-timeout", "1e3"}, 2, "tavosim: --frame-timeout: \"1e3\" is not"},
      {{"--frame-timeout", "0x10"}, 2, "tavosim: --frame-timeout: \"0x10\" is not"},
      {{"--frame-timeout", "3600.5"}, 2, "tavosim: --frame-timeout: \"3600.5\" is not"},
      {{"--idle-timeout", "nan"}, 2, "tavosim: --idle-timeout: \"nan\" is not"},
      {{"--idle-timeout", "0"}, 2, "tavosim: --idle-timeout: \"0\" is not"},
      {{"--receive-timeout", "-5"}, 2, "tavosim: --receive-timeout: \"-5\" is not"},
      {{"--receive-timeout", "99999999999999999999"}, 2, "tavosim: --receive-timeout: "},
      {{"--port", "0x10"}, 2, "tavosim: --port: \"0x10\" is not a port from 0 to 65535"},
      {{"--port", "-0"}, 2, "tavosim: --port: \"-0\" is not"},
      {{"--fault", "node=999999999999,delay=1", "--port", "0"}, 1, "tavosim: --fault: fault rule"},
  };
  for (auto &c : cases) {
    Program p(c.args);
    EXPECT_EQ(p.finish(), c.status) << c.args[0];
    std::string err = p.err();
    EXPECT_TRUE(one_line(err)) << err;
    EXPECT_EQ(err.substr(0, c.message.size()), c.message);
  }
}

TEST(TavosimProgram, ServesTheBuiltinTreeOnTheConfiguredPortAndStopsOnSigterm) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  tavo_test::write_tavo_conf("TAVO_TCP_PORT=4555\n");
  Program p({"-v"});
  EXPECT_EQ(p.line(), "tavosim: serving 44 nodes on 127.0.0.1:4555");
  // The client finds it through the same file.
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  node_tag_t parent = -1;
  EXPECT_EQ(TAVO_get_parent_tag(1, &parent), 0);
  // A clean end closes the connections it still holds.
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(TAVO_get_parent_tag(1, &parent), TAVO_STATUS_FAILURE);
  TAVO_exit();
  std::string log = p.err();
  EXPECT_NE(log.find("tavosim: #1 100 init hierarchy=\"\" version=\"10.0.727.65\" -> 0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tavosim: #1 105 get_parent_tag tag=1 -> 0 parent=0\n"), std::string::npos)
      << log;
  tavo_test::remove_tavo_conf();
}

TEST(TavosimProgram, APortInUseIsOneLine) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  Program first({});
  EXPECT_EQ(first.line(), "tavosim: serving 44 nodes on 127.0.0.1:4001");
  Program second({});
  EXPECT_EQ(second.finish(), 1);
  EXPECT_EQ(second.err(), "tavosim: cannot listen on 127.0.0.1:4001: Address already in use\n");
  first.signal(SIGINT);
  EXPECT_EQ(first.finish(), 0);
}

// Without --port, the port the library's clients would use, and -v names
// where it came from; a port line the library passes over is no error.
TEST(TavosimProgram, ThePortComesFromWhereTheClientsWouldFindIt) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  struct Case {
    const char *env;  // TAVO_TCP_PORT, or null
    const char *conf;
    const char *ready;
    const char *source;
  } cases[] = {
      {"4556", "TAVO_TCP_PORT=4555\n", "127.0.0.1:4556", "tavosim: port 4556 from TAVO_TCP_PORT\n"},
      {nullptr, "TAVO_TCP_PORT=4555\n", "127.0.0.1:4555",
       "tavosim: port 4555 from /etc/tavo.conf\n"},
      {nullptr, "TAVO_TCP_PORT=70000\n", "127.0.0.1:4001",
       "tavosim: port 4001 from the default port\n"},
      {"junk", "", "127.0.0.1:4001", "TAVO_TCP_PORT does not hold a port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    tavo_test::write_tavo_conf(c.conf);
    if (c.env != nullptr) ::setenv("TAVO_TCP_PORT", c.env, 1);
    Program p({"-v"});
    ::unsetenv("TAVO_TCP_PORT");
    EXPECT_EQ(p.line(), std::string("tavosim: serving 44 nodes on ") + c.ready);
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(), 0);
    EXPECT_NE(p.err().find(c.source), std::string::npos);
  }
  tavo_test::remove_tavo_conf();
}

TEST(TavosimProgram, TheControlSocketIsPrivateAndAnswersALine) {
  char dir[] = "/tmp/tavosim-ctl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ctl";
  Program p({"--port", "0", "--control", path});
  EXPECT_EQ(p.line().rfind("tavosim: serving 44 nodes on 127.0.0.1:", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof un.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
  // Two commands in one write, answered in order, a line each.
  const std::string cmds =
      "{\"cmd\":\"set\",\"path\":\"/Adapter/Temperature\",\"value\":\"80\"}\n"
      "{\"cmd\":\"get\",\"path\":\"/Adapter/Temperature\"}\n";
  ASSERT_TRUE(tavo_test::send_all(fd, cmds.data(), cmds.size()));
  std::string got;
  char c;
  while (std::count(got.begin(), got.end(), '\n') < 2 && ::read(fd, &c, 1) == 1) got += c;
  EXPECT_EQ(got, "{\"ok\":true}\n{\"ok\":true,\"value\":\"80\"}\n");
  ::close(fd);
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket is removed at the end";
}

// The control path: a socket left by a killed tavosim is replaced; a socket
// someone listens on, or any other file, is left alone and the start fails;
// at the end only the socket this tavosim made is removed.
TEST(TavosimProgram, TheControlPathIsReplacedOnlyWhenStaleAndRemovedOnlyWhenOurs) {
  char dir[] = "/tmp/tavosim-ctl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ctl";
  const std::string serving = "tavosim: serving 44 nodes on 127.0.0.1:";
  {
    Program killed({"--port", "0", "--control", path});
    ASSERT_EQ(killed.line().rfind(serving, 0), 0u);
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.finish(), 128 + SIGKILL);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0) << "a killed tavosim leaves its socket";
  Program p({"--port", "0", "--control", path});
  ASSERT_EQ(p.line().rfind(serving, 0), 0u) << "the stale socket is replaced";

  Program second({"--port", "0", "--control", path});
  EXPECT_EQ(second.finish(), 1);
  EXPECT_EQ(second.err(),
            "tavosim: --control: cannot listen on " + path + ": Address already in use\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the socket in use is left alone";

  // Something else put at the path while it runs is not its to remove.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "notes\n";
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "a file put at the path was removed";
  EXPECT_TRUE(S_ISREG(st.st_mode));

  Program on_a_file({"--port", "0", "--control", path});
  EXPECT_EQ(on_a_file.finish(), 1);
  EXPECT_EQ(on_a_file.err(),
            "tavosim: --control: cannot listen on " + path + ": Address already in use\n");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// The printed tree is a tree file that serves the same tree: printed again
// from it, it is the same text.
TEST(TavosimProgram, PrintTreeWritesATreeFileToStartFrom) {
  Program builtin({"--print-tree"});
  const std::string text = builtin.out();
  EXPECT_EQ(builtin.finish(), 0);
  EXPECT_NE(text.find("\"CHAPSecret\""), std::string::npos);
  const std::string file = write_file("printed.json", text);
  Program again({"--print-tree", "--tree", file});
  EXPECT_EQ(again.out(), text);
  EXPECT_EQ(again.finish(), 0);
  Program serve({"--tree", file, "--port", "0"});
  EXPECT_EQ(serve.line().rfind("tavosim: serving 44 nodes on ", 0), 0u);
}

}  // namespace
}  // namespace tavosim_test
