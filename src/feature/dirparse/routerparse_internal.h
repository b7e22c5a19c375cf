// Steps shared by the router-descriptor and extra-info parsers: their
// Ed25519 certificate and signature checks and the family certificates.
// Each returns 0 (or a value) on success and -1 after one warning. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct directory_token_t;
struct smartlist_t;
struct vek_cert_t;

// The identity-signing certificate of an "identity-ed25519" TOK: an
// "ED25519 CERT" object of type 4 that includes its signing key. New, or
// null.
vek_cert_t *routerparse_identity_cert(const directory_token_t *tok);

// SHA-256 of the signature prefix and the Ed25519-signed region of the
// document [S, S+LEN) whose first keyword is START_STR. 0 or -1
// (MISSING_MSG logged).
int routerparse_ed_signed_digest(const char *s, size_t len,
                                 const char *start_str,
                                 const char *missing_msg,
                                 uint8_t digest_out[DIGEST256_LEN]);

// Fills CHECKABLE with the "router-sig-ed25519" signature of TOK by
// SIGNING_KEY over DIGEST (which must outlive the check). 0 or -1.
int routerparse_desc_signature(ed25519_checkable_t *checkable,
                               const directory_token_t *tok,
                               const ed25519_public_key_t *signing_key,
                               const uint8_t *digest);

// Verifies N prepared signatures in one batch. 0 or -1.
int routerparse_check_batch(const ed25519_checkable_t *checkables, int n);

// Checks every "family-cert" item of TOKENS against MASTER_KEY. On success
// *FAMILY_IDS_OUT is a new sorted list without duplicates of
// "ed25519:<base64 family key>" (null when there is no such item) and
// *EXPIRATION_OUT is lowered to the earliest certificate expiry.
int routerparse_family_certs(const smartlist_t *tokens,
                             const ed25519_public_key_t *master_key,
                             smartlist_t **family_ids_out,
                             time_t *expiration_out);
