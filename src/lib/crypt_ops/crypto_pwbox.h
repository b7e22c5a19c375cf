// The password box: a secret sealed under a passphrase (AES-128-CTR and
// HMAC-SHA256 under keys derived with secret-to-key), used for passphrase-
// protected key files. The layout is the pwbox_encoded record of
// quenlet/pwbox.h. Output buffers are new and owned by the caller (who
// should wipe them). No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of crypto_unpwbox.
inline constexpr int UNPWBOX_OKAY = 0;
inline constexpr int UNPWBOX_BAD_SECRET = -1;  // MAC mismatch
inline constexpr int UNPWBOX_CORRUPTED = -2;   // unparseable box

// Seals INPUT under SECRET with a fresh specifier made with S2K_FLAGS
// (crypto_s2k.h). 0 and the box in *OUT (*OUTLEN_OUT bytes), or -1.
int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input,
                 size_t input_len, const char *secret, size_t secret_len,
                 unsigned s2k_flags);

// Opens a box: UNPWBOX_OKAY and the secret in *OUT (*OUTLEN_OUT bytes),
// UNPWBOX_BAD_SECRET for a wrong passphrase or an altered box, or
// UNPWBOX_CORRUPTED (also, with a warning, for a box that asks for more than
// 2^20 PBKDF2 iterations). No partial secret is ever returned.
int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp,
                   size_t input_len, const char *secret, size_t secret_len);
