// Whole operations on public Ed25519 inputs, built on our own curve code.
//
// These are the public-input operations that libsodium refuses (it rejects
// points of small order and non-canonical encodings, which vek must handle
// exactly as its peers do). All are variable-time: never pass secrets.
// Keys decode with the lenient rules of edx_point_decode unless noted.
// Pure functions; any thread.
#pragma once

#include <cstdint>

// The Ed25519 verification equation without cofactor: 0 when the encoding
// of S*B - k*A equals R byte for byte, -1 otherwise or when A does not
// decode. S is used as the integer given (no range test here); k is the
// challenge scalar, already reduced by the caller.
int edx_check_equation(const uint8_t R[32], const uint8_t S[32],
                       const uint8_t k[32], const uint8_t A[32]);

// out = encoding of h*A with h = param clamped. -1 when A does not decode.
int edx_blind_public_key(uint8_t out[32], const uint8_t A[32],
                         const uint8_t param[32]);

// out = encoding of l*A, l the order of the base point. -1 when A does not
// decode. The result is the neutral element exactly when A is in the
// prime-order subgroup.
int edx_mul_by_group_order(uint8_t out[32], const uint8_t A[32]);

// The Edwards y = (u - 1) / (u + 1) of a Montgomery u-coordinate (bit 255 of
// u ignored; the inverse of 0 is taken as 0), canonically encoded, with bit
// 255 set when sign_bit is non-zero.
void edx_edwards_from_montgomery(uint8_t out[32], const uint8_t u[32],
                                 int sign_bit);
