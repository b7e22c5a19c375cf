// Hashing helper shared by the Ed25519 implementation tables.
#include "lib/crypt_ops/crypto_ed25519_impl_common.h"

#include "lib/crypt_ops/crypto_digest.h"

int ed25519_sha512_parts(
    uint8_t out[64], std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_digest_t *d = crypto_digest512_new(DIGEST_SHA512);
  if (!d) return -1;
  for (const auto &part : parts) {
    // An empty message may come with a null pointer, which the digest
    // refuses.
    if (part.empty()) continue;
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(part.data()),
                            part.size());
  }
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out), 64);
  crypto_digest_free(d);
  return 0;
}
