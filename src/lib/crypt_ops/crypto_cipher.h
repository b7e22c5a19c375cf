// The cipher objects most callers use: AES in counter mode, created from a
// key and an optional 16-byte IV (all zero when absent), encrypting into
// another buffer or in place. Counter mode is its own inverse, so
// "decrypt" is the same operation. Also: one-call encryption under a fresh
// random IV that is sent in front of the ciphertext.
//
// A crypto_cipher_t is an aes_cnt_cipher_t (aes.h): the aes_ counter-mode
// functions work on it too. Owned by its creator, freed (and its key
// schedule erased) by crypto_cipher_free. One thread at a time.
#pragma once

#include <cstddef>

#include "lib/crypt_ops/aes.h"

using crypto_cipher_t = aes_cnt_cipher_t;

inline constexpr size_t CIPHER_KEY_LEN = 16;     // AES-128 key bytes
inline constexpr size_t CIPHER_IV_LEN = 16;      // counter block bytes
inline constexpr size_t CIPHER256_KEY_LEN = 32;  // AES-256 key bytes

// 128-bit key, all-zero counter block.
crypto_cipher_t *crypto_cipher_new(const char *key);
// BITS is 128, 192 or 256; all-zero counter block.
crypto_cipher_t *crypto_cipher_new_with_bits(const char *key, int bits);
// 128-bit key.
crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv);
crypto_cipher_t *crypto_cipher_new_with_iv_and_bits(const uint8_t *key,
                                                    const uint8_t *iv,
                                                    int bits);
void crypto_cipher_free_(crypto_cipher_t *env);  // accepts null
inline void crypto_cipher_free(crypto_cipher_t *&env) {
  crypto_cipher_free_(env);
  env = nullptr;
}

// TO = FROM XOR keystream; returns 0. FROMLEN 0 is fatal for encrypt and
// accepted by decrypt.
int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from,
                          size_t fromlen);
int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from,
                          size_t fromlen);
// XORs the keystream into TO.
void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *to, size_t len);

// Writes a random 16-byte IV and the AES-128-CTR encryption of FROM under
// the 16-byte KEY into TO; returns FROMLEN + 16, or -1 when FROMLEN is 0 or
// TOLEN is too small.
int crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen,
                                  const char *from, size_t fromlen);
// Inverse: returns FROMLEN - 16, or -1 when FROMLEN <= 16 or TOLEN is
// smaller than FROMLEN - 16.
int crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen,
                                  const char *from, size_t fromlen);
