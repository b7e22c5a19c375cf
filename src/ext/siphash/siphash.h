// SipHash-2-4 (Aumasson and Bernstein), a keyed 64-bit hash, and the
// process-wide random key under which the hash tables hash their keys, so
// that bucket positions cannot be predicted from outside and differ on
// every run.
//
// The global key is installed once during the early cryptographic set-up,
// before other threads start, and only read afterwards. Hashing under it
// before it is set, or setting it twice, ends the process with a raw
// assertion: a table must not run with a predictable key.
#pragma once

#include <cstddef>
#include <cstdint>

// A 128-bit key as two 64-bit words, read little-endian from 16 bytes.
struct sipkey {
  uint64_t k0;
  uint64_t k1;
};

// The key whose 16 bytes are KEY16.
sipkey sipkey_from_bytes(const uint8_t *key16);

// SipHash-2-4 of the SRC_SZ bytes at SRC under KEY.
uint64_t siphash24(const void *src, size_t src_sz, const sipkey *key);

// SipHash-2-4 under the process-wide key.
uint64_t siphash24g(const void *src, size_t src_sz);

// Installs the process-wide key (copied).
void siphash_set_global_key(const sipkey *key);
// Zeroes the process-wide key and marks it unset (at crypto shutdown).
void siphash_unset_global_key(void);
// True while a process-wide key is installed.
bool siphash_global_key_is_set(void);
