// The circuit multiplexer of one channel: which circuits send cells on the
// channel, in which direction, how many cells each has queued toward it,
// the channel's queue of pending DESTROY cells, and a pluggable policy
// that picks the active circuit (one with queued cells) that sends next.
// The channel owns its multiplexer; the multiplexer owns its map entries,
// its DESTROY queue and its policy data, never the circuits or the policy.
// Main thread only; every "must" below is a fatal assertion.
#pragma once

#include <cstdint>

#include "core/or/relay/relay.h"

struct channel_t;
struct circuit_t;
struct circuitmux_t;
struct destroy_cell_queue_t;
struct smartlist_t;

// The policy's record for one multiplexer and for one attached circuit.
struct circuitmux_policy_data_t;
struct circuitmux_policy_circ_data_t;
// The multiplexer's own record of one attached circuit, opaque to the
// policy: the policy keeps it beside its circuit and hands it back with
// each pick, so that sending the picked circuit's cell finds the record
// without a lookup.
struct circuitmux_entry_t;

// A circuit-choice policy: ten slots, any of which may be null unless said
// otherwise.
struct circuitmux_policy_t {
  // The per-multiplexer record; never null. Requires free_cmux_data.
  circuitmux_policy_data_t *(*alloc_cmux_data)(circuitmux_t *cmux,
                                               const circuitmux_policy_t *);
  void (*free_cmux_data)(circuitmux_t *cmux, circuitmux_policy_data_t *data);
  // The per-circuit record; never null. Requires free_circ_data. ENTRY
  // (borrowed) outlives the record.
  circuitmux_policy_circ_data_t *(*alloc_circ_data)(
      circuitmux_t *cmux, circuitmux_policy_data_t *data, circuit_t *circ,
      cell_direction_t direction, unsigned cell_count,
      circuitmux_entry_t *entry);
  // CIRC is null when the circuit vanished before its channel let go.
  void (*free_circ_data)(circuitmux_t *cmux, circuitmux_policy_data_t *data,
                         circuit_t *circ,
                         circuitmux_policy_circ_data_t *circ_data);
  // The circuit's count rose above 0 (or it was attached with cells).
  void (*notify_circ_active)(circuitmux_t *cmux,
                             circuitmux_policy_data_t *data, circuit_t *circ,
                             circuitmux_policy_circ_data_t *circ_data);
  // The count fell to 0, or the circuit leaves while it had cells. CIRC
  // is null when the circuit vanished before its channel let go of it.
  void (*notify_circ_inactive)(circuitmux_t *cmux,
                               circuitmux_policy_data_t *data,
                               circuit_t *circ,
                               circuitmux_policy_circ_data_t *circ_data);
  // The count was set to N.
  void (*notify_set_n_cells)(circuitmux_t *cmux,
                             circuitmux_policy_data_t *data, circuit_t *circ,
                             circuitmux_policy_circ_data_t *circ_data,
                             unsigned n);
  // N cells of CIRC were just sent.
  void (*notify_xmit_cells)(circuitmux_t *cmux,
                            circuitmux_policy_data_t *data, circuit_t *circ,
                            circuitmux_policy_circ_data_t *circ_data,
                            unsigned n);
  // The active circuit to send next, with in *ENTRY_OUT the entry its
  // record was made with; or null. Required to pick.
  circuit_t *(*pick_active_circuit)(circuitmux_t *cmux,
                                    circuitmux_policy_data_t *data,
                                    circuitmux_entry_t **entry_out);
  // Orders two multiplexers of this policy: negative when the first
  // should be served first.
  int (*cmp_cmux)(circuitmux_t *cmux_1, circuitmux_policy_data_t *data_1,
                  circuitmux_t *cmux_2, circuitmux_policy_data_t *data_2);
};

// A new empty multiplexer with no policy; freed by circuitmux_free_.
circuitmux_t *circuitmux_alloc(void);
// Frees CMUX (accepts null); it must have no circuits attached. Queued
// DESTROY cells are dropped.
void circuitmux_free_(circuitmux_t *cmux);
inline void circuitmux_free(circuitmux_t *&cmux) {
  circuitmux_free_(cmux);
  cmux = nullptr;
}

// Installs POLICY (borrowed; null: none), moving every attached circuit's
// policy record and active state from the old policy to the new one.
void circuitmux_set_policy(circuitmux_t *cmux,
                           const circuitmux_policy_t *policy);
void circuitmux_clear_policy(circuitmux_t *cmux);
const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *cmux);
// The policy's record for CMUX (null without a policy or record).
circuitmux_policy_data_t *circuitmux_get_policy_data(const circuitmux_t *cmux);

// The policy's record for CIRC (null when not attached or none).
circuitmux_policy_circ_data_t *circuitmux_get_circuit_policy_data(
    circuitmux_t *cmux, circuit_t *circ);

// Attaches CIRC in DIRECTION (OUT: on its n_chan; IN: a relay circuit on
// its p_chan), or refreshes its cell count when already attached.
void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ,
                               cell_direction_t direction);
// Detaches CIRC; nothing when it is not attached.
void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ);
// Detaches every circuit; the circuits still found are appended to
// DETACHED_OUT (may be null).
void circuitmux_detach_all_circuits(circuitmux_t *cmux,
                                    smartlist_t *detached_out);

int circuitmux_is_circuit_attached(circuitmux_t *cmux, circuit_t *circ);
// The direction CIRC is attached in; it must be attached.
cell_direction_t circuitmux_attached_circuit_direction(circuitmux_t *cmux,
                                                       circuit_t *circ);
int circuitmux_is_circuit_active(circuitmux_t *cmux, circuit_t *circ);
unsigned circuitmux_num_cells_for_circuit(circuitmux_t *cmux,
                                          circuit_t *circ);
// Circuit cells plus queued DESTROY cells.
unsigned circuitmux_num_cells(const circuitmux_t *cmux);
unsigned circuitmux_num_active_circuits(const circuitmux_t *cmux);
unsigned circuitmux_num_circuits(const circuitmux_t *cmux);

// CIRC (attached) now queues N cells toward this channel.
void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ,
                              unsigned n);
void circuitmux_clear_num_cells(circuitmux_t *cmux, circuit_t *circ);

// The circuit to send from next; or null with *DESTROY_QUEUE_OUT set to
// the DESTROY queue when a DESTROY goes next (queued DESTROYs and circuit
// cells alternate one for one); or null with it null when nothing waits.
circuit_t *circuitmux_get_first_active_circuit(
    circuitmux_t *cmux, destroy_cell_queue_t **destroy_queue_out);
// N cells of CIRC were written to the channel.
void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ,
                                  unsigned n);
// One queued DESTROY cell was written to the channel.
void circuitmux_notify_xmit_destroy(circuitmux_t *cmux);
// Queues a DESTROY for CIRC_ID with REASON; when CHAN has no queued
// writes, one cell goes out at once, and the scheduler hears of whatever
// is still queued.
void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux,
                                    uint32_t circ_id, uint8_t reason);
// The DESTROY balance of CMUX, after warning about any disagreement with
// its queue and CHAN's circuit-id map.
int64_t circuitmux_count_queued_destroy_cells(const channel_t *chan,
                                              const circuitmux_t *cmux);
// Releases on CHAN every circuit id whose DESTROY is still queued.
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux,
                                              channel_t *chan);
// Orders two multiplexers by their policy (0 when it cannot).
int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2);

// Fatal unless the counters, the entries and the policy's active set
// agree. Tests and debugging.
void circuitmux_assert_okay(circuitmux_t *cmux);
