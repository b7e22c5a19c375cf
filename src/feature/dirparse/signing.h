// Writes RSA signature blocks ("-----BEGIN SIGNATURE-----", base64 in lines
// of 64, "-----END SIGNATURE-----") over a bare digest: what every signed
// document this process makes ends with. Any thread.
#pragma once

#include <cstddef>

struct crypto_pk_t;

// A new block (owned by the caller, vek_free) signing DIGEST with
// PRIVATE_KEY, or NULL after a BUG warning.
char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                  const crypto_pk_t *private_key);
// Appends that block to the NUL-terminated text in BUF (BUF_LEN bytes in
// all). 0, or -1 when it could not be made or does not fit with its NUL.
int router_append_dirobj_signature(char *buf, size_t buf_len,
                                   const char *digest, size_t digest_len,
                                   crypto_pk_t *private_key);
