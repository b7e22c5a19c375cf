// Secret to key (S2K): passphrase-based key derivation behind a stored
// specifier -- a type byte and its parameters -- so that the work factor of
// a stored key travels with it. Type 0 is the iterated and salted SHA-1 of
// RFC 2440 (also used bare, as a 9-byte specifier without type byte, by the
// hash-password command and the control port), type 1 is PBKDF2-HMAC-SHA1,
// type 2 (scrypt) is recognised but not available.
//
// No shared state; any thread. The functions never log.
#pragma once

#include <cstddef>
#include <cstdint>

enum s2k_type_t : uint8_t {
  S2K_TYPE_RFC2440 = 0,
  S2K_TYPE_PBKDF2 = 1,
  S2K_TYPE_SCRYPT = 2,
};

// Result codes.
inline constexpr int S2K_OKAY = 0;
inline constexpr int S2K_FAILED = -1;            // the library failed
inline constexpr int S2K_BAD_SECRET = -2;        // check: no match
inline constexpr int S2K_BAD_ALGORITHM = -3;     // unknown type byte
inline constexpr int S2K_BAD_PARAMS = -4;        // log2 iterations above 31
inline constexpr int S2K_NO_SCRYPT_SUPPORT = -5;
inline constexpr int S2K_TRUNCATED = -6;         // output buffer too small
inline constexpr int S2K_BAD_LEN = -7;           // a length is wrong

// Specifier creation flag: make a PBKDF2 specifier (else RFC 2440).
inline constexpr unsigned S2K_FLAG_USE_PBKDF2 = 4;

// Room a password box reserves for a specifier.
inline constexpr int S2K_MAXLEN = 64;
// The bare RFC 2440 specifier: 8 bytes of salt and a count byte.
inline constexpr size_t S2K_RFC2440_SPECIFIER_LEN = 9;

// RFC 2440 derivation from a bare 9-byte specifier. Up to 20 bytes come
// from the digest; longer keys are its HKDF-SHA256 expansion.
void secret_to_key_rfc2440(char *key_out, size_t key_out_len,
                           const char *secret, size_t secret_len,
                           const char *s2k_specifier);

// KEY_OUT_LEN bytes behind SPEC (with type byte, or a bare 9-byte RFC 2440
// specifier). S2K_OKAY or a negative code.
int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len,
                            const uint8_t *spec, size_t spec_len,
                            const char *secret, size_t secret_len);

// A fresh random specifier with type byte in BUF. Returns its length (10
// or 18), or S2K_TRUNCATED.
int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len,
                                 unsigned flags);

// A fresh specifier followed by the 20-byte key of SECRET; *LEN_OUT gets
// the length (30 or 38). S2K_OKAY or a negative code.
int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out,
                      const char *secret, size_t secret_len, unsigned flags);

// Whether SECRET gives the key stored behind the specifier (also the
// 29-byte legacy form without type byte): S2K_OKAY, S2K_BAD_SECRET, or
// another negative code.
int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len,
                        const char *secret, size_t secret_len);
