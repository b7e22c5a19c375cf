// The link-handshake cells a relay builds from its own keys and
// certificates: CERTS (proving our identities), AUTH_CHALLENGE (offering
// authentication to the initiator) and AUTHENTICATE (an initiating relay
// proving its identities by signing the handshake transcript and the TLS
// session). The cells are written to the connection (their bytes also go
// into its sent-cells digest); the AUTHENTICATE body is also computed for
// checking a peer's.
//
// Every function takes an OR connection in the v3 handshake whose
// handshake state exists; keys and certificates come from the relay key
// store and the TLS contexts. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct ed25519_keypair_t;
struct or_connection_t;
struct var_cell_t;

// The only authentication method spoken: an Ed25519 signature over
// SHA-256 digests of the transcript and TLS keying material.
inline constexpr uint16_t AUTHTYPE_ED25519_SHA256_RFC5705 = 3;
// The method's 8-byte label, which opens the signed body, and the
// 36-character prefix of the TLS exporter label (the method label
// follows it). Both ends must use the same values.
inline constexpr char AUTH_METHOD3_LABEL[] = "VEKAUTH3";
inline constexpr char AUTH_EXPORTER_LABEL_PREFIX[] =
    "EXPORTER FOR VEK LINK AUTHENTICATION";
static_assert(sizeof(AUTH_METHOD3_LABEL) - 1 == 8);
static_assert(sizeof(AUTH_EXPORTER_LABEL_PREFIX) - 1 == 36);

// Lengths of an AUTH_CHALLENGE challenge, of the signed part of a method-3
// authenticator, of its random part and of the whole authenticator.
inline constexpr size_t AUTH_CHALLENGE_LEN = 32;
inline constexpr size_t AUTH1_SIGNED_LEN = 288;
inline constexpr size_t AUTH1_RAND_LEN = 24;
inline constexpr size_t AUTH1_LEN = AUTH1_SIGNED_LEN + 64;
// Bytes before the authenticator in an AUTHENTICATE payload: method and
// length, big-endian uint16 each.
inline constexpr size_t AUTH_HEADER_LEN = 4;

// True when we can authenticate with method T.
bool authchallenge_type_is_supported(uint16_t t);
// True when method A is preferable to method B.
bool authchallenge_type_is_better(uint16_t a, uint16_t b);

// Sends our CERTS cell: as responder the TLS link certificate, the RSA
// identity certificate, the identity-to-signing and signing-to-link
// certificates; as initiator the authentication certificate instead of the
// link one and the signing-to-authentication certificate instead of the
// signing-to-link one; and the RSA-to-Ed25519 cross-certificate. 0, or -1
// without handshake state or without certificates for our role.
int connection_or_send_certs_cell(or_connection_t *conn);
// Sends an AUTH_CHALLENGE listing method 3. 0, or -1.
int connection_or_send_auth_challenge_cell(or_connection_t *conn);

// The AUTHENTICATE cell of CONN for METHOD (only 3 is built; 1 and 2 give
// null after a bug report). SERVER: the responder computes the body it
// expects from the peer (unsigned, up to the random part; SIGNING_KEY is
// then null and the cell's payload_len covers only that part). Otherwise
// the initiator signs its own with SIGNING_KEY. A new cell, or null
// (logged) when something it needs is missing.
var_cell_t *connection_or_compute_authenticate_cell_body(
    or_connection_t *conn, int method, const ed25519_keypair_t *signing_key,
    int server);
// Computes, signs and sends our AUTHENTICATE cell with METHOD. 0, or -1.
int connection_or_send_authenticate_cell(or_connection_t *conn, int method);
