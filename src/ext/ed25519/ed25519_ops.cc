// Public-input operations: signature equation, blinding, group-order test
// and the Montgomery-to-Edwards map.
#include "ext/ed25519/ed25519_ops.h"

#include <cstring>

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/ed25519_scalar.h"
#include "lib/malloc/malloc.h"

namespace {

// Decodes a public point, multiplies it in variable time and encodes the result, to check a
// signature equation, blind a key or test a point's order. The Montgomery map needs no point, only
// field arithmetic on u.
constexpr uint8_t kZero[32] = {};

// l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
    0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a*A for a public point given by its encoding.
int mul_encoded(uint8_t out[32], const uint8_t A[32], const uint8_t a[32]) {
  edx_point_t p;
  if (edx_point_decode(&p, A) < 0) return -1;
  edx_point_t r;
  // With a zero second scalar the base-point term drops out, leaving a*A.
  edx_double_scalarmult_vartime(&r, a, &p, kZero);
  edx_point_encode(out, &r);
  return 0;
}

}  // namespace

int edx_check_equation(const uint8_t R[32], const uint8_t S[32],
                       const uint8_t k[32], const uint8_t A[32]) {
  edx_point_t a;
  if (edx_point_decode(&a, A) < 0) return -1;
  // The multiplication only adds its two terms, so A is negated to get S*B - k*A.
  edx_point_neg(&a);
  edx_point_t r;
  edx_double_scalarmult_vartime(&r, k, &a, S);
  uint8_t check[32];
  edx_point_encode(check, &r);
  // The result is public, so an ordinary comparison is enough.
  return memcmp(check, R, 32) == 0 ? 0 : -1;
}

int edx_blind_public_key(uint8_t out[32], const uint8_t A[32],
                         const uint8_t param[32]) {
  uint8_t h[32];
  // Clamping works in place, so it is done on a copy.
  memcpy(h, param, 32);
  edx_clamp(h);
  const int r = mul_encoded(out, A, h);
  memwipe(h, 0, sizeof h);
  return r;
}

int edx_mul_by_group_order(uint8_t out[32], const uint8_t A[32]) {
  // This works because scalars are not reduced: l taken modulo l would be 0 and give the neutral
  // element for every point.
  return mul_encoded(out, A, kGroupOrder);
}

void edx_edwards_from_montgomery(uint8_t out[32], const uint8_t u[32],
                                 int sign_bit) {
  using namespace edx;
  const fe25519 x = fe_frombytes(u);
  // For example, u = 9 gives 8/10 = 4/5, the y of the base point.
  const fe25519 y =
      fe_mul(fe_sub(x, fe_one()), fe_invert(fe_add(x, fe_one())));
  fe_tobytes(out, y);
  if (sign_bit) out[31] |= 0x80;
}
