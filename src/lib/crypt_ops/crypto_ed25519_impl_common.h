// The Ed25519 algorithms shared by both implementation tables, written once
// over a small arithmetic policy. Internal to crypt_ops.
//
// An Arith policy supplies the three operations that touch secret scalars:
//   static void base_mul(uint8_t out[32], const uint8_t s[32]);
//       encoding of s*B, constant time, s below 2^255;
//   static void sc_reduce64(uint8_t out[32], const uint8_t in[64]);
//   static void sc_muladd(uint8_t out[32], const uint8_t a[32],
//                         const uint8_t b[32], const uint8_t c[32]);
//       (a*b + c) mod l for any 256-bit inputs.
// Public-input operations always come from our own module (ext/ed25519),
// because libsodium refuses inputs (small-order points, non-canonical
// encodings) that peers accept. Reentrant; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include "ext/ed25519/ed25519_ops.h"
#include "ext/ed25519/ed25519_scalar.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"

// SHA-512 over the concatenation of PARTS. 0 or -1.
int ed25519_sha512_parts(
    uint8_t out[64], std::initializer_list<std::span<const uint8_t>> parts);

// Label of the nonce prefix of a blinded secret key (39 bytes, no NUL).
inline constexpr char kBlindedPrefixLabel[] =
    "vek blinded signing key nonce prefix v1";
static_assert(sizeof kBlindedPrefixLabel - 1 == 39);

template <class Arith>
struct ed25519_algorithms {
  using bytes = std::span<const uint8_t>;

  static int seckey_expand(uint8_t *sk, const uint8_t *seed) {
    uint8_t h[64];
    if (ed25519_sha512_parts(h, {bytes(seed, 32)}) < 0) return -1;
    edx_clamp(h);
    memcpy(sk, h, 64);
    memwipe(h, 0, sizeof h);
    return 0;
  }

  static int seckey(uint8_t *sk) {
    uint8_t seed[32];
    crypto_strongest_rand(seed, sizeof seed);
    const int r = seckey_expand(sk, seed);
    memwipe(seed, 0, sizeof seed);
    return r;
  }

  static int pubkey(uint8_t *pk, const uint8_t *sk) {
    Arith::base_mul(pk, sk);
    return 0;
  }

  static int keygen(uint8_t *pk, uint8_t *sk) {
    if (seckey(sk) < 0) return -1;
    return pubkey(pk, sk);
  }

  // R = r*B with r = H(prefix || M); S = r + H(R || A || M) * a.
  static int sign(uint8_t *sig, const uint8_t *m, size_t mlen,
                  const uint8_t *sk, const uint8_t *pk) {
    uint8_t h[64], r[32], k[32];
    int ok = ed25519_sha512_parts(h, {bytes(sk + 32, 32), bytes(m, mlen)});
    if (ok == 0) {
      Arith::sc_reduce64(r, h);
      Arith::base_mul(sig, r);
      ok = ed25519_sha512_parts(
          h, {bytes(sig, 32), bytes(pk, 32), bytes(m, mlen)});
    }
    if (ok == 0) {
      Arith::sc_reduce64(k, h);
      Arith::sc_muladd(sig + 32, k, sk, r);
    }
    memwipe(h, 0, sizeof h);
    memwipe(r, 0, sizeof r);
    memwipe(k, 0, sizeof k);
    return ok;
  }

  // No cofactor; S is only required to be below 2^253, as peers require.
  static int open(const uint8_t *sig, const uint8_t *m, size_t mlen,
                  const uint8_t *pk) {
    if (sig[63] & 0xe0) return -1;
    uint8_t h[64], k[32];
    if (ed25519_sha512_parts(
            h, {bytes(sig, 32), bytes(pk, 32), bytes(m, mlen)}) < 0) {
      return -1;
    }
    Arith::sc_reduce64(k, h);
    return edx_check_equation(sig, sig + 32, k, pk);
  }

  // a' = a*h mod l with h the clamped parameter; the prefix is rederived.
  static int blind_secret_key(uint8_t *out, const uint8_t *in,
                              const uint8_t *param) {
    static constexpr uint8_t zero[32] = {};
    uint8_t h[32], prefix[64];
    memcpy(h, param, 32);
    edx_clamp(h);
    Arith::sc_muladd(out, in, h, zero);
    const int r = ed25519_sha512_parts(
        prefix, {bytes(reinterpret_cast<const uint8_t *>(kBlindedPrefixLabel),
                       sizeof kBlindedPrefixLabel - 1),
                 bytes(in + 32, 32)});
    memcpy(out + 32, prefix, 32);
    memwipe(h, 0, sizeof h);
    memwipe(prefix, 0, sizeof prefix);
    return r;
  }

  static int blind_public_key(uint8_t *out, const uint8_t *in,
                              const uint8_t *param) {
    return edx_blind_public_key(out, in, param);
  }

  static int pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *in,
                                           int signbit) {
    edx_edwards_from_montgomery(out, in, signbit);
    return 0;
  }

  static int scalarmult_with_group_order(uint8_t *out, const uint8_t *pk) {
    return edx_mul_by_group_order(out, pk);
  }
};

// The table of operations for one arithmetic policy.
template <class Arith>
constexpr ed25519_impl_t ed25519_make_impl(const char *name,
                                           int (*selftest)(void)) {
  using A = ed25519_algorithms<Arith>;
  return ed25519_impl_t{name,
                        selftest,
                        A::seckey,
                        A::seckey_expand,
                        A::pubkey,
                        A::keygen,
                        A::open,
                        A::sign,
                        nullptr,
                        A::blind_secret_key,
                        A::blind_public_key,
                        A::pubkey_from_curve25519_pubkey,
                        A::scalarmult_with_group_order};
}
