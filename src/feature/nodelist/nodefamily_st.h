// The inside of an interned node family, for nodefamily.cc and its tests.
#pragma once

#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"

// Member record: a tag byte and 20 bytes.
inline constexpr int NODEFAMILY_MEMBER_LEN = 1 + DIGEST_LEN;
inline constexpr uint8_t NODEFAMILY_BY_RSA_ID = 0;    // then the digest
inline constexpr uint8_t NODEFAMILY_BY_NICKNAME = 1;  // lower case, padded

struct nodefamily_t {
  int refcnt;  // holders of this interned family
  int n_members;
  // n_members records, sorted bytewise, without duplicates.
  uint8_t family_members[];
};
