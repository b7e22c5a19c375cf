// The carry-less multiply instruction path (x86-64 PCLMULQDQ). Functions
// carry their own target attribute, so the rest of the build needs no
// special flags; they run only after detection found the instruction.
#include "lib/crypt_ops/polyval_impl.h"
#include "lib/err/util_bug.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <cstring>
#include <emmintrin.h>
#include <wmmintrin.h>

#define VEK_PCLMUL __attribute__((target("pclmul,sse2")))

namespace {

struct wide {
  __m128i lo, hi;
};

// A pv_u128 in memory is the vector's byte order: low half first.
static_assert(sizeof(pv_u128) == 16);
VEK_PCLMUL inline __m128i load(const pv_u128 *v) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
}

VEK_PCLMUL inline void store(pv_u128 *v, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(v), x);
}

VEK_PCLMUL inline __m128i load_block(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Unreduced 256-bit product by Karatsuba (three carry-less multiplies).
VEK_PCLMUL inline wide clmul128(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i am = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
  const __m128i bm = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4e));
  __m128i mid = _mm_clmulepi64_si128(am, bm, 0x00);
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  return {_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
          _mm_xor_si128(hi, _mm_srli_si128(mid, 8))};
}

VEK_PCLMUL inline void accumulate(wide *acc, wide p) {
  acc->lo = _mm_xor_si128(acc->lo, p.lo);
  acc->hi = _mm_xor_si128(acc->hi, p.hi);
}

// pv_reduce on the vector unit: each half-step multiplies the low 64
// bits by x^63 + x^62 + x^57 and folds the product into the swapped
// halves.
VEK_PCLMUL inline __m128i reduce(wide t) {
  const __m128i poly = _mm_set_epi64x(int64_t(0xc200000000000000ULL), 0);
  __m128i x = t.lo;
  x = _mm_xor_si128(_mm_shuffle_epi32(x, 0x4e),
                    _mm_clmulepi64_si128(x, poly, 0x10));
  x = _mm_xor_si128(_mm_shuffle_epi32(x, 0x4e),
                    _mm_clmulepi64_si128(x, poly, 0x10));
  return _mm_xor_si128(x, t.hi);
}

VEK_PCLMUL inline __m128i mul(__m128i a, __m128i b) {
  return reduce(clmul128(a, b));
}

// (Y XOR X_1) * H^N XOR X_2 * H^(N-1) ... XOR X_N * H for N (1..8)
// blocks. Block I (from 0) takes POW[8 - N + I] while that is at least
// H^2, and H itself for the last block.
VEK_PCLMUL inline __m128i mul_n(__m128i y, const uint8_t *blocks, int n,
                                const pv_u128 *pow, __m128i h) {
  const pv_u128 *first_pow = pow + (POLYVALX_N_POWERS + 1 - n);
  const __m128i last = load_block(blocks + 16 * (n - 1));
  if (n == 1) return mul(_mm_xor_si128(y, last), h);
  wide acc = clmul128(_mm_xor_si128(y, load_block(blocks)), load(first_pow));
  for (int i = 1; i < n - 1; ++i)
    accumulate(&acc,
               clmul128(load_block(blocks + 16 * i), load(first_pow + i)));
  accumulate(&acc, clmul128(last, h));
  return reduce(acc);
}

}  // namespace

bool pv_pclmul_available(void) {
  if (__get_cpuid_max(0, nullptr) == 0) return false;
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & bit_PCLMUL) != 0;
}

VEK_PCLMUL void pv_absorb_pclmul(pv_u128 *y, const pv_u128 *h,
                                 const pv_u128 *pow, const uint8_t *data,
                                 size_t n) {
  constexpr size_t kGroup = 8 * POLYVAL_BLOCK_LEN;
  const size_t step = pow ? kGroup : POLYVAL_BLOCK_LEN;
  const __m128i hv = load(h);
  __m128i acc = load(y);
  for (; n >= step; data += step, n -= step)
    acc = pow ? mul_n(acc, data, 8, pow, hv)
              : mul(_mm_xor_si128(acc, load_block(data)), hv);
  if (n > 0) {
    uint8_t tail[kGroup] = {0};
    memcpy(tail, data, n);
    const int blocks = int((n + POLYVAL_BLOCK_LEN - 1) / POLYVAL_BLOCK_LEN);
    acc = pow ? mul_n(acc, tail, blocks, pow, hv)
              : mul(_mm_xor_si128(acc, load_block(tail)), hv);
  }
  store(y, acc);
}

VEK_PCLMUL void pv_powers_pclmul(const pv_u128 *h, pv_u128 *pow) {
  // Three multiplications deep rather than seven: every re-key of a
  // relay-cell state computes them.
  const __m128i h1 = load(h);
  const __m128i h2 = mul(h1, h1);
  const __m128i h3 = mul(h2, h1), h4 = mul(h2, h2);
  const __m128i p[8] = {h1, h2, h3, h4, mul(h4, h1), mul(h4, h2),
                        mul(h4, h3), mul(h4, h4)};
  for (int j = 2; j <= 8; ++j) store(pow + (8 - j), p[j - 1]);
}

#else  // no instruction path on this architecture: never selected

bool pv_pclmul_available(void) { return false; }
void pv_absorb_pclmul(pv_u128 *, const pv_u128 *, const pv_u128 *,
                      const uint8_t *, size_t) {
  vek_assert_unreached();
}
void pv_powers_pclmul(const pv_u128 *, pv_u128 *) { vek_assert_unreached(); }

#endif
