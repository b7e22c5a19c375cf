// Ed25519 certificates (vek_cert_t): a relay's master identity key signs
// its medium-term signing key, which signs the link, authentication and
// onion-service keys. Also the RSA-to-Ed25519 cross-certificate that ties a
// relay's RSA identity to its Ed25519 identity, the check of the TAP
// onion-key cross-certification, and the check of the certificate set a
// peer presents in its CERTS cell (or_handshake_certs_t).
//
// Ownership: every vek_cert_t and or_handshake_certs_t belongs to whoever
// made, parsed or copied it and is released with its free function, which
// wipes it. Keys passed in are borrowed. Main thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/owned_ptr.h"

struct common_digests_t;
struct crypto_pk_t;
struct vek_tls_t;
struct vek_x509_cert_t;

// What a certificate certifies (its cert_type byte).
inline constexpr uint8_t CERT_TYPE_ID_SIGNING = 4;    // signing key by id
inline constexpr uint8_t CERT_TYPE_SIGNING_LINK = 5;  // TLS cert by signing
inline constexpr uint8_t CERT_TYPE_SIGNING_AUTH = 6;  // auth key by signing
// Onion-service descriptors: the descriptor signing key by the blinded
// key; an intro point's auth key and its encryption key by the signing key.
inline constexpr uint8_t CERT_TYPE_SIGNING_HS_DESC = 8;
inline constexpr uint8_t CERT_TYPE_AUTH_HS_IP_KEY = 9;
inline constexpr uint8_t CERT_TYPE_ONION_ID = 10;     // id by ntor onion key
inline constexpr uint8_t CERT_TYPE_CROSS_HS_IP_KEYS = 11;
inline constexpr uint8_t CERT_TYPE_FAMILY_V1 = 12;    // id by family key

// The kind of key a certificate certifies (its cert_key_type byte).
inline constexpr uint8_t SIGNED_KEY_TYPE_ED25519 = 1;
inline constexpr uint8_t SIGNED_KEY_TYPE_SHA256_OF_X509 = 3;

// Extension type carrying the 32-byte key that signed the certificate, and
// the flag of an extension that a reader must understand.
inline constexpr uint8_t CERTEXT_SIGNED_WITH_KEY = 4;
inline constexpr uint8_t CERTEXT_FLAG_AFFECTS_VALIDATION = 1;

// Flag of vek_cert_create_*: add the signed-with-key extension.
inline constexpr uint32_t CERT_FLAG_INCLUDE_SIGNING_KEY = 1;

struct vek_cert_t {
  ed25519_public_key_t signed_key;   // the certified key (or digest)
  ed25519_public_key_t signing_key;  // included, or the key that checked it
  time_t valid_until;                // exp_field * 3600
  uint8_t *encoded;                  // owned: the bytes as made or received
  size_t encoded_len;                // always more than 64
  uint8_t cert_type;
  unsigned signing_key_included : 1;
  unsigned sig_bad : 1;
  unsigned sig_ok : 1;
  unsigned cert_expired : 1;
  unsigned cert_valid : 1;  // checked and good
};

// Makes, signs and checks a certificate over the 32 bytes SIGNED_KEY of
// type SIGNED_KEY_TYPE, valid from NOW for LIFETIME seconds (rounded up to
// a whole hour). Null on failure (logged).
vek_cert_t *vek_cert_create_raw(const ed25519_keypair_t *signing_key,
                                uint8_t cert_type, uint8_t signed_key_type,
                                const uint8_t signed_key[32], time_t now,
                                time_t lifetime, uint32_t flags);
// The same over an Ed25519 key.
vek_cert_t *vek_cert_create_ed25519(const ed25519_keypair_t *signing_key,
                                    uint8_t cert_type,
                                    const ed25519_public_key_t *signed_key,
                                    time_t now, time_t lifetime,
                                    uint32_t flags);

// Parses exactly LEN bytes; null when they are not one certificate, when
// two extensions name the signing key, or when an unknown extension is
// flagged as affecting validation.
vek_cert_t *vek_cert_parse(const uint8_t *encoded, size_t len);

void vek_cert_free_(vek_cert_t *cert);  // accepts null; wipes
inline void vek_cert_free(vek_cert_t *&cert) {
  vek_cert_free_(cert);
  cert = nullptr;
}
// A certificate this scope owns.
using vek_cert_ptr = std::unique_ptr<vek_cert_t, free_with<vek_cert_free_>>;

// Checks CERT's signature with PUBKEY, or with its included key when
// PUBKEY is null. With a non-zero NOW an expired certificate is refused
// (cert_expired) before the signature is looked at. 0, or -1 with the
// status bits saying why (none changed when there was no key to use).
int vek_cert_checksig(vek_cert_t *cert, const ed25519_public_key_t *pubkey,
                      time_t now);

// Prepares CERT's signature for ed25519_checksig_batch (the item borrows
// CERT and PUBKEY) and lowers *EXPIRATION_OUT (may be null) to CERT's
// expiry. 0, or -1 when there is no key to check it with.
int vek_cert_get_checkable_sig(ed25519_checkable_t *checkable_out,
                               const vek_cert_t *cert,
                               const ed25519_public_key_t *pubkey,
                               time_t *expiration_out);

// "expired", "mis-signed", "okay" or "unchecked".
const char *vek_cert_describe_signature_status(const vek_cert_t *cert);

vek_cert_t *vek_cert_dup(const vek_cert_t *cert);
// Equal encodings (constant time). Both must be given.
bool vek_cert_eq(const vek_cert_t *cert1, const vek_cert_t *cert2);
// As vek_cert_eq; two nulls are equal, one null is not.
bool vek_cert_opt_eq(const vek_cert_t *cert1, const vek_cert_t *cert2);

// The armoured text "-----BEGIN ED25519 CERT-----\n...-----END ED25519
// CERT-----" as a new string in *CERT_STR_OUT. 0 or -1.
int vek_cert_encode_ed22519(const vek_cert_t *cert, char **cert_str_out);

// ---- RSA cross-certificates ----------------------------------------------

// Makes a cross-certificate over ED_KEY signed by RSA_KEY, expiring at
// EXPIRES (rounded up to a whole hour). Returns its length and hands the
// new bytes to the caller in *CERT_OUT.
ssize_t vek_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key,
                                       time_t expires, uint8_t **cert_out);

// 0 when CROSSCERT (LEN bytes) ties RSA_ID_KEY to MASTER_KEY and has not
// expired before REJECT_IF_EXPIRED_BEFORE (a negative value refuses every
// certificate). Otherwise: -1 bad arguments, -2 unparseable, -3 another
// Ed25519 key, -4 expired, -5 bad signature, -6 signature over other data.
int rsa_ed25519_crosscert_check(const uint8_t *crosscert, size_t crosscert_len,
                                const crypto_pk_t *rsa_id_key,
                                const ed25519_public_key_t *master_key,
                                time_t reject_if_expired_before);

// 0 when CROSSCERT is ONION_PKEY's signature over the RSA identity digest
// RSA_ID_DIGEST (20 bytes) followed by MASTER_ID_PKEY; -1 otherwise.
int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest);

// ---- The certificates of a CERTS cell ------------------------------------

struct or_handshake_certs_t {
  int started_here;  // we opened the connection; the peer is the responder
  vek_x509_cert_t *auth_cert;  // owned, may be null: RSA authentication
  vek_x509_cert_t *link_cert;  // owned, may be null: RSA link (TLS)
  vek_x509_cert_t *id_cert;    // owned, may be null: RSA identity
  vek_cert_t *ed_id_sign;      // owned, may be null: identity -> signing
  vek_cert_t *ed_sign_link;    // owned, may be null: signing -> TLS cert
  vek_cert_t *ed_sign_auth;    // owned, may be null: signing -> auth key
  uint8_t *ed_rsa_crosscert;   // owned, may be null: RSA -> Ed25519
  size_t ed_rsa_crosscert_len;
};

or_handshake_certs_t *or_handshake_certs_new(void);
void or_handshake_certs_free_(or_handshake_certs_t *certs);  // accepts null
inline void or_handshake_certs_free(or_handshake_certs_t *&certs) {
  or_handshake_certs_free_(certs);
  certs = nullptr;
}

// 1 when the RSA chain (responder: identity and link certificates;
// initiator: identity and authentication certificates) is good for TLS at
// NOW; else 0 after "Received a bad CERTS cell: ..." at SEVERITY.
int or_handshake_certs_rsa_ok(int severity, or_handshake_certs_t *certs,
                              vek_tls_t *tls, time_t now);
// The same for the Ed25519 chain and the RSA cross-certificate.
int or_handshake_certs_ed25519_ok(int severity, or_handshake_certs_t *certs,
                                  vek_tls_t *tls, time_t now);

// Judges CERTS by the Ed25519 chain when the peer sent an Ed25519 identity,
// else by the RSA chain. On success *ED_ID_OUT is the peer's master key
// (null without one) and *RSA_ID_OUT its RSA identity digests, both
// borrowed from CERTS; on failure both are null.
void or_handshake_certs_check_both(int severity, or_handshake_certs_t *certs,
                                   vek_tls_t *tls, time_t now,
                                   const ed25519_public_key_t **ed_id_out,
                                   const common_digests_t **rsa_id_out);
