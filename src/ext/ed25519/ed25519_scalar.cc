// Scalars modulo l in Montgomery form (R = 2^256), four 64-bit limbs.
#include "ext/ed25519/ed25519_scalar.h"

#include <array>

#include "lib/malloc/malloc.h"

namespace {

using u128 = unsigned __int128;
using limbs = std::array<uint64_t, 4>;

constexpr limbs kL = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0,
                      0x1000000000000000ULL};

// -l^-1 mod 2^64 by Newton's iteration (each step doubles the good bits).
constexpr uint64_t make_n0() {
  uint64_t inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - kL[0] * inv;
  return 0 - inv;
}
constexpr uint64_t kN0 = make_n0();
static_assert(kL[0] * (0 - kN0) == 1);

// r - l when r >= l, else r; r has a fifth limb and is below 2l.
constexpr limbs cond_sub_l(const uint64_t r[5]) {
  limbs d{};
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(r[i]) - kL[i] - borrow;
    d[i] = uint64_t(s);
    borrow = uint64_t(s >> 64) & 1;
  }
  borrow = (r[4] - borrow) >> 63;  // 1 when r < l
  const uint64_t keep = 0 - borrow;
  limbs out{};
  for (int i = 0; i < 4; ++i) out[i] = (r[i] & keep) | (d[i] & ~keep);
  return out;
}

// a * b / R mod l, for a * b < l * R; the result is below l.
constexpr limbs montmul(const limbs &a, const limbs &b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 s = u128(a[j]) * b[i] + t[j] + carry;
      t[j] = uint64_t(s);
      carry = uint64_t(s >> 64);
    }
    u128 s = u128(t[4]) + carry;
    t[4] = uint64_t(s);
    t[5] = uint64_t(s >> 64);
    const uint64_t m = t[0] * kN0;
    s = u128(m) * kL[0] + t[0];
    carry = uint64_t(s >> 64);
    for (int j = 1; j < 4; ++j) {
      s = u128(m) * kL[j] + t[j] + carry;
      t[j - 1] = uint64_t(s);
      carry = uint64_t(s >> 64);
    }
    s = u128(t[4]) + carry;
    t[3] = uint64_t(s);
    t[4] = t[5] + uint64_t(s >> 64);
  }
  return cond_sub_l(t);
}

// x + y mod l for x, y < l.
constexpr limbs add_mod(const limbs &x, const limbs &y) {
  uint64_t r[5] = {0, 0, 0, 0, 0};
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(x[i]) + y[i] + carry;
    r[i] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  r[4] = carry;
  return cond_sub_l(r);
}

// R^2 mod l = 2^512 mod l, by doubling 1 modulo l 512 times.
constexpr limbs make_r2() {
  limbs x = {1, 0, 0, 0};
  for (int i = 0; i < 512; ++i) x = add_mod(x, x);
  return x;
}
constexpr limbs kR2 = make_r2();
constexpr limbs kOne = {1, 0, 0, 0};

// x * R mod l, for any 256-bit x.
constexpr limbs to_mont(const limbs &x) { return montmul(x, kR2); }

// x mod l, for any 256-bit x.
constexpr limbs reduce(const limbs &x) { return montmul(to_mont(x), kOne); }

// Sanity of the constants: R^2 / R / R = 1, and l itself reduces to 0.
static_assert(montmul(montmul(kR2, kOne), kOne) == kOne);
static_assert(reduce(kL) == limbs{0, 0, 0, 0});

limbs load(const uint8_t *s) {
  limbs x{};
  for (int i = 0; i < 32; ++i) x[i / 8] |= uint64_t(s[i]) << (8 * (i % 8));
  return x;
}

void store(uint8_t out[32], const limbs &x) {
  for (int i = 0; i < 32; ++i) out[i] = uint8_t(x[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void edx_sc_reduce64(uint8_t out[32], const uint8_t in[64]) {
  limbs lo = load(in), hi = load(in + 32);
  // in = lo + hi * R, and montmul(hi, R^2) = hi * R mod l.
  limbs r = add_mod(reduce(lo), montmul(hi, kR2));
  store(out, r);
  memwipe(&lo, 0, sizeof lo);
  memwipe(&hi, 0, sizeof hi);
  memwipe(&r, 0, sizeof r);
}

void edx_sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                   const uint8_t c[32]) {
  limbs am = to_mont(load(a)), bl = load(b), cl = load(c);
  // (a R mod l) * b / R = a * b mod l; a R mod l < l keeps the product in
  // range.
  limbs r = add_mod(montmul(am, bl), reduce(cl));
  store(out, r);
  memwipe(&am, 0, sizeof am);
  memwipe(&bl, 0, sizeof bl);
  memwipe(&cl, 0, sizeof cl);
  memwipe(&r, 0, sizeof r);
}
