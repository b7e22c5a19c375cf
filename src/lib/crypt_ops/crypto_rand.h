// Random numbers, from slow and strong to fast:
//  - crypto_strongest_rand: library output and fresh operating-system
//    entropy hashed together with SHA-512; for long-term keys.
//  - crypto_rand: the OpenSSL generator (seeded by crypto_seed_rng); for
//    every other unpredictable value.
//  - crypto_fast_rng_t: a per-thread AES-256-CTR keystream generator in a
//    page that forked children do not inherit; for hot paths.
// On top of them: uniform integers and doubles (rejection sampling), random
// host names, random choice and shuffling of pointer lists.
//
// The strong sources may be used from any thread. A fast generator belongs
// to one thread: reach it through get_thread_fast_rng, or keep one made by
// crypto_fast_rng_new* with a single thread. Strings and generators
// returned here are owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct smartlist_t;
struct vek_weak_rng_t;
struct crypto_fast_rng_t;

// Strong and strongest sources.
void crypto_rand(char *to, size_t n);
void crypto_rand_unmocked(char *to, size_t n);
uint32_t crypto_rand_u32(void);
void crypto_strongest_rand(uint8_t *out, size_t out_len);
void crypto_strongest_rand_(uint8_t *out, size_t out_len);
// OUT_LEN bytes of operating-system entropy; 0, or -1 with a warning.
int crypto_strongest_rand_raw(uint8_t *out, size_t out_len);
// (Re)seeds the library generator: 0, or -1 when it is not seeded.
int crypto_seed_rng(void);
// Puts back the library's default generator if an engine replaced it;
// returns 1 when it did, 0 otherwise.
int crypto_force_rand_ssleay(void);
void crypto_seed_weak_rng(vek_weak_rng_t *rng);

// Uniform values from the strong source. Ranges are [min, max).
unsigned crypto_rand_uint(unsigned limit);
int crypto_rand_int(unsigned max);
int crypto_rand_int_range(unsigned min, unsigned max);
uint64_t crypto_rand_uint64(uint64_t max);
uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max);
time_t crypto_rand_time_range(time_t min, time_t max);
// [0, 1) in steps of 2^-32.
double crypto_rand_double(void);
// A uniformly chosen element; NULL for an empty list.
void *smartlist_choose(const smartlist_t *sl);
// Uniform in-place shuffle.
void smartlist_shuffle(smartlist_t *sl);
// PREFIX, then min_rand_len..max_rand_len (at most 63) lower-case base32
// characters, then SUFFIX; a new string.
char *crypto_random_hostname(int min_rand_len, int max_rand_len,
                             const char *prefix, const char *suffix);

// Fast generators.
inline constexpr size_t CRYPTO_FAST_RNG_SEED_LEN = 48;  // AES-256 key + IV
crypto_fast_rng_t *crypto_fast_rng_new(void);
crypto_fast_rng_t *crypto_fast_rng_new_from_seed(const uint8_t *seed);
void crypto_fast_rng_getbytes(crypto_fast_rng_t *rng, uint8_t *out, size_t n);
void crypto_fast_rng_free_(crypto_fast_rng_t *rng);  // accepts null; wipes
inline void crypto_fast_rng_free(crypto_fast_rng_t *&rng) {
  crypto_fast_rng_free_(rng);
  rng = nullptr;
}
unsigned crypto_fast_rng_get_uint(crypto_fast_rng_t *rng, unsigned limit);
uint64_t crypto_fast_rng_get_uint64(crypto_fast_rng_t *rng, uint64_t limit);
uint32_t crypto_fast_rng_get_u32(crypto_fast_rng_t *rng);
// [min, max); min >= max is reported as a bug and yields min.
uint64_t crypto_fast_rng_uint64_range(crypto_fast_rng_t *rng, uint64_t min,
                                      uint64_t max);
double crypto_fast_rng_get_double(crypto_fast_rng_t *rng);

// The calling thread's generator (created on first use; owned by the
// thread's slot, never freed by the caller).
crypto_fast_rng_t *get_thread_fast_rng(void);
// Wipes and releases the calling thread's generator, if any.
void destroy_thread_fast_rng(void);
// Creates / deletes the thread-local slot (crypto start-up and teardown).
int crypto_rand_fast_init(void);
void crypto_rand_fast_shutdown(void);
