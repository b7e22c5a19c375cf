// The relay's side of building circuits once a handshake is computed:
// answering a CREATE with its CREATED reply and the hop's relay crypto.
// Main thread only.
//
// Not built yet: answering a CREATE. Every answer fails, so the caller
// closes the circuit as it does for any failed answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crypto/relay_crypto.h"

struct created_cell_t;
struct or_circuit_t;

// Sends CREATED_CELL back on CIRC's previous hop, opens CIRC and installs
// its relay crypto of CRYPTO_ALG from KEYS (KEYS_LEN bytes) with the
// 20-byte REND_CIRC_NONCE. 0, or -1 when the caller must close CIRC.
// Now: always -1.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     relay_crypto_alg_t crypto_alg, const uint8_t *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce);
