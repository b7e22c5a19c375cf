// The AES instruction path (x86-64 AES-NI). Functions carry their own
// target attribute, so the rest of the build needs no special flags; they
// run only after detection found the instructions. The key expansion
// takes SubWord from the instruction too, so no step indexes a table by
// key bytes.
#include "lib/crypt_ops/aes_impl.h"

#include "lib/err/util_bug.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#include <cstring>

#include "lib/malloc/malloc.h"

#define VEK_AESNI __attribute__((target("aes,sse2")))

namespace {

// Blocks of keystream computed side by side: the instruction's latency is
// several times its throughput.
constexpr size_t kLanes = 8;

// Words and counter halves; this path exists only on little-endian x86-64.
inline uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

VEK_AESNI inline __m128i load(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

VEK_AESNI inline void store(uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// RotWord(SubWord(W)) for the little-endian word W.
VEK_AESNI inline uint32_t rot_sub_word(uint32_t w) {
  const __m128i v = _mm_set_epi32(0, 0, int(w), 0);
  return uint32_t(_mm_cvtsi128_si32(
      _mm_shuffle_epi32(_mm_aeskeygenassist_si128(v, 0), 0x55)));
}

// SubWord(W).
VEK_AESNI inline uint32_t sub_word(uint32_t w) {
  const __m128i v = _mm_set_epi32(0, 0, int(w), 0);
  return uint32_t(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

// The FIPS 197 key expansion, a word at a time, into ROUNDS + 1 round
// keys.
VEK_AESNI void expand(uint8_t (*rk)[16], const uint8_t *key, int nk,
                      int rounds) {
  uint32_t w[4 * 15];
  const int total = 4 * (rounds + 1);
  for (int i = 0; i < nk; ++i) w[i] = load_le32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = rot_sub_word(t) ^ rcon;
      rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  memcpy(rk, w, sizeof(uint32_t) * size_t(total));
  memwipe(w, 0, sizeof(w));
}


// The counter block C + I, C's halves given as numbers.
VEK_AESNI inline __m128i counter_block(uint64_t hi, uint64_t lo, uint64_t i) {
  const uint64_t sum = lo + i;
  const uint64_t carry = sum < lo;
  return _mm_set_epi64x(int64_t(__builtin_bswap64(sum)),
                        int64_t(__builtin_bswap64(hi + carry)));
}

}  // namespace

bool aes_ni_available(void) {
  if (__get_cpuid_max(0, nullptr) == 0) return false;
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
}

VEK_AESNI void aes_ni_set_key(aes_ni_sched_t *s, const uint8_t *key,
                              int key_bits, bool encrypt) {
  const int nk = key_bits / 32;
  s->rounds = nk + 6;
  expand(s->rk, key, nk, s->rounds);
  if (encrypt) return;
  // Reversed, the inner keys through InvMixColumns.
  for (int i = 0, j = s->rounds; i < j; ++i, --j) {
    const __m128i a = load(s->rk[i]), b = load(s->rk[j]);
    store(s->rk[i], b);
    store(s->rk[j], a);
  }
  for (int r = 1; r < s->rounds; ++r)
    store(s->rk[r], _mm_aesimc_si128(load(s->rk[r])));
}

VEK_AESNI void aes_ni_encrypt(const aes_ni_sched_t *s, uint8_t *block) {
  __m128i x = _mm_xor_si128(load(block), load(s->rk[0]));
  for (int r = 1; r < s->rounds; ++r) x = _mm_aesenc_si128(x, load(s->rk[r]));
  store(block, _mm_aesenclast_si128(x, load(s->rk[s->rounds])));
}

VEK_AESNI void aes_ni_decrypt(const aes_ni_sched_t *s, uint8_t *block) {
  __m128i x = _mm_xor_si128(load(block), load(s->rk[0]));
  for (int r = 1; r < s->rounds; ++r) x = _mm_aesdec_si128(x, load(s->rk[r]));
  store(block, _mm_aesdeclast_si128(x, load(s->rk[s->rounds])));
}

VEK_AESNI void aes_ni_ctr_xor(const aes_ni_sched_t *s, const uint8_t *counter,
                              uint8_t *data, size_t len) {
  const uint64_t hi = load_be64(counter), lo = load_be64(counter + 8);
  constexpr size_t kGroup = kLanes * 16;
  for (uint64_t next = 0; len > 0; next += kLanes) {
    __m128i x[kLanes];
    const __m128i k0 = load(s->rk[0]);
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i)
      x[i] = _mm_xor_si128(counter_block(hi, lo, next + i), k0);
    for (int r = 1; r < s->rounds; ++r) {
      const __m128i k = load(s->rk[r]);
#pragma GCC unroll 8
      for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesenc_si128(x[i], k);
    }
    const __m128i kl = load(s->rk[s->rounds]);
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i) x[i] = _mm_aesenclast_si128(x[i], kl);
    if (len >= kGroup) {
#pragma GCC unroll 8
      for (size_t i = 0; i < kLanes; ++i)
        store(data + 16 * i, _mm_xor_si128(load(data + 16 * i), x[i]));
      data += kGroup;
      len -= kGroup;
      continue;
    }
    // The last, short group: its unused lanes cost less than running the
    // remaining blocks one after another.
    uint8_t ks[kGroup];
    for (size_t i = 0; i < kLanes; ++i) store(ks + 16 * i, x[i]);
    for (size_t i = 0; i < len; ++i) data[i] ^= ks[i];
    memwipe(ks, 0, sizeof(ks));
    len = 0;
  }
}

#else  // no instruction path on this architecture: never selected

bool aes_ni_available(void) { return false; }
void aes_ni_set_key(aes_ni_sched_t *, const uint8_t *, int, bool) {
  vek_assert_unreached();
}
void aes_ni_encrypt(const aes_ni_sched_t *, uint8_t *) {
  vek_assert_unreached();
}
void aes_ni_decrypt(const aes_ni_sched_t *, uint8_t *) {
  vek_assert_unreached();
}
void aes_ni_ctr_xor(const aes_ni_sched_t *, const uint8_t *, uint8_t *,
                    size_t) {
  vek_assert_unreached();
}

#endif
