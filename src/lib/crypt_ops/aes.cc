// AES contexts. An aes_cnt_cipher_t pointer is OpenSSL's EVP_CIPHER_CTX
// itself, so no call pays for an extra indirection. A single-block context
// holds its own key schedule when the CPU has the AES instructions, since
// its users change keys and counters per cell and the library's context
// machinery would cost more than the cipher; otherwise it wraps an ECB
// context of the library.
#include "lib/crypt_ops/aes.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>

#include "lib/crypt_ops/aes_impl.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

struct aes_raw_t {
  aes_ni_sched_t sched;  // with the instructions
  EVP_CIPHER_CTX *evp;   // without them; owned, else null
  bool encrypt;
};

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

// Whether new single-block keys go to the instructions: decided on first
// use, or by the test hook.
bool &use_aes_ni() {
  static bool use = aes_ni_available();
  return use;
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

void evp_init(EVP_CIPHER_CTX *ctx, const uint8_t *key, int key_bits,
              bool encrypt) {
  const EVP_CIPHER *c =
      cipher_for_rekey(ctx, ciphers().ecb[bits_index(key_bits)]);
  const int r = EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr,
                                  encrypt ? 1 : 0);
  vek_assert(r == 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
}

// LEN (a multiple of 16) bytes of BLOCKS in place.
void evp_crypt(EVP_CIPHER_CTX *ctx, uint8_t *blocks, size_t len,
               bool encrypt) {
  int outl = 0;
  const int r =
      encrypt ? EVP_EncryptUpdate(ctx, blocks, &outl, blocks, int(len))
              : EVP_DecryptUpdate(ctx, blocks, &outl, blocks, int(len));
  vek_assert(r == 1);
  vek_assert(size_t(outl) == len);
}

void raw_init(aes_raw_t *c, const uint8_t *key, int key_bits, bool encrypt) {
  bits_index(key_bits);  // rejects other lengths on either path
  c->encrypt = encrypt;
  if (use_aes_ni()) {
    EVP_CIPHER_CTX_free(c->evp);
    c->evp = nullptr;
    aes_ni_set_key(&c->sched, key, key_bits, encrypt);
    return;
  }
  if (!c->evp) {
    c->evp = EVP_CIPHER_CTX_new();
    vek_assert(c->evp);
  }
  evp_init(c->evp, key, key_bits, encrypt);
}

void raw_crypt(aes_raw_t *c, uint8_t *block, bool encrypt) {
  vek_assert(c->encrypt == encrypt);
  if (!c->evp) {
    if (encrypt)
      aes_ni_encrypt(&c->sched, block);
    else
      aes_ni_decrypt(&c->sched, block);
    return;
  }
  evp_crypt(c->evp, block, AES_BLOCK_LEN, encrypt);
}

// Counter mode through the library's ECB context: a batch of counter
// blocks enciphered in one call, then XORed in.
void evp_ctr_xor(EVP_CIPHER_CTX *ctx, const uint8_t *counter, uint8_t *data,
                 size_t len) {
  constexpr size_t kBatch = 8 * AES_BLOCK_LEN;
  uint8_t next[AES_BLOCK_LEN], ks[kBatch];
  memcpy(next, counter, sizeof(next));
  while (len > 0) {
    const size_t n = len < kBatch ? len : kBatch;
    const size_t blocks = (n + AES_BLOCK_LEN - 1) / AES_BLOCK_LEN;
    for (size_t b = 0; b < blocks; ++b) {
      memcpy(ks + b * AES_BLOCK_LEN, next, AES_BLOCK_LEN);
      for (int i = AES_BLOCK_LEN - 1; i >= 0 && ++next[i] == 0; --i) {
      }
    }
    evp_crypt(ctx, ks, blocks * AES_BLOCK_LEN, true);
    for (size_t i = 0; i < n; ++i) data[i] ^= ks[i];
    data += n;
    len -= n;
  }
  memwipe(ks, 0, sizeof(ks));
  memwipe(next, 0, sizeof(next));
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
  auto *c = vek_new_zero<aes_raw_t>();
  raw_init(c, key, key_bits, encrypt);
  return c;
}

void aes_raw_set_key(aes_raw_t **inout, const uint8_t *key, int key_bits,
                     bool encrypt) {
  vek_assert(inout && *inout);
  raw_init(*inout, key, key_bits, encrypt);
}

void aes_raw_encrypt(aes_raw_t *cipher, uint8_t *block) {
  raw_crypt(cipher, block, true);
}

void aes_raw_decrypt(aes_raw_t *cipher, uint8_t *block) {
  raw_crypt(cipher, block, false);
}

void aes_raw_ctr_xor(aes_raw_t *cipher, const uint8_t *counter, uint8_t *data,
                     size_t len) {
  vek_assert(cipher->encrypt);
  if (!cipher->evp)
    aes_ni_ctr_xor(&cipher->sched, counter, data, len);
  else
    evp_ctr_xor(cipher->evp, counter, data, len);
}

void aes_raw_free_(aes_raw_t *cipher) {
  if (!cipher) return;
  // Freeing the library context erases its key schedule; ours is wiped.
  EVP_CIPHER_CTX_free(cipher->evp);
  memwipe(cipher, 0, sizeof(*cipher));
  vek_free(cipher);
}

void aes_raw_force_library_for_testing(bool force) {
  use_aes_ni() = !force && aes_ni_available();
}

bool aes_raw_using_instructions(void) { return use_aes_ni(); }
