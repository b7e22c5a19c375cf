// The Ed25519 table built on our own arithmetic alone (ext/ed25519): the
// fallback when the libsodium-backed table fails its start-up test.
#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/ed25519_scalar.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/crypt_ops/crypto_ed25519_impl_common.h"

namespace {

struct own_arith {
  static void base_mul(uint8_t out[32], const uint8_t s[32]) {
    edx_scalarmult_base(out, s);
  }
  static void sc_reduce64(uint8_t out[32], const uint8_t in[64]) {
    edx_sc_reduce64(out, in);
  }
  static void sc_muladd(uint8_t out[32], const uint8_t a[32],
                        const uint8_t b[32], const uint8_t c[32]) {
    edx_sc_muladd(out, a, b, c);
  }
};

// This table has no self-test of its own: it is what remains when the
// other one fails.
constexpr ed25519_impl_t kOwnImpl =
    ed25519_make_impl<own_arith>("own", nullptr);

}  // namespace

const ed25519_impl_t *ed25519_own_impl(void) { return &kOwnImpl; }
