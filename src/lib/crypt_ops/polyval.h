// POLYVAL, the universal hash of RFC 8452: with a 16-byte key H, blocks
// X_1..X_n give S_i = (S_(i-1) XOR X_i) * H * x^-128 in GF(2^128) modulo
// x^128 + x^127 + x^126 + x^121 + 1, everything little-endian. The newer
// relay-cell format authenticates every cell with it.
//
// polyval_t multiplies one block at a time; polyvalx_t also keeps the key
// powers H^8..H^2 so long inputs are absorbed eight blocks per reduction.
// Both use the carry-less multiply instruction when
// polyval_detect_implementation (run once at crypto start-up, before any
// state exists) finds it, and a constant-time portable multiplication
// otherwise. States are plain caller-owned records used by one thread; the
// implementation flag is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t POLYVAL_KEY_LEN = 16;
inline constexpr size_t POLYVAL_BLOCK_LEN = 16;
inline constexpr size_t POLYVAL_TAG_LEN = 16;

// A field element: the 16 little-endian bytes as two 64-bit halves.
struct pv_u128 {
  uint64_t lo;
  uint64_t hi;
};

struct polyval_key_t {
  pv_u128 h;
};

struct polyval_t {
  polyval_key_t key;
  pv_u128 y;  // the accumulator
};

inline constexpr int POLYVALX_N_POWERS = 7;
struct polyvalx_t {
  polyval_key_t key;
  pv_u128 y;
  // H^8, H^7, ..., H^2 (each with its x^-128 factors); filled only when the
  // instruction is in use.
  pv_u128 pow[POLYVALX_N_POWERS];
};

// Decides once whether the carry-less multiply instruction is used.
void polyval_detect_implementation(void);

void polyval_key_init(polyval_key_t *key, const uint8_t *key_bytes);
void polyval_init(polyval_t *pv, const uint8_t *key_bytes);
void polyval_init_from_key(polyval_t *pv, const polyval_key_t *key);
// Absorbs one 16-byte block.
void polyval_add_block(polyval_t *pv, const uint8_t *block);
// Absorbs N bytes as blocks, the last one zero-padded; N = 0 does nothing.
void polyval_add_zpad(polyval_t *pv, const uint8_t *data, size_t n);
// Copies the accumulator out; the state may absorb more afterwards.
void polyval_get_tag(const polyval_t *pv, uint8_t *tag_out);
// Zeroes the accumulator, keeps the key.
void polyval_reset(polyval_t *pv);

void polyvalx_init(polyvalx_t *pv, const uint8_t *key_bytes);
void polyvalx_init_from_key(polyvalx_t *pv, const polyval_key_t *key);
void polyvalx_add_block(polyvalx_t *pv, const uint8_t *block);
void polyvalx_add_zpad(polyvalx_t *pv, const uint8_t *data, size_t n);
void polyvalx_get_tag(const polyvalx_t *pv, uint8_t *tag_out);
void polyvalx_reset(polyvalx_t *pv);

// Test hook: FORCE true makes every later state use the portable
// multiplication; false repeats the detection. Call before making states.
void polyval_force_portable_for_testing(bool force);
// True when the carry-less multiply instruction is in use.
bool polyval_using_pclmul(void);
