// Bit counting and powers of two. Pure functions; any thread.
#pragma once

#include <cstdint>

// Floor of log2(X); vek_log2(0) is 0.
int vek_log2(uint64_t x);
// The power of two nearest to X, the lower one on a tie; 1 for 0 and 2^63
// for every X at or above 2^63.
uint64_t round_to_power_of_2(uint64_t x);
// Number of set bits in B.
int n_bits_set_u8(uint8_t b);
