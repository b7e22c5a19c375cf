// The AES instruction path behind aes.cc's single-block contexts; private
// to this module. A schedule is plain data in the caller's record: setting
// a key allocates nothing and asks the library for nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Round keys of AES-128/192/256: 10, 12 or 14 rounds. A decrypting
// schedule holds the keys of the equivalent inverse cipher.
struct aes_ni_sched_t {
  alignas(16) uint8_t rk[15][16];
  int rounds;
};

// True when the build has the instruction path and the CPU reports it.
bool aes_ni_available(void);
// The functions below run only when aes_ni_available() is true.
// Expands KEY (KEY_BITS 128, 192 or 256) for encryption or decryption.
void aes_ni_set_key(aes_ni_sched_t *s, const uint8_t *key, int key_bits,
                    bool encrypt);
// One 16-byte block in place, with an encrypting or decrypting schedule.
void aes_ni_encrypt(const aes_ni_sched_t *s, uint8_t *block);
void aes_ni_decrypt(const aes_ni_sched_t *s, uint8_t *block);
// XORs into DATA the keystream E(C), E(C+1), ... from the counter block C
// (a 128-bit big-endian number); an encrypting schedule.
void aes_ni_ctr_xor(const aes_ni_sched_t *s, const uint8_t *counter,
                    uint8_t *data, size_t len);
