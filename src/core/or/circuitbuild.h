// Building origin circuits hop by hop. Main thread only.
//
// Not built yet: no circuit is ever built, so none waits for a better
// guard.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_params_t;
struct extend_info_t;

// Lets the circuits that waited for a better guard be used when no better
// guard can succeed any more. Now: no circuit waits.
void circuit_upgrade_circuits_from_guard_wait(void);

// The ntor v3 request message for hop EI into a new buffer *MSG_OUT (the
// caller frees it with vek_free) of *MSG_LEN_OUT bytes, with what it asks
// for recorded in *PARAMS_OUT: congestion control when the hop offers it,
// and with it the CGO relay-cell crypto when the hop offers that. 0 or -1.
int client_circ_negotiation_message(const extend_info_t *ei, uint8_t **msg_out,
                                    size_t *msg_len_out,
                                    circuit_params_t *params_out);
