// HMAC-SHA256 (OpenSSL) and the SHA3-256 MAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/keccak.h"
#include "lib/err/util_bug.h"

void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len,
                        const char *msg, size_t msg_len) {
  // HMAC takes the key length as an int, so this bound keeps the cast below from turning negative.
  vek_assert(key_len < 0x7fffffff);
  vek_assert(msg_len < 0x7fffffff);
  const unsigned char *rv =
      HMAC(EVP_sha256(), key, int(key_len),
           reinterpret_cast<const unsigned char *>(msg), msg_len,
           reinterpret_cast<unsigned char *>(hmac_out), nullptr);
  vek_assert(rv);
}

void crypto_mac_sha3_256(uint8_t *mac_out, size_t len_out, const uint8_t *key,
                         size_t key_len, const uint8_t *msg, size_t msg_len) {
  vek_assert(mac_out);
  vek_assert(key);
  vek_assert(msg);
  vek_assert(len_out <= DIGEST256_LEN);
  // The key is preceded by its length as 8 big-endian bytes, which fixes where the key ends and
  // the message begins. Without it, key "ab" with message "c" and key "a" with message "bc" would
  // hash the same bytes and give the same MAC.
  uint8_t key_len_be[8];
  for (int i = 0; i < 8; ++i)
    key_len_be[i] = uint8_t(uint64_t(key_len) >> (56 - 8 * i));
  keccak_state s;
  keccak_digest_init(&s, 256);
  keccak_digest_update(&s, key_len_be, sizeof(key_len_be));
  keccak_digest_update(&s, key, key_len);
  keccak_digest_update(&s, msg, msg_len);
  keccak_digest_sum(&s, mac_out, len_out);
  keccak_cleanse(&s);
}
