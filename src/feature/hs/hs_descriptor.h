// Version-3 onion-service descriptors: the in-memory record and its three
// nested layers, their encoder (services) and decoders (directories read
// the signed outer document only, clients all three layers).
//
// The outer document is readable by anyone and signed by a short-term
// descriptor signing key that the period's blinded key certifies. Inside it
// the superencrypted layer opens with the blinded key and the
// subcredential (whoever knows the onion address) and lists the
// client-authorization entries; inside that the encrypted layer, which with
// client authorization on also needs the descriptor cookie one of those
// entries yields, carries the flags and the introduction points.
//
// Ownership: a hs_descriptor_t owns its layers, blobs, certificates, client
// entries and intro points; the free functions wipe each layer record.
// Null required arguments are fatal; everything from the network is
// refused with a status and a warning. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/hs/hs_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct crypto_pk_t;
struct smartlist_t;
struct vek_cert_t;

// ---- Limits and constants ---------------------------------------------------

inline constexpr uint32_t HS_DESC_SUPPORTED_FORMAT_VERSION_MAX = 3;
// Longest descriptor lifetime accepted, in seconds (12 hours).
inline constexpr uint32_t HS_DESC_MAX_LIFETIME = 12 * 60 * 60;
// Most intro points a descriptor may list.
inline constexpr int HS_CONFIG_V3_MAX_INTRO_POINTS = 20;
// A layer blob is salt | ciphertext | MAC.
inline constexpr size_t HS_DESC_ENCRYPTED_SALT_LEN = 16;
inline constexpr size_t DIGEST256_MAC_LEN = 32;
inline constexpr size_t HS_DESC_ENCRYPTED_MIN_LEN =
    HS_DESC_ENCRYPTED_SALT_LEN + DIGEST256_MAC_LEN;
// The superencrypted plaintext is zero-filled up to a multiple of this.
inline constexpr size_t HS_DESC_SUPERENC_PLAINTEXT_PAD_MULTIPLE = 10000;
// Client-authorization entries.
inline constexpr size_t HS_DESC_CLIENT_ID_LEN = 8;
inline constexpr size_t HS_DESC_DESCRIPTOR_COOKIE_LEN = 16;
inline constexpr size_t HS_DESC_COOKIE_KEY_LEN = 32;
inline constexpr size_t HS_DESC_ENCRYPTED_COOKIE_LEN =
    HS_DESC_DESCRIPTOR_COOKIE_LEN;
inline constexpr size_t HS_DESC_CLIENT_IV_LEN = 16;
// The number of client entries a service lists is a multiple of this.
inline constexpr int HS_DESC_AUTH_CLIENT_MULTIPLE = 16;
// The expiry grace of a legacy intro-point cross-certificate (54 hours).
inline constexpr time_t HS_DESC_LEGACY_CROSSCERT_GRACE = 54 * 60 * 60;

// ---- Decode status ------------------------------------------------------------

enum hs_desc_decode_status_t : int {
  HS_DESC_DECODE_OK = 0,
  HS_DESC_DECODE_GENERIC_ERROR = -1,   // no usable subcredential
  HS_DESC_DECODE_PLAINTEXT_ERROR = -2,  // outer document refused
  HS_DESC_DECODE_SUPERENC_ERROR = -3,   // superencrypted layer refused
  HS_DESC_DECODE_ENCRYPTED_ERROR = -4,  // encrypted layer refused
  HS_DESC_DECODE_NEED_CLIENT_AUTH = -5,  // locked, no client key given
  HS_DESC_DECODE_BAD_CLIENT_AUTH = -6,   // locked, the key did not open it
};

// ---- Records --------------------------------------------------------------------

// One client-authorization entry of the superencrypted layer.
struct hs_desc_authorized_client_t {
  uint8_t client_id[HS_DESC_CLIENT_ID_LEN];
  uint8_t iv[HS_DESC_CLIENT_IV_LEN];
  uint8_t encrypted_cookie[HS_DESC_ENCRYPTED_COOKIE_LEN];
};

enum hs_pow_desc_type_t : uint8_t {
  HS_POW_DESC_UNKNOWN = 0,
  HS_POW_DESC_V1 = 1,
};

struct hs_pow_desc_params_t {
  hs_pow_desc_type_t type;
  uint8_t seed[32];
  uint32_t suggested_effort;
  time_t expiration_time;
};

struct hs_desc_intro_point_t {
  smartlist_t *link_specifiers;  // link_specifier_t, owned
  curve25519_public_key_t onion_key;  // the intro relay's ntor key
  vek_cert_t *auth_key_cert;  // owned; auth key by descriptor signing key
  curve25519_public_key_t enc_key;  // the service's INTRODUCE2 key
  vek_cert_t *enc_key_cert;  // owned; enc key by descriptor signing key
  struct {
    crypto_pk_t *key;  // owned, may be null
    struct {
      uint8_t *encoded;  // owned RSA-to-Ed25519 cross-certificate
      size_t len;
    } cert;
  } legacy;
  unsigned cross_certified : 1;
};

struct hs_desc_plaintext_data_t {
  uint32_t version;
  uint32_t lifetime_sec;
  vek_cert_t *signing_key_cert;  // owned
  ed25519_public_key_t signing_pubkey;
  ed25519_public_key_t blinded_pubkey;
  uint64_t revision_counter;
  uint8_t *superencrypted_blob;  // owned
  size_t superencrypted_blob_size;
};

struct hs_desc_superencrypted_data_t {
  curve25519_public_key_t auth_ephemeral_pubkey;
  smartlist_t *clients;  // hs_desc_authorized_client_t, owned
  uint8_t *encrypted_blob;  // owned
  size_t encrypted_blob_size;
};

struct hs_desc_encrypted_data_t {
  unsigned create2_ntor : 1;
  smartlist_t *intro_auth_types;  // char *, owned; may be null
  unsigned single_onion_service : 1;
  char *flow_control_pv;  // owned "FlowCtrl=..." or null
  uint8_t sendme_inc;
  hs_pow_desc_params_t *pow_params;  // owned, may be null
  smartlist_t *intro_points;  // hs_desc_intro_point_t, owned
};

struct hs_descriptor_t {
  hs_desc_plaintext_data_t plaintext_data;
  hs_desc_superencrypted_data_t superencrypted_data;
  hs_desc_encrypted_data_t encrypted_data;
  hs_subcredential_t subcredential;
};

// ---- Construction and freeing -------------------------------------------------

// A new intro point with an empty specifier list.
hs_desc_intro_point_t *hs_desc_intro_point_new(void);
void hs_desc_intro_point_free_(hs_desc_intro_point_t *ip);  // accepts null
inline void hs_desc_intro_point_free(hs_desc_intro_point_t *&ip) {
  hs_desc_intro_point_free_(ip);
  ip = nullptr;
}
void hs_desc_authorized_client_free_(hs_desc_authorized_client_t *client);

// Release what a layer record owns and zero it (the record stays).
void hs_desc_plaintext_data_free_contents(hs_desc_plaintext_data_t *desc);
void hs_desc_superencrypted_data_free_contents(
    hs_desc_superencrypted_data_t *desc);
void hs_desc_encrypted_data_free_contents(hs_desc_encrypted_data_t *desc);
// The same, then the record itself is freed; null is accepted.
void hs_desc_plaintext_data_free_(hs_desc_plaintext_data_t *desc);
inline void hs_desc_plaintext_data_free(hs_desc_plaintext_data_t *&desc) {
  hs_desc_plaintext_data_free_(desc);
  desc = nullptr;
}
void hs_descriptor_free_(hs_descriptor_t *desc);
inline void hs_descriptor_free(hs_descriptor_t *&desc) {
  hs_descriptor_free_(desc);
  desc = nullptr;
}
// Frees and removes every intro point of DESC (a descriptor being rebuilt).
void hs_descriptor_clear_intro_points(hs_descriptor_t *desc);

// ---- Memory estimates ------------------------------------------------------------

// What the caches count for a decoded layer: the records, the blob, and a
// fixed amount per authentication type and per intro point. 0 for null.
size_t hs_desc_plaintext_obj_size(const hs_desc_plaintext_data_t *data);
size_t hs_desc_obj_size(const hs_descriptor_t *data);

// ---- Encoding ---------------------------------------------------------------------

// Builds the signed document of DESC with SIGNING_KP (whose public half
// the signing-key certificate certifies). DESCRIPTOR_COOKIE (16 bytes) is
// given when client authorization is on. 0 with a new string in
// *ENCODED_OUT, or -1 with *ENCODED_OUT null.
int hs_desc_encode_descriptor(const hs_descriptor_t *desc,
                              const ed25519_keypair_t *signing_kp,
                              const uint8_t *descriptor_cookie,
                              char **encoded_out);

// ---- Decoding ---------------------------------------------------------------------

// Decodes all three layers of ENCODED with SUBCREDENTIAL and, when given,
// the client's X25519 secret key CLIENT_AUTH_SK. On success the descriptor
// goes to *DESC_OUT (freed when DESC_OUT is null); on failure *DESC_OUT is
// null and the status names the layer that failed.
hs_desc_decode_status_t hs_desc_decode_descriptor(
    const char *encoded, const hs_subcredential_t *subcredential,
    const curve25519_secret_key_t *client_auth_sk, hs_descriptor_t **desc_out);
// The outer document only, signature checked: 0 or
// HS_DESC_DECODE_PLAINTEXT_ERROR (PLAINTEXT then holds nothing).
hs_desc_decode_status_t hs_desc_decode_plaintext(
    const char *encoded, hs_desc_plaintext_data_t *plaintext);
// The inner layers of DESC (outer layer and subcredential already set).
hs_desc_decode_status_t hs_desc_decode_superencrypted(
    const hs_descriptor_t *desc,
    hs_desc_superencrypted_data_t *desc_superencrypted);
hs_desc_decode_status_t hs_desc_decode_encrypted(
    const hs_descriptor_t *desc,
    const curve25519_secret_key_t *client_auth_sk,
    hs_desc_encrypted_data_t *desc_encrypted);

// ---- Client authorization ----------------------------------------------------------

// Fills *CLIENT_OUT with the entry that lets the holder of the secret key
// of CLIENT_AUTH_PK recover DESCRIPTOR_COOKIE. Zero keys are fatal.
void hs_desc_build_authorized_client(
    const hs_subcredential_t *subcredential,
    const curve25519_public_key_t *client_auth_pk,
    const curve25519_secret_key_t *auth_ephemeral_sk,
    const uint8_t *descriptor_cookie, hs_desc_authorized_client_t *client_out);
// A new entry of random bytes, indistinguishable from a real one.
hs_desc_authorized_client_t *hs_desc_build_fake_authorized_client(void);

// True when DESC announces version 2 of the FlowCtrl subprotocol.
bool hs_desc_supports_congestion_control(const hs_descriptor_t *desc);
