/*
 * Implements a keyed Bloom filter over a bit array whose size is a power of two. Adding and
 * testing both go through bit_positions, which hashes the item under two keys and masks each
 * 32-bit half into a bit number. A digest set is such a filter with SipHash-2-4 over 20 bytes and
 * a random key.
 */
#include "lib/bloomfilt/bloomfilt.h"

#include <algorithm>
#include <cstring>

#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/intmath/bits.h"
#include "lib/malloc/malloc.h"

struct bloomfilt_t {
  uint8_t key[BLOOMFILT_KEY_LEN];  // first half for h1, second for h2
  bloomfilt_hash_fn hashfn;
  uint32_t mask;  // number of bits minus one
  uint32_t *bits;  // owned; (mask + 1) / 32 words, at least one
};

namespace {

constexpr size_t DIGEST_LEN = 20;

// The four bit positions of ITEM.
void bit_positions(const bloomfilt_t *bf, const void *item,
                   uint32_t out[4]) {
  const uint64_t h1 = bf->hashfn(bf->key, item);
  const uint64_t h2 = bf->hashfn(bf->key + BLOOMFILT_KEY_LEN / 2, item);
  out[0] = uint32_t(h1 >> 32) & bf->mask;
  out[1] = uint32_t(h1) & bf->mask;
  out[2] = uint32_t(h2 >> 32) & bf->mask;
  out[3] = uint32_t(h2) & bf->mask;
}

uint64_t digest_siphash(const uint8_t *key16, const void *item) {
  const sipkey key = sipkey_from_bytes(key16);
  return siphash24(item, DIGEST_LEN, &key);
}

}  // namespace

bloomfilt_t *bloomfilt_new(int max_elements, bloomfilt_hash_fn hash_fn,
                           const uint8_t *key32) {
  vek_assert(hash_fn);
  vek_assert(key32);
  max_elements = std::clamp(max_elements, 0, BLOOMFILT_MAX_ELEMENTS);
  // For 100 elements the logarithm is 6, so 1 << 11 = 2048 bits, about 20 per item. Adding 5 gives
  // at least one whole 32-bit word, and the clamp keeps the shift at 31 or less.
  const uint32_t n_bits = 1u << (vek_log2(uint64_t(max_elements)) + 5);
  auto *bf = vek_new_zero<bloomfilt_t>();
  memcpy(bf->key, key32, BLOOMFILT_KEY_LEN);
  bf->hashfn = hash_fn;
  bf->mask = n_bits - 1;
  bf->bits = static_cast<uint32_t *>(vek_calloc(n_bits / 32, sizeof(uint32_t)));
  return bf;
}

void bloomfilt_add(bloomfilt_t *bf, const void *item) {
  uint32_t pos[4];
  bit_positions(bf, item, pos);
  // Bit 70 is bit 6 of word 2.
  for (uint32_t b : pos)
    bf->bits[b >> 5] |= 1u << (b & 31);
}

int bloomfilt_probably_contains(const bloomfilt_t *bf, const void *item) {
  uint32_t pos[4];
  bit_positions(bf, item, pos);
  for (uint32_t b : pos) {
    // Bits are never cleared, so one clear bit proves that the item was not added.
    if (!(bf->bits[b >> 5] & (1u << (b & 31))))
      return 0;
  }
  return 1;
}

size_t bloomfilt_n_bits(const bloomfilt_t *bf) { return size_t(bf->mask) + 1; }

void bloomfilt_free_(bloomfilt_t *bf) {
  if (!bf)
    return;
  vek_free(bf->bits);
  vek_free_(bf);
}

digestset_t *digestset_new(int max_guess) {
  uint8_t key[BLOOMFILT_KEY_LEN];
  crypto_rand(reinterpret_cast<char *>(key), sizeof(key));
  digestset_t *set = bloomfilt_new(max_guess, digest_siphash, key);
  // The filter holds its own copy of the key, so the one on the stack can be wiped.
  memwipe(key, 0, sizeof(key));
  return set;
}
