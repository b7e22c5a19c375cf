// SHA3-256 over a sequence of fields, as the onion-service derivations
// hash them: byte strings and 64-bit big-endian integers. The state is
// wiped when the digest is taken or the object goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/crypt_ops/crypto_digest.h"

class hs_sha3 {
 public:
  hs_sha3() : d_(crypto_digest256_new(DIGEST_SHA3_256)) {}
  ~hs_sha3() { crypto_digest_free(d_); }
  hs_sha3(const hs_sha3 &) = delete;
  hs_sha3 &operator=(const hs_sha3 &) = delete;

  hs_sha3 &add(const void *data, size_t len) {
    crypto_digest_add_bytes(d_, static_cast<const char *>(data), len);
    return *this;
  }
  // The characters of TEXT, without a terminating zero.
  hs_sha3 &add(std::string_view text) { return add(text.data(), text.size()); }
  hs_sha3 &add_u64(uint64_t v) {
    uint8_t be[8];
    for (int i = 7; i >= 0; --i, v >>= 8)
      be[i] = uint8_t(v);
    return add(be, sizeof(be));
  }
  // Writes the 32-byte digest to OUT.
  void finish(uint8_t *out) {
    crypto_digest_get_digest(d_, reinterpret_cast<char *>(out), DIGEST256_LEN);
  }

 private:
  crypto_digest_t *d_;
};
