// Salted password hashes of HashedControlPassword and
// __HashedControlSessionPassword. Main thread only.
#pragma once

#include <cstddef>

#include "lib/crypt_ops/crypto_s2k.h"

struct config_line_t;
struct smartlist_t;

// A decoded value: the 9-byte S2K specifier (8 bytes salt, 1 count byte)
// followed by the 20-byte digest.
inline constexpr size_t HASHED_PASSWORD_LEN = S2K_RFC2440_SPECIFIER_LEN + 20;

// Decodes every line's value ("16:" and 58 hex digits, or base64 of the 29
// bytes). Returns a new list of new 29-byte buffers (free each with
// vek_free, then the list), or null when any value is malformed.
smartlist_t *decode_hashed_passwords(const config_line_t *passwords);
