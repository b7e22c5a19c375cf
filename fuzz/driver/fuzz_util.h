// Helpers every harness may use: logging set up once, the input as text, a
// selector byte that picks which parser an input goes to, and the checks
// that turn a broken round trip or a bug report into a crash the fuzzer
// keeps. Outside input must never reach a bug report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>

// Starts the logger (once; later calls do nothing) with no log at all, so
// messages are dropped, or with every message on the standard output when
// VEK_FUZZ_LOG is set (to see what a failing input did). fuzz_bug_guard
// calls it; an LLVMFuzzerInitialize that logs calls it first.
void fuzz_init_logging(void);

// Put one at the top of LLVMFuzzerTestOneInput: starts the logger, and ends
// the run when the input made the code report a bug (vek_bug_occurred_ or a
// BUG() check).
class fuzz_bug_guard {
 public:
  fuzz_bug_guard();
  ~fuzz_bug_guard();
  fuzz_bug_guard(const fuzz_bug_guard &) = delete;
  fuzz_bug_guard &operator=(const fuzz_bug_guard &) = delete;

 private:
  uint64_t count_at_start_;
};

// Ends the run with the place and WHAT when OK is false.
inline void fuzz_require(bool ok, const char *what,
                         std::source_location loc = std::source_location::current()) {
  if (ok)
    return;
  std::fprintf(stderr, "%s:%u: fuzz check failed: %s\n", loc.file_name(),
               unsigned(loc.line()), what);
  std::abort();
}

// The input split into its first byte (0 for an empty input) and the rest.
struct fuzz_input_t {
  uint8_t selector;
  std::span<const uint8_t> rest;
  std::string text() const {
    return std::string(reinterpret_cast<const char *>(rest.data()), rest.size());
  }
};

inline fuzz_input_t fuzz_split(const uint8_t *data, size_t size) {
  if (size == 0)
    return {0, {}};
  return {data[0], std::span<const uint8_t>(data + 1, size - 1)};
}

inline std::string fuzz_text(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}
