// Onion-service identities attached to circuits, streams and directory
// connections: which service (its identity key) and which introduction or
// rendezvous they belong to. Each is owned by the object it is attached
// to and freed with it. Main thread only.
//
// Not built yet: no identity is ever made, so the frees only accept null.
#pragma once

struct ed25519_public_key_t;
struct hs_ident_circuit_t;
struct hs_ident_dir_conn_t;
struct hs_ident_edge_conn_t;

// A new identity for a circuit of the service IDENTITY_PK. Now:
// onion-service circuits are not built; null.
hs_ident_circuit_t *hs_ident_circuit_new(
    const ed25519_public_key_t *identity_pk);
void hs_ident_circuit_free_(hs_ident_circuit_t *ident);
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
