// The relay side of circuit construction once a handshake is computed:
// answering the previous hop with the CREATED-family cell and keying the
// circuit's relay crypto. Main thread only.
// A client's answer also tells whether our ORPort is reachable from
// outside. EXTEND2 requests: circuitbuild_relay.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct created_cell_t;
struct or_circuit_t;

// Sends CREATED_CELL towards CIRC's previous hop, opens CIRC and installs
// its relay crypto of algorithm CRYPTO_ALG from KEYS (KEYS_LEN bytes),
// keeping the 20-byte REND_CIRC_NONCE. 0, or -1 (the caller closes CIRC).
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     int crypto_alg, const uint8_t *keys, size_t keys_len,
                     const uint8_t *rend_circ_nonce);
