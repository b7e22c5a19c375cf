// The onion-service state shared by the service and client sides, as
// start-up and shutdown see it. Main thread only.
//
// The onion-service subsystem is not built yet: there is no shared state,
// and the onion-service relay messages are dropped. Onion addresses are
// read.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;

// Initialises the shared onion-service state (start-up). Now: nothing.
void hs_init(void);
// Frees it (exit). Now: nothing.
void hs_free_all(void);

// Handles an onion-service relay message (commands 32 to 40) of LENGTH
// bytes BODY on CIRC from LAYER_HINT (null on a relay circuit). Now:
// dropped.
void rend_process_relay_cell(circuit_t *circ, const crypt_path_t *layer_hint,
                             int command, size_t length,
                             const uint8_t *body);

struct or_options_t;
struct origin_circuit_t;
// Fatal check that CIRC (with its build state) may carry anonymous
// traffic under OPTIONS: a one-hop tunnel only when the options allow
// non-anonymous onion-service connections.
void assert_circ_anonymity_ok(const origin_circuit_t *circ,
                              const or_options_t *options);

struct ed25519_public_key_t;
// Length of the label of an onion address (before ".onion").
inline constexpr size_t HS_SERVICE_ADDR_LEN_BASE32 = 56;
// Reads the 56-character onion address LABEL (without ".onion") into the
// service's identity key *KEY_OUT: the label's version byte must be 3,
// its checksum must match and the key must be a valid point. 0, or -1
// (logged at info) for anything else.
int hs_parse_address(const char *label, ed25519_public_key_t *key_out);
// Whether LABEL is a valid onion address label, as hs_parse_address.
bool hs_address_is_valid(const char *label);
