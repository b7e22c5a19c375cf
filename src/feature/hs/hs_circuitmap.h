// The onion-service circuit map: finds a circuit by the token it serves.
// Introduction points find the service's circuit by the authentication
// key, rendezvous points the waiting circuit by cookie, services their
// introduction circuits, clients their rendezvous circuits. One table
// holds every kind; the token's type keeps them apart, so equal bytes of
// two types are two keys. A circuit is in the map exactly while its
// hs_token is set; the map never owns circuits. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct ed25519_public_key_t;
struct or_circuit_t;
struct origin_circuit_t;
struct smartlist_t;

enum hs_token_type_t {
  HS_TOKEN_REND_RELAY_SIDE = 0,       // 20-byte cookie, rendezvous point
  HS_TOKEN_INTRO_V3_RELAY_SIDE = 1,   // 32-byte key, introduction point
  HS_TOKEN_REND_SERVICE_SIDE = 2,     // 20-byte cookie
  HS_TOKEN_INTRO_V3_SERVICE_SIDE = 3, // 32-byte key
  HS_TOKEN_REND_CLIENT_SIDE = 4,      // 20-byte cookie
};

// A circuit's key in the map, owned by the circuit (circuit_t.hs_token).
struct hs_token_t {
  hs_token_type_t type;
  size_t token_len;
  uint8_t *token;  // own copy
};

// Creates the empty map (start-up); a second call is fatal.
void hs_circuitmap_init(void);
// Forgets the map; circuits and their tokens stay (exit).
void hs_circuitmap_free_all(void);
// Takes CIRC (may be null) out of the map and frees its token; a circuit
// without one is left alone.
void hs_circuitmap_remove_circuit(circuit_t *circ);

// Registration: CIRC takes the token, replacing any it held; another
// circuit holding an equal token leaves the map and is closed (FINISHED).
// Lookups return the circuit holding the token when it has one of the
// operation's purposes (tried in order) and is not marked for close.
void hs_circuitmap_register_rend_circ_relay_side(or_circuit_t *circ,
                                                 const uint8_t *cookie);
or_circuit_t *hs_circuitmap_get_rend_circ_relay_side(const uint8_t *cookie);
void hs_circuitmap_register_intro_circ_v3_relay_side(
    or_circuit_t *circ, const ed25519_public_key_t *auth_key);
or_circuit_t *hs_circuitmap_get_intro_circ_v3_relay_side(
    const ed25519_public_key_t *auth_key);
// A new list (the caller frees it, not the circuits) of every relay-side
// introduction circuit.
smartlist_t *hs_circuitmap_get_all_intro_circ_relay_side(void);

void hs_circuitmap_register_rend_circ_service_side(origin_circuit_t *circ,
                                                   const uint8_t *cookie);
origin_circuit_t *hs_circuitmap_get_rend_circ_service_side(
    const uint8_t *cookie);
void hs_circuitmap_register_intro_circ_v3_service_side(
    origin_circuit_t *circ, const ed25519_public_key_t *auth_key);
origin_circuit_t *hs_circuitmap_get_intro_circ_v3_service_side(
    const ed25519_public_key_t *auth_key);

// CIRC should be establishing its rendezvous (another purpose is a bug
// report, and it is registered anyway).
void hs_circuitmap_register_rend_circ_client_side(origin_circuit_t *circ,
                                                  const uint8_t *cookie);
origin_circuit_t *hs_circuitmap_get_rend_circ_client_side(
    const uint8_t *cookie);
// Only circuits whose rendezvous is established.
origin_circuit_t *hs_circuitmap_get_established_rend_circ_client_side(
    const uint8_t *cookie);
