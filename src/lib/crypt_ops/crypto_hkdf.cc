/*
 * Stretches input key material into a requested number of output bytes in two independent ways.
 * One hashes the key followed by a counter byte and joins the digests; the other runs HKDF with
 * SHA-256 through OpenSSL. They share no state and give unrelated outputs, so both ends of an
 * exchange must use the same one. A digest failure in the first is returned as -1, while in the
 * second a failing library call trips an assertion.
 */
#include "lib/crypt_ops/crypto_hkdf.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"

int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len,
                                   uint8_t *key_out, size_t key_out_len) {
  vek_assert(key_out_len <= KDF_TAP_MAX_OUT_LEN);
  // Keeps the added counter byte from wrapping the allocation size.
  vek_assert(key_in_len < SIZE_T_CEILING);
  // key_in followed by one counter byte.
  const size_t tmp_len = key_in_len + 1;
  char *tmp = static_cast<char *>(vek_malloc(tmp_len));
  if (key_in_len)
    memcpy(tmp, key_in, key_in_len);
  char digest[DIGEST_LEN];
  int result = 0;
  size_t done = 0;
  // Each pass hashes the key with the next counter value, starting at 0. With 20-byte digests, 50
  // bytes of output take three passes of 20, 20 and 10. The counter is one byte and would repeat
  // after 256 blocks, hence the need for an output limit.
  for (unsigned i = 0; done < key_out_len; ++i) {
    tmp[key_in_len] = char(i);
    if (crypto_digest(digest, tmp, tmp_len) < 0) {
      // Blocks already copied stay in the output, so the caller must discard it on -1. Breaking
      // out, not returning, keeps the wipes below on this path.
      result = -1;
      break;
    }
    const size_t n = std::min(DIGEST_LEN, key_out_len - done);
    memcpy(key_out + done, digest, n);
    done += n;
  }
  memwipe(tmp, 0, tmp_len);
  vek_free(tmp);
  memwipe(digest, 0, sizeof(digest));
  return result;
}

int crypto_expand_key_material_rfc5869_sha256(
    const uint8_t *key_in, size_t key_in_len, const uint8_t *salt_in,
    size_t salt_in_len, const uint8_t *info_in, size_t info_in_len,
    uint8_t *key_out, size_t key_out_len) {
  vek_assert(key_in);
  vek_assert(key_in_len > 0);
  vek_assert(salt_in_len <= HKDF_MAX_SALT_LEN);
  // The OpenSSL setters take int lengths, so larger values would not survive the casts.
  vek_assert(key_in_len < INT32_MAX && info_in_len < INT32_MAX);
  // The library wants non-null pointers even for empty salt and info.
  static const uint8_t kEmpty[1] = {0};
  std::unique_ptr<EVP_PKEY_CTX, free_with<EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  vek_assert(ctx);
  vek_assert(EVP_PKEY_derive_init(ctx.get()) > 0);
  vek_assert(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0);
  vek_assert(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(),
                                         salt_in_len ? salt_in : kEmpty,
                                         int(salt_in_len)) > 0);
  vek_assert(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key_in,
                                        int(key_in_len)) > 0);
  vek_assert(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                         info_in_len ? info_in : kEmpty,
                                         int(info_in_len)) > 0);
  size_t out_len = key_out_len;
  // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, 8160 in all; a longer request fails
  // here and trips the assertion.
  vek_assert(EVP_PKEY_derive(ctx.get(), key_out, &out_len) > 0);
  vek_assert(out_len == key_out_len);
  return 0;
}
