// Onion-service identifiers: which service (its identity key) a circuit,
// a directory connection or a stream works for, and on circuits the
// per-circuit secrets of the introduction and rendezvous handshakes. Each
// is a fixed-size record allocated zeroed, owned by the object it is
// attached to and wiped when freed. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

inline constexpr size_t HS_REND_COOKIE_LEN = 20;
// The service's ephemeral X25519 key and the handshake's MAC.
inline constexpr size_t HS_REND_HANDSHAKE_INFO_LEN = 64;
inline constexpr size_t HS_NTOR_KEY_SEED_LEN = 32;

// On an origin circuit of an onion service or of a client reaching one.
struct hs_ident_circuit_t {
  ed25519_public_key_t identity_pk;     // the service; every circuit
  ed25519_public_key_t intro_auth_pk;   // the introduction point's key
  curve25519_public_key_t intro_enc_pk;  // its encryption key (client)
  uint8_t rendezvous_cookie[HS_REND_COOKIE_LEN];
  // Service rendezvous circuit: what RENDEZVOUS1 carries.
  uint8_t rendezvous_handshake_info[HS_REND_HANDSHAKE_INFO_LEN];
  curve25519_keypair_t rendezvous_client_kp;  // client rendezvous circuit
  uint8_t establish_rendezvous_sent;
  uint8_t rendezvous_ntor_key_seed[HS_NTOR_KEY_SEED_LEN];
  uint64_t num_rdv_streams;  // streams on a service rendezvous circuit
  // Service circuit whose service the operator removed: the streams it
  // carries finish, new ones are refused.
  bool service_removed;
};

// On a directory connection that fetches, uploads or serves a descriptor.
struct hs_ident_dir_conn_t {
  ed25519_public_key_t identity_pk;  // zero on a directory serving it
  ed25519_public_key_t blinded_pk;
};

// On a stream of a service's rendezvous circuit or of a client.
struct hs_ident_edge_conn_t {
  ed25519_public_key_t identity_pk;
  // The port the client asked for; 0 until the port mapping sets it.
  uint16_t orig_virtual_port;
};

// A new zeroed circuit identifier of the service IDENTITY_PK.
hs_ident_circuit_t *hs_ident_circuit_new(
    const ed25519_public_key_t *identity_pk);
// A byte copy of SRC.
hs_ident_circuit_t *hs_ident_circuit_dup(const hs_ident_circuit_t *src);
// Wipes and frees; null is ignored.
void hs_ident_circuit_free_(hs_ident_circuit_t *ident);
inline void hs_ident_circuit_free(hs_ident_circuit_t *&ident) {
  hs_ident_circuit_free_(ident);
  ident = nullptr;
}
// True when IDENT exists and has both its identity and introduction keys.
bool hs_ident_intro_circ_is_valid(const hs_ident_circuit_t *ident);

// Fills IDENT_OUT with both keys; every argument is required.
void hs_ident_dir_conn_init(const ed25519_public_key_t *identity_pk,
                            const ed25519_public_key_t *blinded_pk,
                            hs_ident_dir_conn_t *ident_out);
hs_ident_dir_conn_t *hs_ident_dir_conn_dup(const hs_ident_dir_conn_t *src);
// A new identifier with only BLINDED_PK, for a directory serving that
// descriptor.
hs_ident_dir_conn_t *hs_ident_server_dir_conn_new(
    const ed25519_public_key_t *blinded_pk);
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
inline void hs_ident_dir_conn_free(hs_ident_dir_conn_t *&ident) {
  hs_ident_dir_conn_free_(ident);
  ident = nullptr;
}

// A new stream identifier of the service IDENTITY_PK.
hs_ident_edge_conn_t *hs_ident_edge_conn_new(
    const ed25519_public_key_t *identity_pk);
void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
inline void hs_ident_edge_conn_free(hs_ident_edge_conn_t *&ident) {
  hs_ident_edge_conn_free_(ident);
  ident = nullptr;
}
