// The onion-service cells as clients and services build and parse them:
// ESTABLISH_INTRO with its MAC and signature, INTRO_ESTABLISHED,
// INTRODUCE1 with its encrypted section (and INTRODUCE2, the same body),
// INTRODUCE_ACK, ESTABLISH_RENDEZVOUS, RENDEZVOUS1 and RENDEZVOUS2.
// Builders write into a buffer of RELAY_BODY_MAX_LEN (498) bytes and
// return the encoded length or -1. Parsers take outside input: every
// failure is a result, logged at info unless said otherwise. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/or/versions/protover_summary.h"
#include "feature/hs/hs_ident.h"
#include "lib/crypt_ops/crypto_curve25519.h"

struct ed25519_public_key_t;
struct hs_service_config_t;
struct hs_service_intro_point_t;
struct hs_service_t;
struct hs_subcredential_t;
struct origin_circuit_t;
struct replaycache_t;
struct smartlist_t;

// An INTRODUCE1 shorter than this (header plus plaintext) is padded to it.
inline constexpr size_t HS_CELL_INTRODUCE1_MIN_SIZE = 246;
// CLIENT_PK and the MAC around the ciphertext.
inline constexpr size_t HS_CELL_INTRODUCE1_ENCRYPTED_MIN_LEN = 64;
// Y and the authentication MAC of RENDEZVOUS1/RENDEZVOUS2.
inline constexpr size_t HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN = 64;

// INTRODUCE_ACK status values.
inline constexpr uint16_t HS_CELL_INTRO_ACK_SUCCESS = 0;
inline constexpr uint16_t HS_CELL_INTRO_ACK_FAILURE = 1;  // unknown service
inline constexpr uint16_t HS_CELL_INTRO_ACK_BADFMT = 2;

// Extension field types: of ESTABLISH_INTRO, then of the plaintext of
// INTRODUCE1; and the DoS parameter types.
inline constexpr uint8_t HS_CELL_EXT_DOS_PARAMS = 1;
inline constexpr uint8_t HS_CELL_EXT_CC_REQUEST = 1;
inline constexpr uint8_t HS_CELL_EXT_POW = 2;
inline constexpr uint8_t HS_CELL_DOS_PARAM_RATE_PER_SEC = 1;
inline constexpr uint8_t HS_CELL_DOS_PARAM_BURST_PER_SEC = 2;

// A proof-of-work solution to carry in INTRODUCE1.
struct hs_pow_solution_t {
  uint8_t nonce[16];
  uint32_t effort;
  uint8_t seed_head[4];
  uint8_t equix_solution[16];
};

// What a client puts into INTRODUCE1. Owns nothing; the builder moves
// the link specifiers out of the list into the cell.
struct hs_cell_introduce1_data_t {
  const ed25519_public_key_t *auth_pk;     // introduction point's key
  const curve25519_public_key_t *enc_pk;   // its encryption key B
  const hs_subcredential_t *subcredential;
  const curve25519_public_key_t *onion_pk;  // rendezvous point's ntor key
  const uint8_t *rendezvous_cookie;         // 20 bytes
  const curve25519_keypair_t *client_kp;    // (x, X)
  smartlist_t *link_specifiers;  // link_specifier_t of the rendezvous point
  unsigned cc_enabled : 1;       // ask for congestion control
  const hs_pow_solution_t *pow_solution;  // may be null
};

// Inputs and outputs of parsing INTRODUCE2 at a service.
struct hs_cell_introduce2_data_t {
  // In.
  const ed25519_public_key_t *auth_pk;
  const curve25519_keypair_t *enc_kp;
  size_t n_subcredentials;  // at least 1
  const hs_subcredential_t *subcredentials;
  const uint8_t *payload;
  size_t payload_len;
  replaycache_t *replay_cache;
  // Out.
  curve25519_public_key_t onion_pk;
  uint8_t rendezvous_cookie[HS_REND_COOKIE_LEN];
  curve25519_public_key_t client_pk;
  smartlist_t *link_specifiers;  // created by the caller; receives copies
  bool cc_enabled;
  uint32_t pow_effort;
  protover_summary_flags_t rdv_flags;
};

// ESTABLISH_INTRO for IP, authenticated with the 20-byte CIRCUIT_NONCE of
// the introduction circuit's last hop, with the DoS extension when
// CONFIG enables the defence and IP's relay supports it.
ssize_t hs_cell_build_establish_intro(const char *circ_nonce,
                                      const hs_service_config_t *config,
                                      const hs_service_intro_point_t *ip,
                                      uint8_t *cell_out);
// Bytes used (at least 0), -1 invalid or -2 truncated.
ssize_t hs_cell_parse_intro_established(const uint8_t *payload,
                                        size_t payload_len);

ssize_t hs_cell_build_introduce1(const hs_cell_introduce1_data_t *data,
                                 uint8_t *cell_out);
// Frees the link-specifier list (not its elements) and wipes DATA; null
// is ignored.
void hs_cell_introduce1_data_clear(hs_cell_introduce1_data_t *data);

// Checks, decrypts and parses DATA->payload for SERVICE's introduction
// point IP on CIRC (for logs); 0 with the outputs filled, or -1. An
// accepted encrypted section enters DATA->replay_cache; a replay, or a
// cache holding IP's introduce2_max entries, is refused.
int hs_cell_parse_introduce2(hs_cell_introduce2_data_t *data,
                             const origin_circuit_t *circ,
                             const hs_service_t *service,
                             const hs_service_intro_point_t *ip);

// RENDEZVOUS1 of the 20-byte COOKIE and HANDSHAKE_INFO; a non-positive
// length is fatal.
ssize_t hs_cell_build_rendezvous1(const uint8_t *rendezvous_cookie,
                                  size_t rendezvous_cookie_len,
                                  const uint8_t *rendezvous_handshake_info,
                                  size_t rendezvous_handshake_info_len,
                                  uint8_t *cell_out);
// The 20 cookie bytes; returns 20.
ssize_t hs_cell_build_establish_rendezvous(const uint8_t *rendezvous_cookie,
                                           uint8_t *cell_out);
// The status (0 to 65535), or -1 when the body does not parse.
int hs_cell_parse_introduce_ack(const uint8_t *payload, size_t payload_len);
// 0 with the 64 handshake_info bytes in HANDSHAKE_INFO (whose length
// must be 64: fatal otherwise), or -1.
int hs_cell_parse_rendezvous2(const uint8_t *payload, size_t payload_len,
                              uint8_t *handshake_info,
                              size_t handshake_info_len);
