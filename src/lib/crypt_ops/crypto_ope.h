// Order-preserving encryption: a keyed, strictly increasing map from
// 1..262144 to 64-bit integers (at most 2^34). The map is the running sum
// of (v_j + 1), where v_j is the j-th little-endian 16-bit value of an
// AES-256-CTR keystream under the key; a table of 256 partial sums keeps
// each encryption at most 2046 keystream bytes. Onion services use it for
// revision counters that grow without revealing the clock.
//
// A crypto_ope_t is owned by its creator and freed (wiped) with
// crypto_ope_free. Read-only after creation.
#pragma once

#include <cstddef>
#include <cstdint>

struct crypto_ope_t;

inline constexpr int OPE_INPUT_MAX = 262144;
// The result of encrypting a plaintext outside 1..OPE_INPUT_MAX.
inline constexpr uint64_t CRYPTO_OPE_ERROR = UINT64_MAX;
inline constexpr size_t OPE_KEY_LEN = 32;

crypto_ope_t *crypto_ope_new(const uint8_t *key);  // 32-byte key
void crypto_ope_free_(crypto_ope_t *ope);          // accepts null
inline void crypto_ope_free(crypto_ope_t *&ope) {
  crypto_ope_free_(ope);
  ope = nullptr;
}
uint64_t crypto_ope_encrypt(const crypto_ope_t *ope, int plaintext);
