// SPDX-License-Identifier: MIT
// The main of the replay tests: runs a fuzz target's entry point once on
// every file under the directories (or files) named on the command line, as
// an ordinary program, so that the committed corpora are checked by every
// build and sanitizer run. A crash, a failed check or a sanitizer report
// fails the test; the output of a target is not looked at.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path &root) {
  std::vector<std::filesystem::path> found;
  if (std::filesystem::is_regular_file(root)) {
    found.push_back(root);
  } else {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());  // a fixed order makes a failure repeatable
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto &path : inputs_under(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
      // A copy of exactly the input's size, so that a read past its end is seen.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return replayed == 0 ? 1 : 0;  // an empty corpus is a mistake, not a pass
}
