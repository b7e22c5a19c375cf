// Order-preserving encryption over an AES-256-CTR keystream.
#include "lib/crypt_ops/crypto_ope.h"

#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr int kSampleInterval = 1024;  // values per partial sum
// 262144 / 1024 = 256 partial sums, the last of which covers the whole input range.
constexpr int kNumSamples = OPE_INPUT_MAX / kSampleInterval;
constexpr size_t kBatch = 256;  // values drawn per keystream call
// A 16-byte AES block holds eight 2-byte values.
constexpr uint32_t kValuesPerBlock = 8;

}  // namespace

struct crypto_ope_t {
  uint8_t key[OPE_KEY_LEN];
  uint64_t samples[kNumSamples];  // samples[i]: sum of values 0..1024(i+1)-1
};

namespace {

// A cipher whose keystream starts at value number 8 * BLOCK_IDX.
crypto_cipher_t *ope_get_cipher(const crypto_ope_t *ope, uint32_t block_idx) {
  // The block number goes big-endian into the last four IV bytes, where counter mode counts up.
  // Block 128, for example, sets iv[15] to 0x80 and starts at value 1024.
  uint8_t iv[CIPHER_IV_LEN] = {0};
  for (int i = 0; i < 4; ++i) iv[12 + i] = uint8_t(block_idx >> (24 - 8 * i));
  return crypto_cipher_new_with_iv_and_bits(ope->key, iv, 256);
}

// Sum of (v + 1) over the next N keystream values of CIPHER.
uint64_t sum_values_from_cipher(crypto_cipher_t *cipher, size_t n) {
  uint8_t buf[2 * kBatch];
  uint64_t total = 0;
  while (n > 0) {
    const size_t k = n < kBatch ? n : kBatch;
    // Encrypting zeros yields the keystream itself, so the buffer must be cleared again for each
    // batch.
    memset(buf, 0, 2 * k);
    crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(buf), 2 * k);
    for (size_t i = 0; i < k; ++i)
      total += (uint64_t(buf[2 * i]) | uint64_t(buf[2 * i + 1]) << 8) + 1;
    n -= k;
  }
  memwipe(buf, 0, sizeof(buf));
  return total;
}

}  // namespace

crypto_ope_t *crypto_ope_new(const uint8_t *key) {
  vek_assert(key);
  auto *ope = vek_new_zero<crypto_ope_t>();
  memcpy(ope->key, key, OPE_KEY_LEN);
  // One cipher serves the whole loop: each call continues the keystream where the last one
  // stopped, which makes the samples sums over consecutive values.
  crypto_cipher_t *cipher = ope_get_cipher(ope, 0);
  uint64_t total = 0;
  for (int i = 0; i < kNumSamples; ++i) {
    total += sum_values_from_cipher(cipher, kSampleInterval);
    ope->samples[i] = total;
  }
  crypto_cipher_free(cipher);
  return ope;
}

void crypto_ope_free_(crypto_ope_t *ope) {
  if (!ope) return;
  memwipe(ope, 0, sizeof(*ope));
  vek_free_(ope);
}

uint64_t crypto_ope_encrypt(const crypto_ope_t *ope, int plaintext) {
  vek_assert(ope);
  if (plaintext <= 0 || plaintext > OPE_INPUT_MAX) return CRYPTO_OPE_ERROR;
  const int q = plaintext / kSampleInterval;
  const int r = plaintext % kSampleInterval;
  // For plaintext 2500, q is 2 and r is 452: samples[1] covers values 0 to 2047, and the cipher
  // then starts at block 256, which is value 2048, to add 452 more.
  uint64_t result = q >= 1 ? ope->samples[q - 1] : 0;
  // Multiples of 1024 need no keystream. The largest plaintext, 262144, gives q = 256 and reads
  // samples[255], the last entry.
  if (r == 0) return result;
  crypto_cipher_t *cipher =
      ope_get_cipher(ope, uint32_t(q) * (kSampleInterval / kValuesPerBlock));
  result += sum_values_from_cipher(cipher, size_t(r));
  crypto_cipher_free(cipher);
  return result;
}
