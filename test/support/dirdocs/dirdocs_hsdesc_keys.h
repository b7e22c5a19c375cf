// The fixed keys and clock that onion-service descriptor fuzz seeds are
// made with, so that the harnesses can open the seeds' inner layers.
// Header only: harnesses include it without linking the generator.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"

inline constexpr time_t kHsFuzzNow = 1700000000;
inline constexpr uint64_t kHsFuzzPeriod = 19000;
inline constexpr uint8_t kHsFuzzIdentityFill = 0x11;
inline constexpr uint8_t kHsFuzzSigningFill = 0x22;
inline constexpr uint8_t kHsFuzzClientFill = 0x33;

// The Ed25519 key pair whose seed is 32 bytes of FILL.
inline void dirdocs_hsdesc_fixed_keypair(uint8_t fill, ed25519_keypair_t *out) {
  uint8_t seed[32];
  memset(seed, fill, sizeof(seed));
  vek_assert(ed25519_secret_key_from_seed(&out->seckey, seed) == 0);
  vek_assert(ed25519_public_key_generate(&out->pubkey, &out->seckey) == 0);
}

// The X25519 key pair whose secret is 32 bytes of FILL, clamped.
inline void dirdocs_hsdesc_fixed_keypair(uint8_t fill,
                                         curve25519_keypair_t *out) {
  memset(out->seckey.secret_key, fill, sizeof(out->seckey.secret_key));
  out->seckey.secret_key[0] &= 248;
  out->seckey.secret_key[31] &= 127;
  out->seckey.secret_key[31] |= 64;
  vek_assert(curve25519_public_key_generate(&out->pubkey, &out->seckey) == 0);
}
