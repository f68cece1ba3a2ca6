// SPDX-License-Identifier: MIT
// The one whole-file reader of tavosim, tavoctl and tavo-exporter: every
// byte of a file, or the errno of what stopped it, and whether that came
// before or after the file was opened.
#include "file_read.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(FileRead, TheWholeTextOrTheErrnoThatStoppedIt) {
  char dir[] = "/tmp/tavo-file-read-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  // Larger than one read, with a NUL and no final newline.
  std::string big(200000, 'x');
  big[7] = '\0';
  std::ofstream(d + "/big", std::ios::binary) << big;
  std::ofstream(d + "/empty", std::ios::binary);
  struct Case {
    std::string path;
    std::optional<std::string> text;
    int error;
    bool opened;
  } cases[] = {
      {d + "/big", big, 0, false},
      {d + "/empty", "", 0, false},
      {d + "/missing", std::nullopt, ENOENT, false},
      {d, std::nullopt, EISDIR, false},
      // Opened, but address 0 of the process cannot be read.
      {"/proc/self/mem", std::nullopt, EIO, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    tavo::files::ReadOutcome r = tavo::files::read_file(c.path);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.opened, c.opened);
  }
  ::unlink((d + "/big").c_str());
  ::unlink((d + "/empty").c_str());
  ::rmdir(dir);
}

}  // namespace
