// Scalar multiplication on edwards25519: a variable-time double
// multiplication for public inputs and a constant-time fixed-base one.
#include <array>
#include <cstring>

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/ge25519.h"
#include "lib/malloc/malloc.h"

using namespace edx;

namespace {

// Width of the signed-window form of the scalars of a double
// multiplication: odd digits below 2^(w-1) in absolute value.
constexpr int kWindowA = 5;
constexpr int kWindowB = 8;
constexpr int kOddA = 1 << (kWindowA - 2);
constexpr int kOddB = 1 << (kWindowB - 2);
constexpr int kDigits = 257;

struct base_tables {
  // odd[i] = (2i + 1) * B.
  std::array<ge_niels, kOddB> odd;
  // radix[i][j] = (j + 1) * 256^i * B.
  std::array<std::array<ge_niels, 8>, 32> radix;
};

edx_point_t base_point() {
  // B has y = 4/5 and an even ("positive") x.
  uint8_t enc[32];
  fe_tobytes(enc, fe_mul(fe_from_u64(4), fe_invert(fe_from_u64(5))));
  edx_point_t b;
  edx_point_decode(&b, enc);
  return b;
}

edx_point_t point_add(const edx_point_t &p, const edx_point_t &q) {
  return ge_to_point(ge_add(p, ge_to_cached(q), false));
}

edx_point_t point_dbl(const edx_point_t &p) {
  return ge_to_point(ge_dbl(ge_point_to_p2(p)));
}

base_tables build_base_tables() {
  base_tables t;
  const edx_point_t b = base_point();
  const edx_point_t b2 = point_dbl(b);
  edx_point_t cur = b;
  for (int i = 0; i < kOddB; ++i) {
    t.odd[i] = ge_to_niels(cur);
    cur = point_add(cur, b2);
  }
  edx_point_t row = b;
  for (auto &entries : t.radix) {
    edx_point_t m = row;
    for (auto &e : entries) {
      e = ge_to_niels(m);
      m = point_add(m, row);
    }
    for (int k = 0; k < 8; ++k) row = point_dbl(row);
  }
  return t;
}

const base_tables &tables() {
  static const base_tables t = build_base_tables();
  return t;
}

// The signed-window form of a 256-bit scalar: every non-zero digit is odd,
// below 2^(w-1) in absolute value, and followed by at least w-1 zeros.
void to_wnaf(int8_t naf[kDigits], const uint8_t s[32], int w) {
  uint64_t k[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) k[i / 8] |= uint64_t(s[i]) << (8 * (i % 8));
  memset(naf, 0, kDigits);
  const int64_t full = int64_t(1) << w, half = full >> 1;
  for (int i = 0; i < kDigits; ++i) {
    if ((k[0] | k[1] | k[2] | k[3] | k[4]) == 0) break;
    if (k[0] & 1) {
      int64_t d = int64_t(k[0] & uint64_t(full - 1));
      if (d >= half) d -= full;
      naf[i] = int8_t(d);
      if (d > 0) {
        k[0] -= uint64_t(d);  // d is k's own low bits: nothing to borrow
      } else {
        uint64_t carry = uint64_t(-d);
        for (int j = 0; j < 5 && carry; ++j) {
          k[j] += carry;
          carry = k[j] < carry ? 1 : 0;
        }
      }
    }
    for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
    k[4] >>= 1;
  }
}

int top_digit(const int8_t a[kDigits], const int8_t b[kDigits]) {
  int i = kDigits - 1;
  while (i >= 0 && a[i] == 0 && b[i] == 0) --i;
  return i;
}

ge_completed add_niels_digit(const edx_point_t &p, int d,
                             const std::array<ge_niels, kOddB> &odd) {
  if (d > 0) return ge_madd(p, odd[d / 2]);
  return ge_msub(p, odd[-d / 2]);
}

}  // namespace

void edx_double_scalarmult_vartime(edx_point_t *out, const uint8_t a[32],
                                   const edx_point_t *A, const uint8_t b[32]) {
  int8_t an[kDigits], bn[kDigits];
  to_wnaf(an, a, kWindowA);
  to_wnaf(bn, b, kWindowB);
  std::array<ge_cached, kOddA> odd_a;
  const edx_point_t a2 = point_dbl(*A);
  edx_point_t cur = *A;
  for (int i = 0; i < kOddA; ++i) {
    odd_a[i] = ge_to_cached(cur);
    if (i + 1 < kOddA) cur = point_add(cur, a2);
  }
  const auto &odd_b = tables().odd;
  ge_p2 r = ge_point_to_p2(ge_identity());
  for (int i = top_digit(an, bn); i >= 0; --i) {
    ge_completed t = ge_dbl(r);
    if (an[i] != 0) {
      t = ge_add(ge_to_point(t), odd_a[(an[i] < 0 ? -an[i] : an[i]) / 2],
                 an[i] < 0);
    }
    if (bn[i] != 0) t = add_niels_digit(ge_to_point(t), bn[i], odd_b);
    if (i == 0) {
      *out = ge_to_point(t);
      return;
    }
    r = ge_to_p2(t);
  }
  *out = ge_identity();
}

namespace {

// 1 when a == b, for small non-negative values; branch-free.
uint64_t small_eq(uint64_t a, uint64_t b) {
  return ((a ^ b) - 1) >> 63;
}

void niels_cmov(ge_niels *r, const ge_niels &q, uint64_t flag) {
  fe_cmov(&r->yplusx, q.yplusx, flag);
  fe_cmov(&r->yminusx, q.yminusx, flag);
  fe_cmov(&r->xy2d, q.xy2d, flag);
}

// digit * 256^pos * B for a digit in [-8, 8], touching every table entry.
ge_niels select_radix(int pos, int8_t digit) {
  const uint64_t negative = uint64_t(uint8_t(digit) >> 7);
  const int64_t d = digit;
  const uint64_t magnitude = uint64_t(d - ((0 - int64_t(negative)) & (2 * d)));
  ge_niels r = ge_niels_identity();
  const auto &row = tables().radix[pos];
  for (uint64_t j = 0; j < 8; ++j) {
    niels_cmov(&r, row[j], small_eq(magnitude, j + 1));
  }
  niels_cmov(&r, ge_niels_neg(r), negative);
  return r;
}

}  // namespace

void edx_scalarmult_base(uint8_t out[32], const uint8_t a[32]) {
  // Signed radix-16 digits in [-8, 8]: a = sum e[i] * 16^i.
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = int8_t(a[i] & 15);
    e[2 * i + 1] = int8_t(a[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = int8_t(e[i] + carry);
    carry = int8_t((e[i] + 8) >> 4);
    e[i] = int8_t(e[i] - carry * 16);
  }
  e[63] = int8_t(e[63] + carry);
  // Odd digits first, shifted up by 16; then the even ones.
  edx_point_t h = ge_identity();
  for (int i = 1; i < 64; i += 2) {
    h = ge_to_point(ge_madd(h, select_radix(i / 2, e[i])));
  }
  ge_p2 r = ge_point_to_p2(h);
  for (int k = 0; k < 3; ++k) r = ge_to_p2(ge_dbl(r));
  h = ge_to_point(ge_dbl(r));
  for (int i = 0; i < 64; i += 2) {
    h = ge_to_point(ge_madd(h, select_radix(i / 2, e[i])));
  }
  edx_point_encode(out, &h);
  memwipe(e, 0, sizeof e);
  memwipe(&h, 0, sizeof h);
}
