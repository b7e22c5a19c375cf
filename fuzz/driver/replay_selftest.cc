// A harness that fails on purpose: an input starting with "crash" reads
// one byte past its end (a sanitizer report) and then aborts, so the
// replay of such an input must fail even without sanitizers.

#include <cstdlib>
#include <cstring>

#include "driver/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) {
    volatile uint8_t past_end = data[size];
    (void)past_end;
    std::abort();
  }
  return 0;
}
