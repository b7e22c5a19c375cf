// Applies a downloaded consensus diff to a consensus we hold. The first
// byte's low bit picks strict mode; the rest is the diff. A diff that
// applies must give a text of whole lines, and a diff generated from the
// base to that text must give it back.
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dircommon/consdiff.h"
#include "lib/malloc/malloc.h"

namespace {

// The consensus held: no signed region, so its digest is that of the
// whole text.
constexpr char kHeldConsensus[] =
    "consensus-like 1\n"
    "r alpha AAAAAAAA 1\n"
    "s Fast Running\n"
    "r beta BBBBBBBB 2\n"
    "s Running\n"
    "r gamma CCCCCCCC 3\n"
    "s Stable\n"
    "footer\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string diff = input.text();
  const size_t base_len = sizeof(kHeldConsensus) - 1;
  char *result = consensus_diff_apply(kHeldConsensus, base_len, diff.data(),
                                      diff.size(), input.selector & 1);
  if (!result)
    return 0;
  const size_t len = strlen(result);
  fuzz_require(len == 0 || result[len - 1] == '\n',
               "a result ends with a whole line");
  if (char *again = consensus_diff_generate(kHeldConsensus, base_len, result,
                                            len)) {
    char *back =
        consensus_diff_apply(kHeldConsensus, base_len, again, strlen(again), 0);
    fuzz_require(back && !strcmp(back, result),
                 "a regenerated diff gives the same text");
    vek_free(back);
    vek_free(again);
  }
  vek_free(result);
  return 0;
}
