// The fast per-thread generator: AES-256-CTR keystream in one anonymous
// page that forked children do not inherit (or inherit zeroed).
//
// Every refill encrypts 4092 zero bytes under the current seed: the first
// 48 keystream bytes become the next seed and the other 4044 are served,
// each zeroed as it is handed out. Every sixteenth refill first stirs 48
// bytes of crypto_strongest_rand into the seed through SHAKE256. A page a
// child inherits zeroed has reseed_countdown 0, so the child's first refill
// stops the process instead of repeating the parent's stream.
#include <atomic>
#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rand_uniform.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

constexpr size_t kMapLen = 4096;
constexpr size_t kBufLen = kMapLen - 2 * sizeof(uint16_t);
constexpr size_t kSeedLen = CRYPTO_FAST_RNG_SEED_LEN;
constexpr size_t kFastRngKeyLen = 32;
constexpr int16_t kReseedAfter = 16;

}  // namespace

struct crypto_fast_rng_t {
  int16_t reseed_countdown;  // refills left before the next reseed
  uint16_t bytes_left;       // unserved bytes at the end of buf.bytes
  struct {
    uint8_t seed[kSeedLen];  // AES-256 key, then the initial counter block
    uint8_t bytes[kBufLen - kSeedLen];
  } buf;
};

static_assert(sizeof(crypto_fast_rng_t) == kMapLen);
static_assert(sizeof(crypto_fast_rng_t::buf) == kBufLen);

namespace {

constexpr size_t kOutLen = sizeof(crypto_fast_rng_t::buf.bytes);

// Writes LEN bytes of AES-256-CTR keystream (key and IV from SEED) over
// zeros at OUT.
void keystream(const uint8_t *seed, uint8_t *out, size_t len) {
  crypto_cipher_t *c =
      crypto_cipher_new_with_iv_and_bits(seed, seed + kFastRngKeyLen, 256);
  memset(out, 0, len);
  crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(out), len);
  crypto_cipher_free(c);
}

void fast_rng_reseed(crypto_fast_rng_t *rng) {
  uint8_t fresh[kSeedLen];
  crypto_strongest_rand(fresh, sizeof(fresh));
  crypto_xof_t *xof = crypto_xof_new();
  crypto_xof_add_bytes(xof, rng->buf.seed, kSeedLen);
  crypto_xof_add_bytes(xof, fresh, sizeof(fresh));
  crypto_xof_squeeze_bytes(xof, rng->buf.seed, kSeedLen);
  crypto_xof_free(xof);
  memwipe(fresh, 0, sizeof(fresh));
}

void fast_rng_refill(crypto_fast_rng_t *rng) {
  --rng->reseed_countdown;
  if (rng->reseed_countdown < 0) vek_assert_unreached();
  if (rng->reseed_countdown == 0) {
    fast_rng_reseed(rng);
    rng->reseed_countdown = kReseedAfter;
  }
  uint8_t seed[kSeedLen];
  memcpy(seed, rng->buf.seed, kSeedLen);
  keystream(seed, reinterpret_cast<uint8_t *>(&rng->buf), kBufLen);
  memwipe(seed, 0, sizeof(seed));
  rng->bytes_left = uint16_t(kOutLen);
}

// Copies K bytes from SRC to OUT and zeroes them at SRC. Small requests,
// the common case, take a plain loop: an inlined string instruction costs
// more than the copy itself.
inline void take_bytes(uint8_t *out, uint8_t *src, size_t k) {
  if (k <= 32) {
    for (size_t i = 0; i < k; ++i) {
      out[i] = src[i];
      src[i] = 0;
    }
    return;
  }
  memcpy(out, src, k);
  memset(src, 0, k);
}

// Serves N bytes through the buffer, refilling it whenever it runs dry.
void fast_rng_getbytes_impl(crypto_fast_rng_t *rng, uint8_t *out, size_t n) {
  while (n > 0) {
    if (rng->bytes_left == 0) fast_rng_refill(rng);
    vek_assert(sizeof(rng->buf.bytes) >= rng->bytes_left);
    const size_t k = n < rng->bytes_left ? n : rng->bytes_left;
    take_bytes(out, rng->buf.bytes + kOutLen - rng->bytes_left, k);
    rng->bytes_left = uint16_t(rng->bytes_left - k);
    out += k;
    n -= k;
  }
}

template <typename T>
T fast_word(crypto_fast_rng_t *rng) {
  T v;
  crypto_fast_rng_getbytes(rng, reinterpret_cast<uint8_t *>(&v), sizeof(v));
  return v;
}

vek_threadlocal_t thread_rng_slot;
std::atomic<bool> thread_rng_slot_ready{false};

}  // namespace

crypto_fast_rng_t *crypto_fast_rng_new(void) {
  uint8_t seed[kSeedLen];
  crypto_strongest_rand(seed, sizeof(seed));
  crypto_fast_rng_t *rng = crypto_fast_rng_new_from_seed(seed);
  memwipe(seed, 0, sizeof(seed));
  return rng;
}

crypto_fast_rng_t *crypto_fast_rng_new_from_seed(const uint8_t *seed) {
  vek_assert(seed);
  unsigned inherit = INHERIT_RES_KEEP;
  auto *rng = static_cast<crypto_fast_rng_t *>(vek_mmap_anonymous(
      sizeof(crypto_fast_rng_t), ANON_PRIVATE | ANON_NOINHERIT, &inherit));
  vek_assertf(inherit != INHERIT_RES_KEEP,
              "We failed to create a non-inheritable memory region, even "
              "though we believed such a failure to be impossible! This is "
              "probably a bug in Vek support for your platform; please "
              "report it.");
  memcpy(rng->buf.seed, seed, kSeedLen);
  rng->reseed_countdown = kReseedAfter;
  rng->bytes_left = 0;
  return rng;
}

void crypto_fast_rng_free_(crypto_fast_rng_t *rng) {
  if (!rng) return;
  memwipe(rng, 0, sizeof(*rng));
  vek_munmap_anonymous(rng, sizeof(*rng));
}

void crypto_fast_rng_getbytes(crypto_fast_rng_t *rng, uint8_t *out, size_t n) {
  if (n <= kOutLen) {
    fast_rng_getbytes_impl(rng, out, n);
    return;
  }
  // Large requests get a keystream of their own.
  uint8_t seed[kSeedLen];
  fast_rng_getbytes_impl(rng, seed, sizeof(seed));
  keystream(seed, out, n);
  memwipe(seed, 0, sizeof(seed));
}

unsigned crypto_fast_rng_get_uint(crypto_fast_rng_t *rng, unsigned limit) {
  vek_assert((limit) > 0);
  vek_assert(limit < 0xffffffff);
  return rand_uniform_below<unsigned>(
      limit, [rng] { return fast_word<unsigned>(rng); });
}

uint64_t crypto_fast_rng_get_uint64(crypto_fast_rng_t *rng, uint64_t limit) {
  vek_assert((limit) > 0);
  vek_assert(limit < 0xffffffffffffffff);
  return rand_uniform_below<uint64_t>(
      limit, [rng] { return fast_word<uint64_t>(rng); });
}

uint32_t crypto_fast_rng_get_u32(crypto_fast_rng_t *rng) {
  return fast_word<uint32_t>(rng);
}

uint64_t crypto_fast_rng_uint64_range(crypto_fast_rng_t *rng, uint64_t min,
                                      uint64_t max) {
  if (BUG(min >= max)) return min;
  return min + crypto_fast_rng_get_uint64(rng, max - min);
}

double crypto_fast_rng_get_double(crypto_fast_rng_t *rng) {
  return crypto_fast_rng_get_u32(rng) * (1.0 / 4294967296.0);
}

crypto_fast_rng_t *get_thread_fast_rng(void) {
  // An uncreated slot would name some other thread-specific key.
  vek_assert(thread_rng_slot_ready.load(std::memory_order_acquire));
  auto *rng =
      static_cast<crypto_fast_rng_t *>(vek_threadlocal_get(&thread_rng_slot));
  if (!rng) {
    rng = crypto_fast_rng_new();
    vek_threadlocal_set(&thread_rng_slot, rng);
  }
  return rng;
}

void destroy_thread_fast_rng(void) {
  if (!thread_rng_slot_ready.load(std::memory_order_acquire)) return;
  auto *rng =
      static_cast<crypto_fast_rng_t *>(vek_threadlocal_get(&thread_rng_slot));
  if (!rng) return;
  crypto_fast_rng_free(rng);
  vek_threadlocal_set(&thread_rng_slot, nullptr);
}

int crypto_rand_fast_init(void) {
  const int r = vek_threadlocal_init(&thread_rng_slot);
  if (r == 0) thread_rng_slot_ready.store(true, std::memory_order_release);
  return r;
}

void crypto_rand_fast_shutdown(void) {
  destroy_thread_fast_rng();
  if (!thread_rng_slot_ready.exchange(false)) return;
  vek_threadlocal_destroy(&thread_rng_slot);
}
