// Known answers for the onion-service tests, computed here from the byte
// layouts rather than by the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"

// SHA3-256 of the concatenation of PARTS.
inline std::string sha3(const std::vector<std::string> &parts) {
  std::string all;
  for (const std::string &p : parts)
    all += p;
  char out[DIGEST256_LEN];
  crypto_digest256(out, all.data(), all.size(), DIGEST_SHA3_256);
  return std::string(out, sizeof(out));
}

// V as eight big-endian bytes.
inline std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[size_t(i)] = char(v & 0xff);
  return out;
}
