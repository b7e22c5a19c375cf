// Building origin circuits hop by hop. Main thread only.
//
// Not built yet: no circuit is ever built, so none waits for a better
// guard or for a channel to open, no hop waits for a CREATED reply and no
// onion skin is sent; every purpose wants three hops, none uses
// vanguards, and a path is logged as nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct channel_t;
struct circuit_params_t;
struct created_cell_t;
struct extend_info_t;
struct origin_circuit_t;

// Lets the circuits that waited for a better guard be used when no better
// guard can succeed any more. Now: no circuit waits.
void circuit_upgrade_circuits_from_guard_wait(void);
// CHAN opened (STATUS 1) or failed (0): the circuits waiting for it go on
// or close. Now: no circuit waits.
void circuit_n_chan_done(channel_t *chan, int status);

// Completes the handshake of CIRC's hop that waits for keys with REPLY. 0
// or a negative close reason. Now: no hop waits; -1 (protocol) after the
// warning "got extended when circ already built? Closing.".
int circuit_finish_handshake(origin_circuit_t *circ,
                             const created_cell_t *reply);
// Sends CIRC's next CREATE or EXTEND2, or finishes the build. 0 or a
// negative close reason. Now: no path is planned; -2 (internal).
int circuit_send_next_onion_skin(origin_circuit_t *circ);

// Hops a circuit of PURPOSE to EXIT_EI (may be null) should have.
int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei);
// Whether circuits of PURPOSE use the vanguard layers.
bool circuit_should_use_vanguards(uint8_t purpose);
// Logs CIRC's hops at SEVERITY in DOMAIN.
void circuit_log_path(int severity, uint64_t domain,
                      const origin_circuit_t *circ);

// The ntor v3 request message for hop EI into a new buffer *MSG_OUT (the
// caller frees it with vek_free) of *MSG_LEN_OUT bytes, with what it asks
// for recorded in *PARAMS_OUT: congestion control when the hop offers it,
// and with it the CGO relay-cell crypto when the hop offers that. 0 or -1.
int client_circ_negotiation_message(const extend_info_t *ei, uint8_t **msg_out,
                                    size_t *msg_len_out,
                                    circuit_params_t *params_out);
