/*
 * Derives everything from one expansion that both ends compute: the relay sends its first 20 bytes
 * as proof, and the client compares them with its own before it releases any keys.
 */
#include "core/crypto/onion_fast.h"

#include <cstring>

#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// The largest key material a handshake asks for, plus the 20 bytes in
// front of it.
constexpr size_t kMaxExpansion = 224 + DIGEST_LEN;

// OUT = KDF-TAP(X | Y) to OUT_LEN bytes; false when the expansion fails.
bool expand(const uint8_t *x, const uint8_t *y, uint8_t *out, size_t out_len) {
  uint8_t tmp[2 * DIGEST_LEN];
  // The order must be the same on both ends. The relay passes the onion skin and its y, the client
  // its stored state and the start of the reply, which are the same two values.
  memcpy(tmp, x, DIGEST_LEN);
  memcpy(tmp + DIGEST_LEN, y, DIGEST_LEN);
  const bool failed =
      BUG(crypto_expand_key_material_TAP(tmp, sizeof(tmp), out, out_len));
  memwipe(tmp, 0, sizeof(tmp));
  return !failed;
}

}  // namespace

int fast_onionskin_create(fast_handshake_state_t **state_out,
                          uint8_t *onion_skin_out) {
  auto *st = vek_new_zero<fast_handshake_state_t>();
  crypto_rand(reinterpret_cast<char *>(st->state), DIGEST_LEN);
  // The onion skin is X itself; the state keeps it so that the client can repeat the expansion
  // when the reply arrives.
  memcpy(onion_skin_out, st->state, DIGEST_LEN);
  *state_out = st;
  return 0;
}

int fast_server_handshake(const uint8_t *onion_skin, uint8_t *reply_out,
                          uint8_t *keys_out, size_t keys_len) {
  vek_assert(keys_len + DIGEST_LEN <= kMaxExpansion);
  uint8_t y[DIGEST_LEN];
  uint8_t k[kMaxExpansion];
  const size_t out_len = keys_len + DIGEST_LEN;
  crypto_rand(reinterpret_cast<char *>(y), DIGEST_LEN);
  int result = -1;
  // With keys_len 224, out_len is 244: k[0] to k[19] go into the reply and k[20] to k[243] become
  // the keys.
  if (expand(onion_skin, y, k, out_len)) {
    memcpy(reply_out, y, DIGEST_LEN);
    memcpy(reply_out + DIGEST_LEN, k, DIGEST_LEN);
    memcpy(keys_out, k + DIGEST_LEN, keys_len);
    result = 0;
  }
  memwipe(y, 0, sizeof(y));
  memwipe(k, 0, sizeof(k));
  return result;
}

int fast_client_handshake(const fast_handshake_state_t *state,
                          const uint8_t *reply, uint8_t *keys_out,
                          size_t keys_len, const char **msg_out) {
  vek_assert(keys_len + DIGEST_LEN <= kMaxExpansion);
  uint8_t k[kMaxExpansion];
  const size_t out_len = keys_len + DIGEST_LEN;
  int result = -1;
  if (!expand(state->state, reply, k, out_len)) {
    if (msg_out) *msg_out = "Failed to expand key material";
  } else if (vek_memneq(k, reply + DIGEST_LEN, DIGEST_LEN)) {
    if (msg_out)
      *msg_out = "Digest DOES NOT MATCH on fast handshake. Bug or attack.";
  } else {
    // Reached only when the digests agree, so keys_out stays unwritten on failure.
    memcpy(keys_out, k + DIGEST_LEN, keys_len);
    result = 0;
  }
  memwipe(k, 0, sizeof(k));
  return result;
}

void fast_handshake_state_free_(fast_handshake_state_t *state) {
  if (!state) return;
  memwipe(state, 0, sizeof(*state));
  vek_free(state);
}
