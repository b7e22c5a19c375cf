// Outside forms of keys, signatures and digests: short unpadded base64
// texts (directory documents, control replies, configuration, logs) and
// tagged key files on disk.
//
// A tagged key file is binary: a 32-byte header holding the text
// "== <type>: <tag> ==" padded with zero bytes (the text is at most 31
// characters), then the body, whose meaning the type fixes ("c25519v1",
// "ed25519v1-secret", "ed25519v1-public", and the types of relay key
// management).
//
// Ownership: output buffers belong to the caller and hold one byte more
// than the text length (the NUL); tags returned by the readers are new
// strings the caller frees. Reentrant, except ed25519_fmt, whose result
// lives in one static buffer (main thread, log lines).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

inline constexpr size_t BASE64_DIGEST_LEN = 27;
inline constexpr size_t BASE64_DIGEST256_LEN = 43;
inline constexpr size_t ED25519_BASE64_LEN = 43;
inline constexpr size_t ED25519_SIG_BASE64_LEN = 86;
inline constexpr size_t CURVE25519_BASE64_PADDED_LEN = 44;

// Writes the header and DATALEN body bytes through a temporary file that
// replaces FNAME. -1, writing nothing, when the header text would be longer
// than 31 characters; otherwise the result of the write (0 or -1).
int crypto_write_tagged_contents_to_file(const char *fname,
                                         const char *typestring,
                                         const char *tag, const uint8_t *data,
                                         size_t datalen);
// Reads a file written as above with type TYPESTRING and at most
// DATA_OUT_LEN body bytes. Returns the body length with *TAG_OUT a new
// string, or -1 with *TAG_OUT null and errno set (EINVAL for a malformed
// file, the read's own code when it could not be read).
ssize_t crypto_read_tagged_contents_from_file(const char *fname,
                                              const char *typestring,
                                              char **tag_out,
                                              uint8_t *data_out,
                                              ssize_t data_out_len);

// Ed25519 key files: "ed25519v1-secret" (64-byte body) and
// "ed25519v1-public" (32-byte body). Readers return 0, or -1 with *TAG_OUT
// null (errno EINVAL when the body had another length).
int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey,
                                 const char *filename, const char *tag);
int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out,
                                  char **tag_out, const char *filename);
int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey,
                                 const char *filename, const char *tag);
int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out,
                                  char **tag_out, const char *filename);

// Base64 texts. Decoders accept what base64_decode accepts (blanks skipped,
// "=" ends the data) when the byte count is exact: 0, or -1.
void digest_to_base64(char *d64, const char *digest);          // 28 bytes
int digest_from_base64(char *digest, const char *d64);
void digest256_to_base64(char *d64, const char *digest);       // 44 bytes
int digest256_from_base64(char *digest, const char *d64);
void ed25519_public_to_base64(char *output,
                              const ed25519_public_key_t *pkey);  // 44
int ed25519_public_from_base64(ed25519_public_key_t *pkey,
                               const char *input);
void ed25519_signature_to_base64(char *output,
                                 const ed25519_signature_t *sig);  // 87
// Only a text of exactly 86 characters is accepted.
int ed25519_signature_from_base64(ed25519_signature_t *sig,
                                  const char *input);
// 44 characters (with one "=") when PAD, else 43; OUTPUT holds 45 bytes.
void curve25519_public_to_base64(char *output,
                                 const curve25519_public_key_t *pkey,
                                 bool pad);
// Accepts the padded 44-character and the unpadded 43-character forms.
int curve25519_public_from_base64(curve25519_public_key_t *pkey,
                                  const char *input);

// "<null>", "<unset>" for an all-zero key, else the 43-character form. The
// result is overwritten by the next call.
const char *ed25519_fmt(const ed25519_public_key_t *pkey);
