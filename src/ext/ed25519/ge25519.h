// Group-law building blocks for edwards25519 (a = -1), internal to
// ext/ed25519.
//
// The formulas are the complete extended-coordinate formulas of Hisil, Wong,
// Carter and Dawson: they hold for every pair of points, the neutral element
// included, so callers never branch on special cases. Results come out in the
// "completed" form (four factors); callers convert to the form the next step
// needs (three products for doubling, four for an addition).
// Pure functions; any thread.
#pragma once

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/fe25519.h"

namespace edx {

// x = X/Z, y = Y/Z without T: enough for doubling.
struct ge_p2 {
  fe25519 X, Y, Z;
};

// X = E*F, Y = G*H, Z = F*G, T = E*H.
struct ge_completed {
  fe25519 E, F, G, H;
};

// A point prepared as the second operand of an addition.
struct ge_cached {
  fe25519 YplusX, YminusX, Z, T2d;
};

// An affine point prepared for addition (Z = 1): tables of fixed points.
struct ge_niels {
  fe25519 yplusx, yminusx, xy2d;
};

inline edx_point_t ge_identity() {
  return edx_point_t{fe_zero(), fe_one(), fe_one(), fe_zero()};
}

inline ge_niels ge_niels_identity() {
  return ge_niels{fe_one(), fe_one(), fe_zero()};
}

inline edx_point_t ge_to_point(const ge_completed &c) {
  return edx_point_t{fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G),
                     fe_mul(c.E, c.H)};
}

inline ge_p2 ge_to_p2(const ge_completed &c) {
  return ge_p2{fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G)};
}

inline ge_p2 ge_point_to_p2(const edx_point_t &p) {
  return ge_p2{p.X, p.Y, p.Z};
}

inline ge_cached ge_to_cached(const edx_point_t &p) {
  return ge_cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z,
                   fe_mul(p.T, kD2)};
}

// Bounds, with tight inputs (limbs under 2^51 + 2^13): every output factor
// has limbs under 2^54, which fe_mul accepts.
inline ge_completed ge_dbl(const ge_p2 &p) {
  const fe25519 a = fe_sq(p.X);
  const fe25519 b = fe_sq(p.Y);
  const fe25519 z2 = fe_sq(p.Z);
  const fe25519 c = fe_add_lazy(z2, z2);                          // < 2^52.1
  const fe25519 s = fe_sq(fe_add_lazy(p.X, p.Y));
  const fe25519 e = fe_sub_lazy(fe_sub_lazy(s, a), b);            // < 2^53.4
  const fe25519 g = fe_sub_lazy(b, a);                            // < 2^52.6
  const fe25519 f = fe_sub_lazy_wide(g, c);                       // < 2^53.9
  const fe25519 h = fe_sub_lazy_wide(fe_zero(), fe_add_lazy(a, b));  // < 2^53
  return ge_completed{e, f, g, h};
}

// Shared tail of every addition, from tight products a = (Y1-X1)(Y2-X2),
// b = (Y1+X1)(Y2+X2), c = T1*2d*T2 and zz = Z1*Z2 (or Z1 alone for an
// affine q). Subtracting q instead swaps its Y+X and Y-X (done by the
// caller) and flips the sign of c, which swaps F and G.
inline ge_completed ge_add_tail(const fe25519 &a, const fe25519 &b,
                                const fe25519 &c, const fe25519 &zz,
                                bool negate) {
  const fe25519 d = fe_add_lazy(zz, zz);
  const fe25519 e = fe_sub_lazy(b, a);
  const fe25519 h = fe_add_lazy(b, a);
  const fe25519 d_minus_c = fe_sub_lazy(d, c);
  const fe25519 d_plus_c = fe_add_lazy(d, c);
  if (negate) return ge_completed{e, d_plus_c, d_minus_c, h};
  return ge_completed{e, d_minus_c, d_plus_c, h};
}

// p + q, or p - q when negate is true. Variable time in negate.
inline ge_completed ge_add(const edx_point_t &p, const ge_cached &q,
                           bool negate) {
  const fe25519 &qp = negate ? q.YminusX : q.YplusX;
  const fe25519 &qm = negate ? q.YplusX : q.YminusX;
  const fe25519 a = fe_mul(fe_sub_lazy(p.Y, p.X), qm);
  const fe25519 b = fe_mul(fe_add_lazy(p.Y, p.X), qp);
  return ge_add_tail(a, b, fe_mul(p.T, q.T2d), fe_mul(p.Z, q.Z), negate);
}

// p + q for an affine q. Branch-free: the constant-time path uses it.
inline ge_completed ge_madd(const edx_point_t &p, const ge_niels &q) {
  const fe25519 a = fe_mul(fe_sub_lazy(p.Y, p.X), q.yminusx);
  const fe25519 b = fe_mul(fe_add_lazy(p.Y, p.X), q.yplusx);
  return ge_add_tail(a, b, fe_mul(p.T, q.xy2d), p.Z, false);
}

// p - q for an affine q. Variable time: public inputs only.
inline ge_completed ge_msub(const edx_point_t &p, const ge_niels &q) {
  const fe25519 a = fe_mul(fe_sub_lazy(p.Y, p.X), q.yplusx);
  const fe25519 b = fe_mul(fe_add_lazy(p.Y, p.X), q.yminusx);
  return ge_add_tail(a, b, fe_mul(p.T, q.xy2d), p.Z, true);
}

inline ge_niels ge_niels_neg(const ge_niels &q) {
  return ge_niels{q.yminusx, q.yplusx, fe_neg(q.xy2d)};
}

// Affine form of p; costs one inversion.
inline ge_niels ge_to_niels(const edx_point_t &p) {
  const fe25519 zinv = fe_invert(p.Z);
  const fe25519 x = fe_mul(p.X, zinv);
  const fe25519 y = fe_mul(p.Y, zinv);
  return ge_niels{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
}

}  // namespace edx
