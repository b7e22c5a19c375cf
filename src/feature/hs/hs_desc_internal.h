// What the descriptor encoder and decoders share: the fixed labels of the
// signature and the two layers, the layer cryptography, the decoders of
// the inner plaintexts (reachable directly by tests and fuzzers) and the
// certificate check. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feature/hs/hs_descriptor.h"

// The descriptor signature covers this prefix, then the signed text.
inline constexpr char kHsDescSigPrefix[] = "vek-onion-service-descriptor-sig-v3";
static_assert(sizeof(kHsDescSigPrefix) - 1 == 35);
// Each layer's keys are derived with its own label.
inline constexpr char kHsDescSuperencLabel[] = "vek-hsdesc-superencrypted";
static_assert(sizeof(kHsDescSuperencLabel) - 1 == 25);
inline constexpr char kHsDescEncLabel[] = "vek-hsdesc-encrypted";
static_assert(sizeof(kHsDescEncLabel) - 1 == 20);

// Keywords and object types of the documents.
inline constexpr char kHsDescObjMessage[] = "MESSAGE";
inline constexpr char kHsDescObjCert[] = "ED25519 CERT";
inline constexpr char kHsDescObjCrosscert[] = "CROSSCERT";
inline constexpr char kHsDescAuthType[] = "x25519";
inline constexpr size_t HS_DESC_SIG_B64_LEN = 86;

// Which layer a blob belongs to: it selects the label.
enum class hs_desc_layer { superencrypted, encrypted };

// Encrypts PLAINTEXT for LAYER of DESC (the encrypted layer also takes the
// DESCRIPTOR_COOKIE, may be null): salt | ciphertext | MAC. The
// superencrypted plaintext is zero-filled to a multiple of 10000 bytes.
std::string hs_desc_encrypt_layer(const hs_descriptor_t *desc,
                                  hs_desc_layer layer,
                                  const uint8_t *descriptor_cookie,
                                  std::string_view plaintext);
// Opens BLOB (LEN bytes) of LAYER: the plaintext up to its first zero byte,
// or false (MAC mismatch, too short, empty plaintext).
bool hs_desc_decrypt_layer(const hs_descriptor_t *desc, hs_desc_layer layer,
                           const uint8_t *descriptor_cookie,
                           const uint8_t *blob, size_t len,
                           std::string *plaintext_out);
// The descriptor cookie DESC's client entries give the holder of
// CLIENT_SK into COOKIE_OUT (16 bytes), or false when none matches.
bool hs_desc_find_descriptor_cookie(const hs_descriptor_t *desc,
                                    const curve25519_secret_key_t *client_sk,
                                    uint8_t *cookie_out);
// The padded length of a superencrypted plaintext of LEN bytes.
size_t hs_desc_padded_plaintext_length(size_t len);

// Parses ENCODED (LEN certificate bytes) and checks type EXPECTED_TYPE, an
// included signing key and its signature and expiry now; the certificate,
// or null after a warning naming LOG_NAME.
vek_cert_t *hs_desc_cert_parse_and_validate(const char *encoded, size_t len,
                                            uint8_t expected_type,
                                            const char *log_name);

struct directory_token_t;
// Copies the "MESSAGE" object of TOK (longer than 48 bytes) into *BLOB_OUT
// and *LEN_OUT; false after BAD_TYPE_MSG or the length warning.
bool hs_desc_take_message_object(const directory_token_t *tok,
                                 const char *bad_type_msg, uint8_t **blob_out,
                                 size_t *len_out);

// The inner plaintexts: 0 with OUT filled, or the layer's error status
// (OUT then holds nothing). DESC supplies the signing key (encrypted layer).
hs_desc_decode_status_t hs_desc_decode_superencrypted_plaintext(
    std::string_view text, hs_desc_superencrypted_data_t *out);
hs_desc_decode_status_t hs_desc_decode_encrypted_plaintext(
    const hs_descriptor_t *desc, std::string_view text,
    hs_desc_encrypted_data_t *out);
// One intro-point section (starting with "introduction-point"), or null.
hs_desc_intro_point_t *hs_desc_decode_introduction_point(
    const hs_descriptor_t *desc, std::string_view text);

// The plaintext of the encrypted layer of DESC, or false (logged).
bool hs_desc_encrypted_layer_plaintext(const hs_descriptor_t *desc,
                                       std::string *out);
// The plaintext of the superencrypted layer wrapping ENCRYPTED_BLOB.
bool hs_desc_superencrypted_layer_plaintext(const hs_descriptor_t *desc,
                                            std::string_view encrypted_blob,
                                            std::string *out);
// "KEYWORD\n-----BEGIN MESSAGE-----\n" + base64 lines + "-----END MESSAGE-----".
std::string hs_desc_message_object(const char *keyword, std::string_view blob);
