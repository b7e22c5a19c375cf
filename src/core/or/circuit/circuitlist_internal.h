// The circuit module's process-wide lists, shared by its source files
// (circuitlist*.cc) and by tests. Main thread only.
#pragma once

#include <cstdint>

struct circuit_t;
struct origin_circuit_t;
struct smartlist_t;

// Every live circuit (owned), with global_list_index kept in each.
extern smartlist_t *global_circuitlist;
// Every origin circuit, with origin_list_index kept in each.
extern smartlist_t *global_origin_circuit_list;
// Circuits in state 2, waiting for a channel to their next hop.
extern smartlist_t *circuits_pending_chans;
// Origin circuits in state 3, waiting for a better guard's circuits.
extern smartlist_t *circuits_pending_other_guards;
// Circuits marked for close and not yet freed, in marking order.
extern smartlist_t *circuits_pending_close;
// Relay circuits allocated and not yet freed.
extern uint64_t n_or_circuits_allocated;

// The list, created on first use.
smartlist_t *circuit_list_get(smartlist_t **list);
// Takes CIRC off the global list (the last element fills its slot).
void circuit_remove_from_global_list(circuit_t *circ);
// Takes CIRC off the origin list the same way.
void circuit_remove_from_origin_circuit_list(origin_circuit_t *circ);
// Frees every placeholder left in the id map, and the map (exit).
void chan_circid_map_free_all(void);
// Drops the one-entry lookup cache.
void chan_circid_cache_clear(void);
