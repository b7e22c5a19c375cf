// The Ed25519 table whose secret-scalar arithmetic comes from libsodium;
// the table chosen at start-up when its self-test passes.
#include <sodium.h>

#include <cstring>

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/ed25519_scalar.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/crypt_ops/crypto_ed25519_impl_common.h"
#include "lib/malloc/malloc.h"

namespace {

// x mod l for any 256-bit x.
void sodium_reduce32(uint8_t out[32], const uint8_t in[32]) {
  uint8_t wide[64] = {};
  memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
  memwipe(wide, 0, sizeof wide);
}

struct sodium_arith {
  static void base_mul(uint8_t out[32], const uint8_t s[32]) {
    // libsodium reports a zero scalar or a neutral result as a failure;
    // both have the neutral element as their correct answer.
    if (crypto_scalarmult_ed25519_base_noclamp(out, s) != 0) {
      memcpy(out, kEdxIdentity, 32);
    }
  }
  static void sc_reduce64(uint8_t out[32], const uint8_t in[64]) {
    crypto_core_ed25519_scalar_reduce(out, in);
  }
  static void sc_muladd(uint8_t out[32], const uint8_t a[32],
                        const uint8_t b[32], const uint8_t c[32]) {
    uint8_t ar[32], br[32], cr[32], prod[32];
    sodium_reduce32(ar, a);
    sodium_reduce32(br, b);
    sodium_reduce32(cr, c);
    crypto_core_ed25519_scalar_mul(prod, ar, br);
    crypto_core_ed25519_scalar_add(out, prod, cr);
    memwipe(ar, 0, sizeof ar);
    memwipe(br, 0, sizeof br);
    memwipe(cr, 0, sizeof cr);
    memwipe(prod, 0, sizeof prod);
  }
};

// Scalars at the edges of the ranges used (0, 1, l - 1, l, 2^255 - 1) and a
// few patterns; each drives both multiplications and both scalar paths.
void selftest_scalar(int i, uint8_t s[32]) {
  static constexpr uint8_t l[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0x10};
  memset(s, 0, 32);
  switch (i) {
    case 0: break;
    case 1: s[0] = 1; break;
    case 2: memcpy(s, l, 32); s[0] -= 1; break;
    case 3: memcpy(s, l, 32); break;
    case 4: memset(s, 0xff, 32); s[31] = 0x7f; break;
    default:
      for (int j = 0; j < 32; ++j) s[j] = uint8_t(j * 37 + i * 101);
      s[31] &= 0x7f;
  }
}

int sodium_selftest(void) {
  if (sodium_init() < 0) return -1;
  constexpr int kRows = 8;
  for (int i = 0; i < kRows; ++i) {
    uint8_t s[32], t[32], wide[64], ours[32], theirs[32];
    selftest_scalar(i, s);
    selftest_scalar((i + 3) % kRows, t);
    sodium_arith::base_mul(theirs, s);
    edx_scalarmult_base(ours, s);
    if (memcmp(ours, theirs, 32) != 0) return -1;
    memcpy(wide, s, 32);
    memcpy(wide + 32, t, 32);
    sodium_arith::sc_reduce64(theirs, wide);
    edx_sc_reduce64(ours, wide);
    if (memcmp(ours, theirs, 32) != 0) return -1;
    sodium_arith::sc_muladd(theirs, s, t, s);
    edx_sc_muladd(ours, s, t, s);
    if (memcmp(ours, theirs, 32) != 0) return -1;
  }
  return 0;
}

constexpr ed25519_impl_t kSodiumImpl =
    ed25519_make_impl<sodium_arith>("libsodium", sodium_selftest);

}  // namespace

const ed25519_impl_t *ed25519_sodium_impl(void) { return &kSodiumImpl; }
