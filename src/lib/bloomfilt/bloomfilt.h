// Keyed Bloom filters: a membership test that answers "probably present"
// or "certainly absent" in constant time; items cannot be removed. Each
// item sets four bits taken from two 64-bit keyed hashes. digestset_t is a
// filter of 20-byte digests under a fresh random key, so its false
// positives differ in every process and cannot be chosen from outside.
//
// A filter owns its bit array. No lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// The 64-bit hash of ITEM under a 16-byte key.
using bloomfilt_hash_fn = uint64_t (*)(const uint8_t *key16, const void *item);

inline constexpr size_t BLOOMFILT_KEY_LEN = 32;  // two 16-byte hash keys
// The bit count must fit 31 bits, so max_elements stays below 2^27;
// larger requests are clamped to it.
inline constexpr int BLOOMFILT_MAX_ELEMENTS = (1 << 27) - 1;

struct bloomfilt_t;

// A filter sized for MAX_ELEMENTS items (more than 16 and at most 32 bits
// per item), hashing with HASH_FN under a copy of the 32-byte KEY32.
bloomfilt_t *bloomfilt_new(int max_elements, bloomfilt_hash_fn hash_fn,
                           const uint8_t *key32);
void bloomfilt_add(bloomfilt_t *bf, const void *item);
// 1 when all four bits of ITEM are set, else 0.
int bloomfilt_probably_contains(const bloomfilt_t *bf, const void *item);
// Number of bits of BF (a power of two).
size_t bloomfilt_n_bits(const bloomfilt_t *bf);
void bloomfilt_free_(bloomfilt_t *bf);  // accepts NULL
inline void bloomfilt_free(bloomfilt_t *&bf) {
  bloomfilt_free_(bf);
  bf = nullptr;
}

// A set of 20-byte digests.
using digestset_t = bloomfilt_t;

// A set sized for MAX_GUESS digests under a key from the strong generator.
digestset_t *digestset_new(int max_guess);
inline void digestset_add(digestset_t *set, const char *digest) {
  bloomfilt_add(set, digest);
}
inline int digestset_probably_contains(const digestset_t *set,
                                       const char *digest) {
  return bloomfilt_probably_contains(set, digest);
}
inline void digestset_free(digestset_t *&set) { bloomfilt_free(set); }
