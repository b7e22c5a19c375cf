// Password boxes opened under a fixed passphrase: any box must give a
// result code, never more work than the reader allows, and a secret only
// when the box is intact.

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_pwbox.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr char kSecret[] = "fuzz secret";

// A PBKDF2 box from 2^13 up to the reader's limit of 2^20 iterations takes
// the library seconds under the sanitizers (milliseconds without): it only
// repeats the derivation of a cheaper box, so the fuzzer skips it. Boxes
// above the limit still run (they are refused before any work).
bool slow_but_allowed(const uint8_t *data, size_t size) {
  constexpr size_t kSpecLenAt = 8, kTypeAt = 9, kLog2At = 26;
  return size > kLog2At && data[kSpecLenAt] == 18 && data[kTypeAt] == 1 &&
         data[kLog2At] > 12 && data[kLog2At] <= 20;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  if (slow_but_allowed(data, size))
    return 0;
  uint8_t *secret = nullptr;
  size_t secret_len = 0;
  const int r = crypto_unpwbox(&secret, &secret_len, data, size, kSecret, sizeof(kSecret) - 1);
  fuzz_require(r == UNPWBOX_OKAY || r == UNPWBOX_BAD_SECRET || r == UNPWBOX_CORRUPTED,
               "an unknown result code");
  fuzz_require((r == UNPWBOX_OKAY) == (secret != nullptr), "a secret without success");
  if (secret)
    fuzz_require(secret_len + 4 <= size, "a secret longer than its box");
  vek_free(secret);
  return 0;
}
