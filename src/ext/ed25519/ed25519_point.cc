// Point decoding and encoding for edwards25519.
#include "ext/ed25519/ed25519_point.h"

#include <cstring>

using namespace edx;

namespace {

enum class decode_rules { kits, strict };

// 1 when the 32 bytes (bit 255 ignored) hold a value below p.
bool y_is_canonical(const uint8_t in[32]) {
  uint8_t again[32];
  fe_tobytes(again, fe_frombytes(in));
  uint8_t copy[32];
  memcpy(copy, in, 32);
  copy[31] &= 0x7f;
  return memcmp(again, copy, 32) == 0;
}

// Recovers x from y as RFC 8032 section 5.1.3 does.
int decode_with(edx_point_t *out, const uint8_t in[32], decode_rules rules) {
  const unsigned sign = in[31] >> 7;
  if (rules == decode_rules::strict && !y_is_canonical(in)) return -1;
  const fe25519 y = fe_frombytes(in);
  const fe25519 yy = fe_sq(y);
  const fe25519 u = fe_sub(yy, fe_one());
  const fe25519 v = fe_add(fe_mul(kD, yy), fe_one());
  // x = u v^3 (u v^7)^((p - 5) / 8) is a square root of u / v if one exists.
  const fe25519 v3 = fe_mul(fe_sq(v), v);
  const fe25519 v7 = fe_mul(fe_sq(v3), v);
  fe25519 x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const fe25519 vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return -1;
    x = fe_mul(x, kSqrtM1);
  }
  const bool x_is_zero = fe_is_zero(x);
  if (rules == decode_rules::strict && x_is_zero && sign) return -1;
  if (fe_is_negative(x) != sign) x = fe_neg(x);
  *out = edx_point_t{x, y, fe_one(), fe_mul(x, y)};
  return 0;
}

}  // namespace

int edx_point_decode(edx_point_t *out, const uint8_t in[32]) {
  return decode_with(out, in, decode_rules::kits);
}

int edx_point_decode_strict(edx_point_t *out, const uint8_t in[32]) {
  return decode_with(out, in, decode_rules::strict);
}

void edx_point_encode(uint8_t out[32], const edx_point_t *p) {
  const fe25519 zinv = fe_invert(p->Z);
  const fe25519 x = fe_mul(p->X, zinv);
  const fe25519 y = fe_mul(p->Y, zinv);
  fe_tobytes(out, y);
  out[31] |= uint8_t(fe_is_negative(x) << 7);
}

void edx_point_neg(edx_point_t *p) {
  p->X = fe_neg(p->X);
  p->T = fe_neg(p->T);
}
