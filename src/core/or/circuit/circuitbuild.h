// Building origin circuits hop by hop: launching a planned circuit, its
// first hop's channel, the CREATE and EXTEND2 onion skins and their
// replies, opening (or waiting for a better guard), circuit ids on a
// channel and the texts of a path. Relays extending a client's circuit
// deliver their CREATE2 through the same code. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/circuit/circuitlist.h"

struct channel_t;
struct circuit_guard_state_t;
struct cpath_build_state_t;
struct entry_connection_t;
struct node_t;
struct smartlist_t;
struct circuit_params_t;
struct circuit_t;
struct create_cell_t;
struct created_cell_t;
struct extend_info_t;
struct origin_circuit_t;

// Creates, plans and starts a circuit of PURPOSE to EXIT_EI (may be null:
// path selection picks one) with LAUNCH_FLAGS (LAUNCH_*). The circuit, or
// null when planning or the first step failed (it is then marked for
// close).
origin_circuit_t *circuit_establish_circuit(uint8_t purpose,
                                            extend_info_t *exit_ei,
                                            int launch_flags);
// The same with the guard claim GUARD_STATE (may be null) for the first
// hop's channel.
origin_circuit_t *circuit_establish_circuit_with_guard(
    uint8_t purpose, extend_info_t *exit_ei, int launch_flags,
    circuit_guard_state_t *guard_state);
// The same for one unlinked multipath leg (PURPOSE must be 25) with the
// 32-byte NONCE; also null when the circuit was closed during its start.
origin_circuit_t *circuit_establish_circuit_conflux(const uint8_t *nonce,
                                                    uint8_t purpose,
                                                    extend_info_t *exit_ei,
                                                    int launch_flags);
// Finds or launches the channel to CIRC's first unopened hop and, when one
// is open, sends the first onion skin. 0 or a negative close reason.
int circuit_handle_first_hop(origin_circuit_t *circ);
int circuit_handle_first_hop_with_guard(origin_circuit_t *circ,
                                        circuit_guard_state_t *guard_state);
// A new channel to EI's ORPort with the cell handler installed, launched
// for GUARD_STATE (may be null) and, with FOR_ORIGIN, our own circuits.
// Null when no ORPort is usable or the connect failed.
channel_t *channel_connect_for_circuit(const extend_info_t *ei,
                                       circuit_guard_state_t *guard_state,
                                       int for_origin);
// CIRC's guard claim (borrowed), or null.
circuit_guard_state_t *origin_circuit_get_guard_state(origin_circuit_t *circ);

// CHAN opened (STATUS 1) or failed (0): the circuits waiting for it send
// their create cell or close with reason 8.
void circuit_n_chan_done(channel_t *chan, int status);
// Sends CIRC's next CREATE or EXTEND2, or finishes the build. 0 or a
// negative close reason.
int circuit_send_next_onion_skin(origin_circuit_t *circ);
// Picks a free circuit id on CIRC's n_chan and queues CREATE_CELL there
// (RELAYED: forwarded for a client's EXTEND2). 0 or -1 (n_chan cleared).
int circuit_deliver_create_cell(circuit_t *circ,
                                const create_cell_t *create_cell,
                                int relayed);
// A free circuit id of CHAN's half, or 0 when none was found.
uint32_t get_unique_circ_id_by_chan(channel_t *chan);
// Completes the handshake of CIRC's hop that waits for keys with REPLY. 0
// or a negative close reason.
int circuit_finish_handshake(origin_circuit_t *circ,
                             const created_cell_t *reply);
// The origin got a TRUNCATED with REASON: CIRC closes. Returns 0.
int circuit_truncated(origin_circuit_t *circ, int reason);
// Appends EXIT_EI to the open CIRC and extends to it. 0, or -1 (CIRC is
// marked for close).
int circuit_extend_to_new_exit(origin_circuit_t *circ,
                               extend_info_t *exit_ei);
// Whether CIRC's first hop has an ntor onion key.
bool circuit_has_usable_onion_key(const origin_circuit_t *circ);
// Lets the circuits that waited for a better guard be used when the guard
// layer allows it.
void circuit_upgrade_circuits_from_guard_wait(void);

// The ntor v3 request message for hop EI into a new buffer *MSG_OUT (the
// caller frees it with vek_free) of *MSG_LEN_OUT bytes, with what it asks
// for recorded in *PARAMS_OUT: congestion control when the hop offers it,
// and with it the CGO relay-cell crypto when the hop offers that. 0 or -1.
int client_circ_negotiation_message(const extend_info_t *ei, uint8_t **msg_out,
                                    size_t *msg_len_out,
                                    circuit_params_t *params_out);

// ---- Path selection --------------------------------------------------------
// Planning an origin circuit before its first CREATE: its length, its exit,
// its middle hops and its entry. Main thread only.

// Launch flags (LAUNCH_*) are in core/or/circuit/circuitlist.h.

// A new origin circuit of PURPOSE waiting for its channel, with a fresh
// plan whose bits come from LAUNCH_FLAGS.
origin_circuit_t *origin_circuit_init(uint8_t purpose, int launch_flags);
// Sets CIRC's route length and exit: EXIT_EI (copied) when given, else one
// chosen here. 0, or -1 when no suitable route exists.
int onion_pick_cpath_exit(origin_circuit_t *circ, extend_info_t *exit_ei);
// Appends hops to CIRC's path until it has the planned length: the entry,
// the middles, then a copy of the exit. 0 or -1.
int onion_populate_cpath(origin_circuit_t *circ);
// Replaces CIRC's planned exit by a copy of EXIT_EI, makes the plan one
// hop longer and appends the hop. 0.
int circuit_append_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei);
// Hops a circuit of PURPOSE to EXIT_EI (may be null) should have.
int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei);
// The first hop for CIRC: the guard layer's choice (with a new claim in
// *GUARD_STATE_OUT) when guards are used, else a random guard-capable node
// outside the exit's family. Null when there is none.
const node_t *choose_good_entry_server(origin_circuit_t *circ,
                                       uint8_t purpose,
                                       cpath_build_state_t *state,
                                       circuit_guard_state_t **guard_state_out);
// Warns when EXIT_EI, asked for as CIRC's last hop, is excluded by
// configuration.
void warn_if_last_router_excluded(origin_circuit_t *circ,
                                  const extend_info_t *exit_ei);

// The planned exit of STATE (may be null): its node, its identity digest,
// its nickname; null when unknown.
const node_t *build_state_get_exit_node(cpath_build_state_t *state);
const uint8_t *build_state_get_exit_rsa_id(cpath_build_state_t *state);
const char *build_state_get_exit_nickname(cpath_build_state_t *state);

// 1 when at least MIN usable general circuits could carry CONN (or,
// without CONN, a connection to PORT); else 0.
int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port,
                                    int min);
// Removes and frees the ports of PORTS (owned uint16_t values) that two
// circuits already handle.
void circuit_remove_handled_ports(smartlist_t *ports);
// 1 when two circuits handle every port predicted at NOW; sets
// *NEED_UPTIME and *NEED_CAPACITY when an unhandled one is long-lived.
int circuit_all_predicted_ports_handled(time_t now, int *need_uptime,
                                        int *need_capacity);

// Purpose classes.
bool circuit_purpose_is_hidden_service(uint8_t purpose);
bool circuit_purpose_is_hs_client(uint8_t purpose);
bool circuit_purpose_is_hs_service(uint8_t purpose);
bool circuit_purpose_is_hs_vanguards(uint8_t purpose);
// Whether circuits of PURPOSE use the vanguard layers.
bool circuit_should_use_vanguards(uint8_t purpose);
// Whether CIRC is an origin circuit of a v3 onion service.
bool circuit_is_hs_v3(const circuit_t *circ);

// Texts of a path.
// Texts of CIRC's path, new strings the caller frees. VERBOSE: a heading
// and every hop with its state, space-separated; otherwise the open hops'
// "$HEX" identities, comma-separated.
char *circuit_list_path(const origin_circuit_t *circ, bool verbose);
// The open hops as "$HEX~nickname" (or the node's verbose nickname).
char *circuit_list_path_for_controller(const origin_circuit_t *circ);
// Logs CIRC's verbose path at SEVERITY in DOMAIN.
void circuit_log_path(int severity, uint64_t domain,
                      const origin_circuit_t *circ);
