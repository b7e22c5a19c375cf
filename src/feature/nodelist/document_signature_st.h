// One "directory-signature" of a vote or consensus. Released by
// document_signature_free_ (the signature bytes with it).
#pragma once

#include <cstddef>

#include "lib/crypt_ops/crypto_digest.h"

struct document_signature_t {
  char identity_digest[DIGEST_LEN];     // the voter
  char signing_key_digest[DIGEST_LEN];  // the key that signed
  digest_algorithm_t alg;  // DIGEST_SHA1 or DIGEST_SHA256 of the document
  char *signature;         // owned; consensus only, NULL in votes
  size_t signature_len;
  unsigned good_signature : 1;  // verdicts of whoever checked
  unsigned bad_signature : 1;
};
