// The carry-less multiply instruction path (x86-64 PCLMULQDQ). Functions
// carry their own target attribute, so the rest of the build needs no
// special flags; they run only after detection found the instruction.
#include "lib/crypt_ops/polyval_impl.h"
#include "lib/err/util_bug.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#define VEK_PCLMUL __attribute__((target("pclmul,sse2")))

namespace {

struct wide {
  __m128i lo, hi;
};

VEK_PCLMUL inline __m128i load(pv_u128 v) {
  return _mm_set_epi64x(int64_t(v.hi), int64_t(v.lo));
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

VEK_PCLMUL inline pv_u128 reduce(wide t) {
  const uint64_t t0 = uint64_t(_mm_cvtsi128_si64(t.lo));
  const uint64_t t1 =
      uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t.lo, t.lo)));
  const uint64_t t2 = uint64_t(_mm_cvtsi128_si64(t.hi));
  const uint64_t t3 =
      uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t.hi, t.hi)));
  return pv_reduce(t0, t1, t2, t3);
}

}  // namespace

bool pv_pclmul_available(void) {
  if (__get_cpuid_max(0, nullptr) == 0) return false;
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & bit_PCLMUL) != 0;
}

VEK_PCLMUL pv_u128 pv_mul_pclmul(pv_u128 a, pv_u128 b) {
  return reduce(clmul128(load(a), load(b)));
}

VEK_PCLMUL pv_u128 pv_mul8_pclmul(pv_u128 y, const uint8_t *blocks,
                                  const pv_u128 *pow, pv_u128 h) {
  const __m128i first = _mm_xor_si128(load(y), load_block(blocks));
  wide acc = clmul128(first, load(pow[0]));
  for (int i = 1; i < POLYVALX_N_POWERS; ++i)
    accumulate(&acc, clmul128(load_block(blocks + 16 * i), load(pow[i])));
  accumulate(&acc, clmul128(load_block(blocks + 16 * 7), load(h)));
  return reduce(acc);
}

#else  // no instruction path on this architecture: never selected

bool pv_pclmul_available(void) { return false; }
pv_u128 pv_mul_pclmul(pv_u128, pv_u128) { vek_assert_unreached(); }
pv_u128 pv_mul8_pclmul(pv_u128, const uint8_t *, const pv_u128 *, pv_u128) {
  vek_assert_unreached();
}

#endif
