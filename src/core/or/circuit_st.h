// The base record shared by origin and relay circuits and the checked
// casts to the two kinds. Main thread only.
//
// Not built yet: only the fields that relay-cell crypto reads (the magic
// and the purpose that gives the side); the rest arrives with the circuit
// lists.
#pragma once

#include <cstdint>

#include "lib/err/util_bug.h"

inline constexpr uint32_t ORIGIN_CIRCUIT_MAGIC = 0x35315243u;
inline constexpr uint32_t OR_CIRCUIT_MAGIC = 0x98ABC04Fu;

// Purposes 1..4 are relay-side, the rest origin-side.
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_RELAY = 1;
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_MAX_ = 4;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_GENERAL = 5;

struct circuit_t {
  uint32_t magic;  // ORIGIN_CIRCUIT_MAGIC or OR_CIRCUIT_MAGIC
  uint8_t purpose;
};

inline bool CIRCUIT_IS_ORIGIN(const circuit_t *c) {
  return c->purpose > CIRCUIT_PURPOSE_OR_MAX_;
}

struct or_circuit_t;
struct origin_circuit_t;

// Checked downcasts: a magic that does not match is fatal.
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *x) {
  vek_assert(x->magic == 0x98ABC04Fu);
  return reinterpret_cast<or_circuit_t *>(x);
}
inline origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *x) {
  vek_assert(x->magic == 0x35315243u);
  return reinterpret_cast<origin_circuit_t *>(x);
}
