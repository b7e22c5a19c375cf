// AES contexts over OpenSSL's EVP interface. An aes_cnt_cipher_t or
// aes_raw_t pointer is the library's EVP_CIPHER_CTX itself, so no call
// pays for an extra indirection.
#include "lib/crypt_ops/aes.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "lib/err/util_bug.h"

namespace {

// The six cipher descriptions, fetched once by name from the default
// library context and kept for the life of the process.
struct cipher_table {
  const EVP_CIPHER *ctr[3];
  const EVP_CIPHER *ecb[3];
};

// Fetches the provider implementation of a built-in cipher; should the
// fetch fail, the built-in description still works (fetched per use).
const EVP_CIPHER *fetch_like(const EVP_CIPHER *builtin) {
  const char *name = OBJ_nid2sn(EVP_CIPHER_get_nid(builtin));
  EVP_CIPHER *fetched = name ? EVP_CIPHER_fetch(nullptr, name, "") : nullptr;
  return fetched ? fetched : builtin;
}

const cipher_table &ciphers() {
  static const cipher_table table = {
      {fetch_like(EVP_aes_128_ctr()), fetch_like(EVP_aes_192_ctr()),
       fetch_like(EVP_aes_256_ctr())},
      {fetch_like(EVP_aes_128_ecb()), fetch_like(EVP_aes_192_ecb()),
       fetch_like(EVP_aes_256_ecb())},
  };
  return table;
}

int bits_index(int key_bits) {
  switch (key_bits) {
    case 128:
      return 0;
    case 192:
      return 1;
    case 256:
      return 2;
    default:
      vek_assert_unreached();
  }
}

const uint8_t kAesZeroIv[AES_BLOCK_LEN] = {0};

inline EVP_CIPHER_CTX *ctx_of(aes_cnt_cipher_t *c) {
  return reinterpret_cast<EVP_CIPHER_CTX *>(c);
}
inline EVP_CIPHER_CTX *ctx_of(aes_raw_t *c) {
  return reinterpret_cast<EVP_CIPHER_CTX *>(c);
}

// The cipher description to name when (re)initialising CTX with a key of
// KEY_BITS: null when CTX already holds a cipher of that key length, since
// naming the cipher again makes the library rebuild (and allocate) its
// provider context, while a null cipher re-keys the one in place.
const EVP_CIPHER *cipher_for_rekey(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *c) {
  if (EVP_CIPHER_CTX_get0_cipher(ctx) &&
      EVP_CIPHER_CTX_get_key_length(ctx) == EVP_CIPHER_get_key_length(c))
    return nullptr;
  return c;
}

void raw_init(EVP_CIPHER_CTX *ctx, const uint8_t *key, int key_bits,
              bool encrypt) {
  const EVP_CIPHER *c =
      cipher_for_rekey(ctx, ciphers().ecb[bits_index(key_bits)]);
  const int r = EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr,
                                  encrypt ? 1 : 0);
  vek_assert(r == 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
}

void raw_crypt(EVP_CIPHER_CTX *ctx, uint8_t *block, bool encrypt) {
  int outl = 0;
  const int r = encrypt ? EVP_EncryptUpdate(ctx, block, &outl, block, 16)
                        : EVP_DecryptUpdate(ctx, block, &outl, block, 16);
  vek_assert(r == 1);
  vek_assert(outl == 16);
}

}  // namespace

aes_cnt_cipher_t *aes_new_cipher(const uint8_t *key, const uint8_t *iv,
                                 int key_bits) {
  const EVP_CIPHER *c = ciphers().ctr[bits_index(key_bits)];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  vek_assert(ctx);
  const int r = EVP_EncryptInit(ctx, c, key, iv);
  vek_assert(r == 1);
  return reinterpret_cast<aes_cnt_cipher_t *>(ctx);
}

void aes_cipher_set_key(aes_cnt_cipher_t *cipher, const uint8_t *key,
                        int key_bits) {
  const EVP_CIPHER *c =
      cipher_for_rekey(ctx_of(cipher), ciphers().ctr[bits_index(key_bits)]);
  const int r = EVP_EncryptInit_ex(ctx_of(cipher), c, nullptr, key, kAesZeroIv);
  vek_assert(r == 1);
}

void aes_cipher_set_iv_aligned(aes_cnt_cipher_t *cipher, const uint8_t *iv) {
  // Keeps the key schedule; restarts the keystream at IV.
  const int r =
      EVP_EncryptInit_ex(ctx_of(cipher), nullptr, nullptr, nullptr, iv);
  vek_assert(r == 1);
}

void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len) {
  vek_assert(len < 0x7fffffff);
  if (len == 0) return;
  auto *p = reinterpret_cast<uint8_t *>(data);
  int outl = 0;
  const int r = EVP_EncryptUpdate(ctx_of(cipher), p, &outl, p, int(len));
  vek_assert(r == 1);
}

void aes_cipher_free_(aes_cnt_cipher_t *cipher) {
  // EVP_CIPHER_CTX_free resets the context, which erases the key schedule.
  EVP_CIPHER_CTX_free(ctx_of(cipher));
}

aes_raw_t *aes_raw_new(const uint8_t *key, int key_bits, bool encrypt) {
  EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
  vek_assert(cipher);
  raw_init(cipher, key, key_bits, encrypt);
  return reinterpret_cast<aes_raw_t *>(cipher);
}

void aes_raw_set_key(aes_raw_t **inout, const uint8_t *key, int key_bits,
                     bool encrypt) {
  vek_assert(inout && *inout);
  raw_init(ctx_of(*inout), key, key_bits, encrypt);
}

void aes_raw_encrypt(aes_raw_t *cipher, uint8_t *block) {
  raw_crypt(ctx_of(cipher), block, true);
}

void aes_raw_decrypt(aes_raw_t *cipher, uint8_t *block) {
  raw_crypt(ctx_of(cipher), block, false);
}

void aes_raw_free_(aes_raw_t *cipher) { EVP_CIPHER_CTX_free(ctx_of(cipher)); }
