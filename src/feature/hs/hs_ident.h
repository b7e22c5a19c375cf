// Onion-service identities attached to circuits, streams and directory
// connections: which service (its identity key) and which introduction or
// rendezvous they belong to. Each is owned by the object it is attached
// to and freed with it. Main thread only.
//
// Not built yet: no circuit or directory-connection identity is ever
// made, so those frees only accept null.
#pragma once

#include "lib/crypt_ops/crypto_ed25519.h"

struct hs_ident_dir_conn_t;

// So far the keys that choosing a circuit for a stream and attaching it
// read and copy.
struct hs_ident_circuit_t {
  ed25519_public_key_t identity_pk;     // the service's identity
  ed25519_public_key_t intro_auth_pk;   // the introduction point's key
};
struct hs_ident_edge_conn_t {
  ed25519_public_key_t identity_pk;
};

// A new identity for a circuit of the service IDENTITY_PK. Now:
// onion-service circuits are not built; null.
hs_ident_circuit_t *hs_ident_circuit_new(
    const ed25519_public_key_t *identity_pk);
void hs_ident_circuit_free_(hs_ident_circuit_t *ident);
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
// A new identity for a stream to the service IDENTITY_PK; freed by
// hs_ident_edge_conn_free_ (which accepts null).
hs_ident_edge_conn_t *hs_ident_edge_conn_new(
    const ed25519_public_key_t *identity_pk);
void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
