// A consensus text that a directory cache holds in memory, shared by
// reference count, with its deflate-compressed form. Main thread only.
#pragma once

#include <cstddef>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"

struct cached_dir_t {
  char *text;        // owned: the document
  char *compressed;  // owned: its deflate-compressed form
  size_t text_len;
  size_t compressed_len;
  time_t published;  // the consensus's valid-after time
  common_digests_t digests;  // of the signed part
  uint8_t digest_sha3_as_signed[DIGEST256_LEN];
  int refcnt;  // freed when the last reference is dropped
};
