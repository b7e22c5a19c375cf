// SHAKE256 output streams over our own sponge (OpenSSL 3.0 cannot squeeze
// twice from one context).
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/keccak.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// Wraps one SHAKE256 sponge that is fed first and read afterwards. The first squeeze closes the
// input, so adding bytes after it fails an assertion, while further squeezes continue the same
// output stream. Refusals by the sponge functions surface as assertions, not as return codes.
struct crypto_xof_t {
  keccak_state s;
};

crypto_xof_t *crypto_xof_new(void) {
  auto *xof = vek_new_zero<crypto_xof_t>();
  const int i = keccak_xof_init(&xof->s, 256);
  vek_assert(i == 0);
  return xof;
}

void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len) {
  vek_assert(xof);
  const int i = keccak_xof_absorb(&xof->s, data, len);
  vek_assert(i == 0);
}

void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len) {
  vek_assert(xof);
  const int i = keccak_xof_squeeze(&xof->s, out, len);
  vek_assert(i == 0);
}

void crypto_xof_free_(crypto_xof_t *xof) {
  if (!xof) return;
  keccak_cleanse(&xof->s);
  vek_free_(xof);
}

void crypto_xof(uint8_t *output, size_t output_len, const uint8_t *input,
                size_t input_len) {
  // This state lives on the stack, so it is wiped directly below instead of going through
  // crypto_xof_free_, which would also release it.
  crypto_xof_t xof;
  const int a = keccak_xof_init(&xof.s, 256);
  vek_assert(a == 0);
  crypto_xof_add_bytes(&xof, input, input_len);
  crypto_xof_squeeze_bytes(&xof, output, output_len);
  keccak_cleanse(&xof.s);
}
