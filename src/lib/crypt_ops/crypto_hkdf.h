// Key derivation: KDF-TAP, the SHA-1 counter expansion of the CREATE_FAST
// and legacy DH handshakes, and HKDF-SHA256 (RFC 5869) of the ntor
// handshakes and the secret-to-key expansion. Pure functions over caller
// buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Most output KDF-TAP can give: 256 counters of 20 bytes.
inline constexpr size_t KDF_TAP_MAX_OUT_LEN = 5120;
// Longest HKDF salt accepted.
inline constexpr size_t HKDF_MAX_SALT_LEN = 1024;

// KEY_OUT = SHA1(K|0) | SHA1(K|1) | ..., truncated to KEY_OUT_LEN (at most
// KDF_TAP_MAX_OUT_LEN, else a fatal assertion). 0, or -1 when a digest
// fails (KEY_OUT is then incomplete).
int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len,
                                   uint8_t *key_out, size_t key_out_len);

// HKDF-SHA256 extract-and-expand into KEY_OUT_LEN bytes. KEY_IN must be
// non-empty and SALT_IN at most HKDF_MAX_SALT_LEN bytes; those and any
// library failure are fatal assertions. Returns 0.
int crypto_expand_key_material_rfc5869_sha256(
    const uint8_t *key_in, size_t key_in_len, const uint8_t *salt_in,
    size_t salt_in_len, const uint8_t *info_in, size_t info_in_len,
    uint8_t *key_out, size_t key_out_len);
