// DoS mitigation on relays: limits on circuit creation, connections,
// streams and directory requests per client address. Main thread only.
//
// Not built yet: the defences are never started (the option block exists,
// see dos_options.h); they arrive with the relay subsystem.
#pragma once

struct networkstatus_t;
struct channel_t;
struct or_circuit_t;
struct or_connection_t;
struct vek_addr_t;

// What to do about a client address.
inline constexpr int DOS_CONN_DEFENSE_NONE = 1;
inline constexpr int DOS_CONN_DEFENSE_CLOSE = 2;
// The circuit-creation defence: refuse new circuits from the address.
inline constexpr int DOS_CC_DEFENSE_REFUSE_CELL = 2;

// Starts the defences of a public relay, or the form a bridge uses. Now:
// the defences are not built; nothing starts.
void dos_init(void);
void dos_bridge_init(void);

// Turns the defences off and frees their state. Now: nothing is on.
void dos_free_all(void);

// Counts a new client OR connection from its address (TRANSPORT_NAME: the
// pluggable transport it came through, or null) and marks it as counted.
// Now: nothing is counted.
void dos_new_client_conn(or_connection_t *or_conn,
                         const char *transport_name);
// Forgets a closed client OR connection in its address's count. Now:
// nothing is counted.
void dos_close_client_conn(const or_connection_t *or_conn);
// The defence against new connections from ADDR. Now: always
// DOS_CONN_DEFENSE_NONE.
int dos_conn_addr_get_defense_type(const vek_addr_t *addr);
// The circuit-creation defence for CHAN's client address. Now: always
// DOS_CONN_DEFENSE_NONE.
int dos_cc_get_defense_type(channel_t *chan);
// Charges one CREATE cell on CHAN to its address's circuit bucket. Now:
// nothing is charged.
void dos_cc_new_create_cell(channel_t *chan);
// Starts CIRC's token buckets for streams and for directory requests.
// Now: no limit applies.
void dos_stream_init_circ_tbf(or_circuit_t *circ);
void dos_begindir_init_circ_tbf(or_circuit_t *circ);

// Re-reads the defences' consensus parameters from NS. Now: nothing is
// enforced, nothing to read.
void dos_consensus_has_changed(const networkstatus_t *ns);

// Notes that a circuit from CHAN (may be null) hit its outbound queue
// limit. Now: nothing is counted.
void dos_note_circ_max_outq(const channel_t *chan);
