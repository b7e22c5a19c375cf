// Router sets (nicknames, fingerprints, address patterns, country codes).
// A set that parses must be written and parsed back to an equal set.

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/nodelist/routerset.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  test_install_siphash_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text = fuzz_text(data, size);
  routerset_t *set = routerset_new();
  if (routerset_parse(set, text.c_str(), "fuzzed set") == 0) {
    char *written = routerset_to_string(set);
    routerset_t *again = routerset_new();
    fuzz_require(routerset_parse(again, written, "written set") == 0,
                 "a written set does not parse");
    fuzz_require(routerset_equal(set, again), "a written set reads back differently");
    routerset_free(again);
    vek_free(written);
  }
  routerset_free(set);
  return 0;
}
