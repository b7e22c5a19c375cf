// Arithmetic in the prime field GF(2^255 - 19), five 51-bit limbs.
//
// Internal to ext/ed25519 (callers see it only as the fields of
// edx_point_t, and tests that build special points). Every operation is branch-free on the values it
// handles, so the same code serves the constant-time fixed-base path and the
// variable-time public-input paths. Reduced operations return limbs under
// 2^51 + 2^13 and accept limbs under 2^52; fe_mul and fe_sq accept limbs
// under 2^54, which the carry-free "lazy" forms rely on. Values are not kept
// canonical: fe_canonical (and so fe_tobytes) is where they are reduced.
// All functions are constexpr so that curve constants are computed at
// compile time from their definitions. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace edx {

struct fe25519 {
  uint64_t v[5];
};

using u128 = unsigned __int128;

inline constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

constexpr fe25519 fe_from_u64(uint64_t x) {
  return fe25519{{x & kMask51, x >> 51, 0, 0, 0}};
}

constexpr fe25519 fe_zero() { return fe_from_u64(0); }
constexpr fe25519 fe_one() { return fe_from_u64(1); }

// Propagates carries once around the ring; limbs end below 2^51 + 2^13.
constexpr fe25519 fe_carry(fe25519 a) {
  uint64_t c = 0;
  for (int i = 0; i < 5; ++i) {
    a.v[i] += c;
    c = a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * c;
  return a;
}

// Carry-free forms for the point formulas, where the bounds are known:
// fe_mul and fe_sq accept limbs below 2^54 (their column sums stay below
// 2^115), so a few sums and differences may feed them unreduced.
// "Tight" below means limbs under 2^51 + 2^13, as fe_mul and fe_sq return.

// a + b; limbs add.
constexpr fe25519 fe_add_lazy(const fe25519 &a, const fe25519 &b) {
  fe25519 r{};
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a + k*p - b, limb by limb; b's limbs must not exceed those of k*p.
template <uint64_t k>
constexpr fe25519 fe_sub_plus_kp(const fe25519 &a, const fe25519 &b) {
  fe25519 r{};
  r.v[0] = a.v[0] + (kMask51 - 18) * k - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + kMask51 * k - b.v[i];
  return r;
}

// a + 2p - b for a tight b; limbs grow by under 2^52.
constexpr fe25519 fe_sub_lazy(const fe25519 &a, const fe25519 &b) {
  return fe_sub_plus_kp<2>(a, b);
}

// a + 4p - b for b limbs below 2^53 - 76; limbs grow by under 2^53.
constexpr fe25519 fe_sub_lazy_wide(const fe25519 &a, const fe25519 &b) {
  return fe_sub_plus_kp<4>(a, b);
}

// Reduced sums and differences: limbs of the result are tight.
constexpr fe25519 fe_add(const fe25519 &a, const fe25519 &b) {
  return fe_carry(fe_add_lazy(a, b));
}

constexpr fe25519 fe_sub(const fe25519 &a, const fe25519 &b) {
  return fe_carry(fe_sub_lazy_wide(a, b));
}

constexpr fe25519 fe_neg(const fe25519 &a) { return fe_sub(fe_zero(), a); }

// Folds the 128-bit column sums of a product back into 51-bit limbs.
constexpr fe25519 fe_fold(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) {
  fe25519 r{};
  c1 += uint64_t(c0 >> 51);
  r.v[0] = uint64_t(c0) & kMask51;
  c2 += uint64_t(c1 >> 51);
  r.v[1] = uint64_t(c1) & kMask51;
  c3 += uint64_t(c2 >> 51);
  r.v[2] = uint64_t(c2) & kMask51;
  c4 += uint64_t(c3 >> 51);
  r.v[3] = uint64_t(c3) & kMask51;
  uint64_t top = uint64_t(c4 >> 51);
  r.v[4] = uint64_t(c4) & kMask51;
  r.v[0] += top * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

constexpr fe25519 fe_mul(const fe25519 &a, const fe25519 &b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3],
                 a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3],
                 b4 = b.v[4];
  // 2^255 = 19 (mod p): limbs that wrap past the top are multiplied by 19.
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19,
                 b4_19 = b4 * 19;
  u128 c0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 +
            u128(a3) * b2_19 + u128(a4) * b1_19;
  u128 c1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 +
            u128(a3) * b3_19 + u128(a4) * b2_19;
  u128 c2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 +
            u128(a3) * b4_19 + u128(a4) * b3_19;
  u128 c3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 +
            u128(a4) * b4_19;
  u128 c4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 +
            u128(a4) * b0;
  return fe_fold(c0, c1, c2, c3, c4);
}

constexpr fe25519 fe_sq(const fe25519 &a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3],
                 a4 = a.v[4];
  const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
  const uint64_t a3_19 = a3 * 19, a4_19 = a4 * 19;
  u128 c0 = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  u128 c1 = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  u128 c2 = u128(d0) * a2 + u128(a1) * a1 + u128(d3) * a4_19;
  u128 c3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  u128 c4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  return fe_fold(c0, c1, c2, c3, c4);
}

constexpr fe25519 fe_sq_n(fe25519 a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1), the common stem of inversion and square roots.
constexpr fe25519 fe_pow_2_250_1(const fe25519 &z) {
  const fe25519 z2 = fe_sq(z);
  const fe25519 z9 = fe_mul(fe_sq_n(z2, 2), z);
  const fe25519 z11 = fe_mul(z9, z2);
  const fe25519 e5 = fe_mul(fe_sq(z11), z9);             // 2^5 - 1
  const fe25519 e10 = fe_mul(fe_sq_n(e5, 5), e5);        // 2^10 - 1
  const fe25519 e20 = fe_mul(fe_sq_n(e10, 10), e10);     // 2^20 - 1
  const fe25519 e40 = fe_mul(fe_sq_n(e20, 20), e20);     // 2^40 - 1
  const fe25519 e50 = fe_mul(fe_sq_n(e40, 10), e10);     // 2^50 - 1
  const fe25519 e100 = fe_mul(fe_sq_n(e50, 50), e50);    // 2^100 - 1
  const fe25519 e200 = fe_mul(fe_sq_n(e100, 100), e100); // 2^200 - 1
  return fe_mul(fe_sq_n(e200, 50), e50);                 // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21): the inverse of z, and 0 for z = 0.
constexpr fe25519 fe_invert(const fe25519 &z) {
  const fe25519 z2 = fe_sq(z);
  const fe25519 z11 = fe_mul(fe_mul(fe_sq_n(z2, 2), z), z2);
  return fe_mul(fe_sq_n(fe_pow_2_250_1(z), 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), used for square roots.
constexpr fe25519 fe_pow_p58(const fe25519 &z) {
  return fe_mul(fe_sq_n(fe_pow_2_250_1(z), 2), z);
}

// Reads 32 little-endian bytes, ignoring bit 255. The value may be >= p.
constexpr fe25519 fe_frombytes(const uint8_t s[32]) {
  uint64_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) w[i / 8] |= uint64_t(s[i]) << (8 * (i % 8));
  fe25519 r{};
  r.v[0] = w[0] & kMask51;
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  r.v[4] = (w[3] >> 12) & kMask51;
  return r;
}

// The canonical value in [0, p), limbs below 2^51.
constexpr fe25519 fe_canonical(const fe25519 &a) {
  fe25519 t = fe_carry(fe_carry(a));
  // Now t < 2^255; t >= p exactly when t + 19 carries out of bit 255.
  uint64_t q = (t.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
  t.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask51;
  }
  t.v[4] &= kMask51;
  return t;
}

// Canonical 32-byte little-endian encoding; bit 255 is zero.
constexpr void fe_tobytes(uint8_t out[32], const fe25519 &a) {
  const fe25519 t = fe_canonical(a);
  const uint64_t w[4] = {
      t.v[0] | (t.v[1] << 51),
      (t.v[1] >> 13) | (t.v[2] << 38),
      (t.v[2] >> 26) | (t.v[3] << 25),
      (t.v[3] >> 39) | (t.v[4] << 12),
  };
  for (int i = 0; i < 32; ++i) out[i] = uint8_t(w[i / 8] >> (8 * (i % 8)));
}

// 1 when a = 0 (mod p), else 0. Branch-free.
constexpr uint64_t fe_is_zero(const fe25519 &a) {
  const fe25519 t = fe_canonical(a);
  const uint64_t acc = t.v[0] | t.v[1] | t.v[2] | t.v[3] | t.v[4];
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

// The "sign" of RFC 8032: the low bit of the canonical value.
constexpr uint64_t fe_is_negative(const fe25519 &a) {
  return fe_canonical(a).v[0] & 1;
}

constexpr uint64_t fe_equal(const fe25519 &a, const fe25519 &b) {
  return fe_is_zero(fe_sub(a, b));
}

// r = b when flag is 1, unchanged when flag is 0. Branch-free.
constexpr void fe_cmov(fe25519 *r, const fe25519 &b, uint64_t flag) {
  const uint64_t mask = 0 - flag;
  for (int i = 0; i < 5; ++i) r->v[i] ^= mask & (r->v[i] ^ b.v[i]);
}

constexpr fe25519 fe_pow(fe25519 base, const uint8_t exp_le[32]) {
  fe25519 r = fe_one();
  for (int i = 255; i >= 0; --i) {
    r = fe_sq(r);
    if ((exp_le[i / 8] >> (i % 8)) & 1) r = fe_mul(r, base);
  }
  return r;
}

// d = -121665 / 121666, the curve constant of edwards25519.
inline constexpr fe25519 kD =
    fe_mul(fe_neg(fe_from_u64(121665)), fe_invert(fe_from_u64(121666)));
inline constexpr fe25519 kD2 = fe_add(kD, kD);

// sqrt(-1) = 2^((p - 1) / 4).
constexpr fe25519 fe_make_sqrtm1() {
  // (p - 1) / 4 = 2^253 - 5, little-endian.
  uint8_t e[32] = {};
  e[0] = 0xfb;
  for (int i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = 0x1f;
  return fe_pow(fe_from_u64(2), e);
}
inline constexpr fe25519 kSqrtM1 = fe_make_sqrtm1();

}  // namespace edx
