// Constant-time carry-less multiplication from ordinary integer products:
// operands are split into four classes of bits 4 apart, so the sums inside
// each integer product never carry into a bit of the same class and the
// low 64 bits of each class are exactly the carry-less product. The high
// halves come from the bit-reversed operands. No branch or memory address
// depends on the data.
#include "lib/crypt_ops/polyval_impl.h"

namespace {

constexpr uint64_t kM1 = 0x1111111111111111ull;
constexpr uint64_t kM2 = 0x2222222222222222ull;
constexpr uint64_t kM4 = 0x4444444444444444ull;
constexpr uint64_t kM8 = 0x8888888888888888ull;

// Low 64 bits of the carry-less product of X and Y.
inline uint64_t bmul64(uint64_t x, uint64_t y) {
  const uint64_t x0 = x & kM1, x1 = x & kM2, x2 = x & kM4, x3 = x & kM8;
  const uint64_t y0 = y & kM1, y1 = y & kM2, y2 = y & kM4, y3 = y & kM8;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & kM1) | (z1 & kM2) | (z2 & kM4) | (z3 & kM8);
}

inline uint64_t rev64(uint64_t x) {
  x = ((x & 0x5555555555555555ull) << 1) | ((x >> 1) & 0x5555555555555555ull);
  x = ((x & 0x3333333333333333ull) << 2) | ((x >> 2) & 0x3333333333333333ull);
  x = ((x & 0x0f0f0f0f0f0f0f0full) << 4) | ((x >> 4) & 0x0f0f0f0f0f0f0f0full);
  x = ((x & 0x00ff00ff00ff00ffull) << 8) | ((x >> 8) & 0x00ff00ff00ff00ffull);
  x = ((x & 0x0000ffff0000ffffull) << 16) | ((x >> 16) & 0x0000ffff0000ffffull);
  return (x << 32) | (x >> 32);
}

// 128-bit carry-less product of X and Y; XR and YR are their reversals.
inline pv_u128 clmul64(uint64_t x, uint64_t y, uint64_t xr, uint64_t yr) {
  return {bmul64(x, y), rev64(bmul64(xr, yr)) >> 1};
}

}  // namespace

pv_u128 pv_mul_portable(pv_u128 a, pv_u128 b) {
  const uint64_t a0r = rev64(a.lo), a1r = rev64(a.hi);
  const uint64_t b0r = rev64(b.lo), b1r = rev64(b.hi);
  // Karatsuba: three 64x64 products.
  const pv_u128 p0 = clmul64(a.lo, b.lo, a0r, b0r);
  const pv_u128 p2 = clmul64(a.hi, b.hi, a1r, b1r);
  pv_u128 p1 = clmul64(a.lo ^ a.hi, b.lo ^ b.hi, a0r ^ a1r, b0r ^ b1r);
  p1.lo ^= p0.lo ^ p2.lo;
  p1.hi ^= p0.hi ^ p2.hi;
  return pv_reduce(p0.lo, p0.hi ^ p1.lo, p2.lo ^ p1.hi, p2.hi);
}
