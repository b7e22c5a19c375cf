// The circuit multiplexer of a channel: which circuits send cells on it
// and which goes next. The channel owns its multiplexer. Main thread
// only.
//
// Not built yet: no multiplexer is made (circuitmux_alloc gives null),
// so a channel carries no multiplexer and the calls below are never
// reached with one; the policy record has no operations yet.
#pragma once

struct channel_t;
struct circuitmux_t;
struct smartlist_t;

// A multiplexing policy: a record of operations.
struct circuitmux_policy_t {
  const char *name;
};

// A new empty multiplexer. Now: null.
circuitmux_t *circuitmux_alloc(void);
// Frees CMUX (null is ignored); its circuits must be detached first.
void circuitmux_free_(circuitmux_t *cmux);
// Installs POLICY (null removes it).
void circuitmux_set_policy(circuitmux_t *cmux,
                           const circuitmux_policy_t *policy);
// Detaches every circuit, appending each to DETACHED_OUT when not null.
void circuitmux_detach_all_circuits(circuitmux_t *cmux,
                                    smartlist_t *detached_out);
// Releases the circuit ids of CHAN whose DESTROY cells are still queued.
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux,
                                              channel_t *chan);
// Circuits with queued cells, and all circuits.
unsigned circuitmux_num_active_circuits(const circuitmux_t *cmux);
unsigned circuitmux_num_circuits(const circuitmux_t *cmux);
// Circuit cells plus queued DESTROY cells. Now: 0.
unsigned circuitmux_num_cells(const circuitmux_t *cmux);
// The installed policy (null: none). Now: null.
const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *cmux);
// Orders two multiplexers by their policy (0 when it cannot). Now: 0.
int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2);
