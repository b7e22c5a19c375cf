// Replays files through a harness without libFuzzer: every argument is a
// file or a directory whose regular files (sorted by name) are inputs.
// A missing directory counts as empty (a harness may have no regressions
// yet), but the run fails when no input at all was found. Each input is a
// heap copy of exactly its size, so the sanitizers see any read past it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/fuzz_harness.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

static std::vector<fs::path> inputs_of(const fs::path &arg) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (const auto &entry : fs::directory_iterator(arg))
      if (entry.is_regular_file())
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
  } else if (fs::is_regular_file(arg, ec)) {
    out.push_back(arg);
  }
  return out;
}

static bool replay_one(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay: %s\n", path.c_str());
  auto *copy = static_cast<uint8_t *>(std::malloc(std::max<size_t>(bytes.size(), 1)));
  if (copy == nullptr)
    return false;
  std::memcpy(copy, bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy, bytes.size());
  std::free(copy);
  return true;
}

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const fs::path &path : inputs_of(argv[i])) {
      if (!replay_one(path))
        return 1;
      ++replayed;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs, no failure\n", replayed);
  return replayed > 0 ? 0 : 1;
}
