// What an OR connection remembers while it runs the link handshake: which
// handshake cells came and went, the identities the peer proved, the
// certificates it sent, and running digests of every cell sent and
// received so that AUTHENTICATE can bind the exact transcript.
//
// One per handshaking OR connection (its handshake_state), which owns it;
// made by connection_init_or_handshake_state and released (wiped) by
// or_handshake_state_free when the connection opens or is freed. Main
// thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct crypto_digest_t;
struct or_handshake_certs_t;
struct vek_cert_t;

struct or_handshake_state_t {
  time_t sent_versions_at;  // when our VERSIONS went out; 0 before
  unsigned started_here : 1;
  unsigned received_versions : 1;
  unsigned received_auth_challenge : 1;
  unsigned received_certs_cell : 1;
  unsigned received_authenticate : 1;
  unsigned authenticated : 1;
  unsigned authenticated_rsa : 1;
  unsigned authenticated_ed25519 : 1;
  unsigned sent_netinfo : 1;
  // Responder only: our signing-to-link certificate as it was when the
  // handshake started. Owned; may be null.
  vek_cert_t *own_link_cert;
  // Whether cells sent / received still go into the digests.
  unsigned record_sent_cells : 1;
  unsigned record_received_cells : 1;
  uint8_t authenticated_rsa_peer_id[DIGEST_LEN];
  ed25519_public_key_t authenticated_ed25519_peer_id;
  // SHA-256 over the wire form of the cells; owned; made on first use.
  crypto_digest_t *sent_cells_digest;
  crypto_digest_t *received_cells_digest;
  // The certificates of the peer's CERTS cell. Owned; never null.
  or_handshake_certs_t *certs;
};
