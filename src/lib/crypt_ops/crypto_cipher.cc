// crypto_cipher_ layer over the aes_ counter-mode contexts.
#include "lib/crypt_ops/crypto_cipher.h"

#include <cstring>

#include "lib/crypt_ops/byte_ptr.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Builds AES counter-mode contexts and runs data through them, with key setup and keystream left
// to the aes_ functions. The constructors funnel into one, which the shorter forms reach by
// filling in 128 bits or the zero counter block. Encryption and decryption both copy the input to
// the output and then XOR the keystream there. The one-call pair covers a context's whole life:
// create it from key and IV, process the bytes that follow the IV, free it.
const uint8_t kCipherZeroIv[CIPHER_IV_LEN] = {0};

}  // namespace

crypto_cipher_t *crypto_cipher_new_with_iv_and_bits(const uint8_t *key,
                                                    const uint8_t *iv,
                                                    int bits) {
  vek_assert(key);
  vek_assert(iv);
  return aes_new_cipher(key, iv, bits);
}

crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv) {
  return crypto_cipher_new_with_iv_and_bits(byte_ptr(key), byte_ptr(iv), 128);
}

// Two contexts made here from the same key start with the same keystream, since the counter block
// is fixed, so a key should serve one stream only.
crypto_cipher_t *crypto_cipher_new_with_bits(const char *key, int bits) {
  return crypto_cipher_new_with_iv_and_bits(byte_ptr(key), kCipherZeroIv, bits);
}

crypto_cipher_t *crypto_cipher_new(const char *key) {
  return crypto_cipher_new_with_bits(key, 128);
}

void crypto_cipher_free_(crypto_cipher_t *env) { aes_cipher_free_(env); }

int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from,
                          size_t fromlen) {
  vek_assert(env);
  vek_assert(from);
  vek_assert(fromlen);
  vek_assert(to);
  vek_assert(fromlen < SIZE_T_CEILING);
  // memmove, so that FROM and TO may overlap or be the same buffer.
  memmove(to, from, fromlen);
  aes_crypt_inplace(env, to, fromlen);
  return 0;
}

int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from,
                          size_t fromlen) {
  vek_assert(env);
  vek_assert(from);
  vek_assert(to);
  vek_assert(fromlen < SIZE_T_CEILING);
  if (fromlen == 0) return 0;
  memmove(to, from, fromlen);
  aes_crypt_inplace(env, to, fromlen);
  return 0;
}

void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *to, size_t len) {
  vek_assert(len < SIZE_T_CEILING);
  aes_crypt_inplace(env, to, len);
}

int crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen,
                                  const char *from, size_t fromlen) {
  vek_assert(from);
  vek_assert(to);
  vek_assert(fromlen < 0x7fffffff);
  vek_assert(key);
  // Ten bytes of input need TOLEN of at least 26. Empty input is turned away here because
  // crypto_cipher_encrypt would treat it as fatal.
  if (fromlen < 1 || tolen < fromlen + CIPHER_IV_LEN) return -1;
  char iv[CIPHER_IV_LEN];
  crypto_rand(iv, sizeof(iv));
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, iv);
  // The IV is written before FROM is read, so FROM must not overlap the first 16 bytes of TO.
  memcpy(to, iv, CIPHER_IV_LEN);
  crypto_cipher_encrypt(cipher, to + CIPHER_IV_LEN, from, fromlen);
  crypto_cipher_free(cipher);
  memwipe(iv, 0, sizeof(iv));
  return int(fromlen + CIPHER_IV_LEN);
}

int crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen,
                                  const char *from, size_t fromlen) {
  vek_assert(key);
  vek_assert(from);
  vek_assert(to);
  vek_assert(fromlen < 0x7fffffff);
  // The first test also keeps the subtraction in the second from wrapping below zero. With 26
  // bytes in, TOLEN must be at least 10.
  if (fromlen <= CIPHER_IV_LEN || tolen < fromlen - CIPHER_IV_LEN) return -1;
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, from);
  crypto_cipher_encrypt(cipher, to, from + CIPHER_IV_LEN,
                        fromlen - CIPHER_IV_LEN);
  crypto_cipher_free(cipher);
  return int(fromlen - CIPHER_IV_LEN);
}
