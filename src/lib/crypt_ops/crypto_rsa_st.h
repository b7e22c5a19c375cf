// Inside of crypto_pk_t, shared by the RSA source files only.
#pragma once

#include <openssl/rsa.h>

#include "lib/crypt_ops/crypto_rsa.h"

struct crypto_pk_t {
  int refs;  // reference count; 1 at creation
  RSA *key;  // owned; public part only or the whole key; may be null
};

// Replaces ENV's key by KEY (taken).
void crypto_pk_set_key_(crypto_pk_t *env, RSA *key);
