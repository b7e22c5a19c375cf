// Points of edwards25519 (RFC 8032): decoding, encoding and multiplication.
//
// Our own small Edwards-curve module. Everything here that takes a point or a
// scalar from outside runs in variable time and is meant for public inputs
// only (signature checks, blinding a public key, the group-order test, curve
// conversion). The single exception is edx_scalarmult_base, which is
// constant-time and may take a secret scalar.
//
// Scalars are 32-byte little-endian integers, used as given (not reduced).
// No allocation, no global state except a table of base-point multiples that
// is built once on first use (thread-safe). Reentrant; any thread.
#pragma once

#include <cstdint>

#include "ext/ed25519/fe25519.h"

// A point in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct edx_point_t {
  edx::fe25519 X, Y, Z, T;
};

// Decodes 32 bytes as the common Ed25519 kits do: y is read modulo p
// (values >= p are accepted), and x = 0 is accepted with either sign bit.
// Returns 0, or -1 when no x exists for y.
int edx_point_decode(edx_point_t *out, const uint8_t in[32]);

// Decodes as RFC 8032 section 5.1.3 says: also rejects y >= p and x = 0 with
// the sign bit set. Returns 0 or -1.
int edx_point_decode_strict(edx_point_t *out, const uint8_t in[32]);

// The canonical encoding of a point.
void edx_point_encode(uint8_t out[32], const edx_point_t *p);

void edx_point_neg(edx_point_t *p);

// out = a*A + b*B, B the base point. Variable time: public inputs only.
void edx_double_scalarmult_vartime(edx_point_t *out, const uint8_t a[32],
                                   const edx_point_t *A, const uint8_t b[32]);

// out = encoding of a*B. Constant-time; a[31] must be at most 127.
void edx_scalarmult_base(uint8_t out[32], const uint8_t a[32]);

// The encoding of the neutral element: y = 1, x = 0.
inline constexpr uint8_t kEdxIdentity[32] = {1};
