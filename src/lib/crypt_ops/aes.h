// AES: counter-mode stream contexts with in-place keystream XOR and
// counter moves (over OpenSSL), and single-block contexts that also give
// counter-mode keystreams from a fresh counter block per call (on the CPU's
// AES instructions when it has them, else over OpenSSL).
//
// A counter-mode context uses a 128-, 192- or 256-bit key and a 16-byte
// counter block that is incremented as a 128-bit big-endian number after
// every 16 bytes of keystream; the keystream position carries over between
// calls. crypto_cipher_t (crypto_cipher.h) is the same object.
//
// Contexts are owned by their creator and freed with aes_cipher_free /
// aes_raw_free, which erase the key schedule. A context belongs to one
// thread; the cipher descriptions behind them are fetched once per process
// (thread-safely) and never released.
#pragma once

#include <cstddef>
#include <cstdint>

struct aes_cnt_cipher_t;  // opaque counter-mode context
struct aes_raw_t;         // opaque single-block context

inline constexpr size_t AES_BLOCK_LEN = 16;

// KEY_BITS is 128, 192 or 256 (anything else is fatal); IV is 16 bytes.
aes_cnt_cipher_t *aes_new_cipher(const uint8_t *key, const uint8_t *iv,
                                 int key_bits);
// Re-keys CIPHER and resets its counter block to all zero. With the key
// length it already has, nothing is allocated.
void aes_cipher_set_key(aes_cnt_cipher_t *cipher, const uint8_t *key,
                        int key_bits);
// Replaces the counter block; only at a 16-byte keystream boundary. The
// next byte processed uses the new block from its start.
void aes_cipher_set_iv_aligned(aes_cnt_cipher_t *cipher, const uint8_t *iv);
// XORs the next LEN (< 0x7fffffff) keystream bytes into DATA.
void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len);
void aes_cipher_free_(aes_cnt_cipher_t *cipher);  // accepts null
inline void aes_cipher_free(aes_cnt_cipher_t *&cipher) {
  aes_cipher_free_(cipher);
  cipher = nullptr;
}

// Single-block contexts, fixed at creation as encrypting or decrypting.
// Setting a key allocates nothing once the context exists.
aes_raw_t *aes_raw_new(const uint8_t *key, int key_bits, bool encrypt);
// Re-initialises *INOUT with a new key and direction; with the key length
// it already has, nothing is allocated.
void aes_raw_set_key(aes_raw_t **inout, const uint8_t *key, int key_bits,
                     bool encrypt);
// One 16-byte block in place.
void aes_raw_encrypt(aes_raw_t *cipher, uint8_t *block);
void aes_raw_decrypt(aes_raw_t *cipher, uint8_t *block);
// XORs into DATA the counter-mode keystream of an encrypting CIPHER that
// starts at the 16-byte counter block COUNTER (incremented as above);
// nothing carries over between calls.
void aes_raw_ctr_xor(aes_raw_t *cipher, const uint8_t *counter, uint8_t *data,
                     size_t len);
void aes_raw_free_(aes_raw_t *cipher);  // accepts null
inline void aes_raw_free(aes_raw_t *&cipher) {
  aes_raw_free_(cipher);
  cipher = nullptr;
}

// Test hook: FORCE true makes single-block contexts keyed afterwards use
// OpenSSL even where the instructions exist; false repeats the detection.
void aes_raw_force_library_for_testing(bool force);
// True when single-block contexts keyed now use the instructions.
bool aes_raw_using_instructions(void);
