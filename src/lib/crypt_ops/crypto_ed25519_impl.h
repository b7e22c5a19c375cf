// The Ed25519 implementation table: twelve operations on raw bytes that the
// front end (crypto_ed25519.cc) dispatches to. Internal to crypt_ops and its
// tests.
//
// Two tables exist and compute identical results:
//  - ed25519_sodium_impl: secret-scalar arithmetic (fixed-base
//    multiplication, scalar reduction, multiplication and addition) from
//    libsodium, public-input operations from our own module ext/ed25519;
//  - ed25519_own_impl: everything from ext/ed25519.
// Every slot returns 0 for success and -1 for failure; a null slot is an
// operation the table does not offer. Byte layouts are those of the types in
// crypto_ed25519.h. Reentrant; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ed25519_impl_t {
  const char *name;
  // The table's own arithmetic self-test.
  int (*selftest)(void);
  // 64-byte expanded key from a fresh strongest-random seed.
  int (*seckey)(uint8_t *sk);
  // 64-byte expanded key from a 32-byte seed.
  int (*seckey_expand)(uint8_t *sk, const uint8_t *seed);
  int (*pubkey)(uint8_t *pk, const uint8_t *sk);
  int (*keygen)(uint8_t *pk, uint8_t *sk);
  // 0 when SIG is a valid signature of M under PK.
  int (*open)(const uint8_t *sig, const uint8_t *m, size_t mlen,
              const uint8_t *pk);
  int (*sign)(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk,
              const uint8_t *pk);
  int (*open_batch)(const uint8_t **m, size_t *mlen, const uint8_t **pk,
                    const uint8_t **sig, size_t num, int *valid);
  int (*blind_secret_key)(uint8_t *out, const uint8_t *in,
                          const uint8_t *param);
  int (*blind_public_key)(uint8_t *out, const uint8_t *in,
                          const uint8_t *param);
  int (*pubkey_from_curve25519_pubkey)(uint8_t *out, const uint8_t *in,
                                       int signbit);
  // Encoding of l*A; -1 when PK is not a point.
  int (*scalarmult_with_group_order)(uint8_t *out, const uint8_t *pk);
};

const ed25519_impl_t *ed25519_sodium_impl(void);
const ed25519_impl_t *ed25519_own_impl(void);

// The table in use; before the start-up choice, a bug report and the
// choice made on the spot.
const ed25519_impl_t *get_ed_impl(void);
// The table in use without that fallback (null before the choice).
const ed25519_impl_t *ed25519_get_impl_for_test(void);
