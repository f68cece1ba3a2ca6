// SPDX-License-Identifier: MIT
// The one file writer of tavosim and tavoctl, against what may stand at the
// target's name or fail under it: a symlink at the temporary's old fixed
// name, a FIFO, a device, a 0600 file, a read-only directory, a full file
// system, and an fsync that fails. Whatever happens, the old file stays
// whole unless the new one took its place, and no temporary is left behind.
#include "file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_ns.h"

namespace {

using tavo::files::Outcome;
using tavo::files::Seams;

std::string read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string &path, const std::string &text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

mode_t mode_of(const std::string &path, bool follow = true) {
  struct stat st {};
  EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Names in dir that start with '.': the writer's temporaries.
std::vector<std::string> hidden_names(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// fsync that fails on the calls whose number (from 1) is in fail_calls.
int g_fsync_calls = 0;
std::vector<int> g_fail_calls;
int scripted_fsync(int fd) {
  ++g_fsync_calls;
  for (int n : g_fail_calls)
    if (n == g_fsync_calls) {
      errno = EIO;
      return -1;
    }
  return ::fsync(fd);
}

const std::string kNew = "{\"new\": true}\n";
const std::string kOld = "{\"old\": true}\n";

struct Case {
  const char *name;
  // Makes what stands at the target before the write; returns the target,
  // or "" to skip the case (with the reason in skip).
  std::function<std::string(const std::string &dir, std::string &skip)> prepare;
  std::vector<int> failing_fsyncs;  // the file's is call 1, the directory's call 2
  bool ok;
  const char *error;  // the start of Outcome::error when !ok
  std::function<void(const std::string &dir, const std::string &target, const Outcome &)> check;
};

class FileWrite : public ::testing::Test {
 protected:
  std::string dir_ = [] {
    char tmpl[] = "/tmp/tavo-file-write-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ~FileWrite() override {
    std::error_code ignored;  // a leftover temporary directory fails no test
    std::filesystem::remove_all(dir_, ignored);
  }
};

TEST_F(FileWrite, EachTargetIsReplacedWholeOrWrittenInPlaceOrKept) {
  const Case cases[] = {
      {"a new file",
       [](const std::string &d, std::string &) { return d + "/state.json"; },
       {},
       true,
       "",
       [](const std::string &, const std::string &t, const Outcome &o) {
         EXPECT_TRUE(o.replaced);
         EXPECT_EQ(read(t), kNew);
         EXPECT_TRUE(S_ISREG(mode_of(t)));
       }},
      {"a 0600 file stays 0600",
       [](const std::string &d, std::string &) {
         put(d + "/secret.json", kOld, 0600);
         return d + "/secret.json";
       },
       {},
       true,
       "",
       [](const std::string &, const std::string &t, const Outcome &) {
         EXPECT_EQ(read(t), kNew);
         EXPECT_EQ(mode_of(t) & 07777, 0600u);
       }},
      {"a symlink planted at the old temporary name",
       [](const std::string &d, std::string &) {
         put(d + "/victim", "precious\n");
         put(d + "/state.json", kOld);
         EXPECT_EQ(::symlink((d + "/victim").c_str(), (d + "/state.json.tmp").c_str()), 0);
         return d + "/state.json";
       },
       {},
       true,
       "",
       [](const std::string &d, const std::string &t, const Outcome &) {
         EXPECT_EQ(read(t), kNew);
         EXPECT_EQ(read(d + "/victim"), "precious\n");
         EXPECT_TRUE(S_ISLNK(mode_of(d + "/state.json.tmp", false)));
       }},
      {"a symlink to a regular file stays a symlink",
       [](const std::string &d, std::string &) {
         put(d + "/real.json", kOld, 0640);
         EXPECT_EQ(::symlink("real.json", (d + "/link.json").c_str()), 0);
         return d + "/link.json";
       },
       {},
       true,
       "",
       [](const std::string &d, const std::string &t, const Outcome &) {
         EXPECT_TRUE(S_ISLNK(mode_of(t, false)));
         EXPECT_EQ(read(d + "/real.json"), kNew);
         EXPECT_EQ(mode_of(d + "/real.json") & 07777, 0640u);
       }},
      {"a FIFO is written, not replaced",
       [](const std::string &d, std::string &) {
         EXPECT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
         return d + "/fifo";
       },
       {},
       true,
       "",
       [](const std::string &, const std::string &t, const Outcome &o) {
         EXPECT_FALSE(o.replaced);
         EXPECT_TRUE(S_ISFIFO(mode_of(t)));
       }},
      {"a descriptor's path writes where the descriptor stands: appended, not replaced",
       [](const std::string &d, std::string &) {
         put(d + "/log.txt", "earlier\n");
         static int fd = -1;
         fd = ::open((d + "/log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         return "/dev/fd/" + std::to_string(fd);
       },
       {},
       true,
       "",
       [](const std::string &d, const std::string &t, const Outcome &o) {
         EXPECT_FALSE(o.replaced);
         EXPECT_EQ(read(d + "/log.txt"), std::string("earlier\n") + kNew);
         ::close(std::stoi(t.substr(std::string("/dev/fd/").size())));
       }},
      {"/dev/full is a device: written in place, the error reported",
       [](const std::string &, std::string &) { return std::string("/dev/full"); },
       {},
       false,
       "write: No space left on device",
       [](const std::string &, const std::string &t, const Outcome &o) {
         EXPECT_FALSE(o.replaced);
         EXPECT_TRUE(S_ISCHR(mode_of(t)));
       }},
      {"a read-only directory",
       [](const std::string &d, std::string &skip) {
         const std::string ro = d + "/ro";
         EXPECT_EQ(::mkdir(ro.c_str(), 0755), 0);
         put(ro + "/state.json", kOld);
         if (::geteuid() != 0) {
           EXPECT_EQ(::chmod(ro.c_str(), 0555), 0);
         } else if (!tavo_test::private_namespace_error().empty() ||
                    ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                            nullptr) != 0) {
           // Root passes by a directory's mode; only a read-only mount stops it.
           skip = "root, and no private mount namespace for a read-only bind mount";
           return std::string();
         }
         return ro + "/state.json";
       },
       {},
       false,
       "cannot make a temporary in ",
       [](const std::string &d, const std::string &t, const Outcome &) {
         EXPECT_EQ(read(t), kOld);
         if (::geteuid() == 0) ::umount2((d + "/ro").c_str(), MNT_DETACH);
         ::chmod((d + "/ro").c_str(), 0755);
       }},
      {"a full file system",
       [](const std::string &d, std::string &skip) {
         const std::string full = d + "/full";
         EXPECT_EQ(::mkdir(full.c_str(), 0755), 0);
         if (!tavo_test::private_namespace_error().empty() ||
             ::mount("tavo-full", full.c_str(), "tmpfs", 0, "size=16k") != 0) {
           skip = "no private mount namespace for a small tmpfs: " +
                  tavo_test::private_namespace_error();
           return std::string();
         }
         put(full + "/state.json", kOld);
         // Fill every byte the file system has left.
         int filler = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         std::string block(4096, 'x');
         for (std::size_t n = block.size(); filler >= 0 && n > 0;)
           if (::write(filler, block.data(), n) < 0) n /= 2;
         ::close(filler);
         return full + "/state.json";
       },
       {},
       false,
       "write: No space left on device",
       [](const std::string &d, const std::string &t, const Outcome &) {
         EXPECT_EQ(read(t), kOld);
         EXPECT_EQ(hidden_names(d + "/full"), std::vector<std::string>{});
         EXPECT_EQ(::unlink((d + "/full/filler").c_str()), 0);
         ::umount2((d + "/full").c_str(), MNT_DETACH);
       }},
      {"an fsync that fails keeps the old file",
       [](const std::string &d, std::string &) {
         put(d + "/state.json", kOld, 0600);
         return d + "/state.json";
       },
       {1},
       false,
       "fsync: Input/output error",
       [](const std::string &, const std::string &t, const Outcome &o) {
         EXPECT_FALSE(o.replaced);
         EXPECT_EQ(read(t), kOld);
         EXPECT_EQ(mode_of(t) & 07777, 0600u);
       }},
      {"a directory fsync that fails says the file was replaced",
       [](const std::string &d, std::string &) {
         put(d + "/state.json", kOld);
         return d + "/state.json";
       },
       {2},
       false,
       "fsync of the directory: Input/output error",
       [](const std::string &, const std::string &t, const Outcome &o) {
         EXPECT_TRUE(o.replaced);
         EXPECT_EQ(read(t), kNew);
       }},
  };
  // The FIFO's reader: the writer opens it as a shell's redirection would,
  // waiting for one.
  std::string from_fifo;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string skip;
    const std::string target = c.prepare(dir_, skip);
    if (target.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, skip.c_str());
      continue;
    }
    std::thread reader;
    struct stat before {};
    if (::stat(target.c_str(), &before) == 0 && S_ISFIFO(before.st_mode))
      reader = std::thread([&] { from_fifo = read(target); });
    g_fsync_calls = 0;
    g_fail_calls = c.failing_fsyncs;
    Outcome o = tavo::files::write_file(target, kNew, Seams{&scripted_fsync});
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(from_fifo, kNew);
    }
    EXPECT_EQ(o.ok, c.ok) << o.error;
    if (!c.ok) {
      EXPECT_EQ(o.error.substr(0, std::strlen(c.error)), c.error);
    }
    c.check(dir_, target, o);
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{}) << "a temporary was left behind";
  }
}

}  // namespace
