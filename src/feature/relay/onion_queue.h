// The queue of CREATE requests waiting for a free worker slot: one list
// per handshake kind, a room check from the measured handshake cost and a
// delay budget, and a cut-off that cancels requests which waited too long.
// Only ntor requests (types 2 and 3, which share one list) are ever handed
// out; the queue owns each waiting request until then. A queued circuit
// points back at its entry (onion_queue_entry). Main thread only.
#pragma once

#include <cstdint>

struct create_cell_t;
struct networkstatus_t;
struct or_circuit_t;

// Queues CIRC's request ONIONSKIN (a heap create_cell_t). 0 when queued
// (the queue owns ONIONSKIN), -1 when refused (the caller still owns it).
// Adding also cancels the oldest requests of the same list that waited
// onion_queue_wait_cutoff seconds or more, closing their circuits.
int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin);
// The circuit of the oldest waiting ntor request, with its request moved
// to *ONIONSKIN_OUT (the caller frees it); null when none waits.
or_circuit_t *onion_next_task(create_cell_t **onionskin_out);
// How many requests wait in the list of HANDSHAKE_TYPE.
int onion_num_pending(uint16_t handshake_type);
// Takes CIRC's request out of the queue, if it waits there, and cancels
// its worker job. Called when a relay circuit is closed or freed.
void onion_pending_remove(or_circuit_t *circ);
// Drops every waiting request (exit).
void clear_pending_onions(void);
// Reads the queue's tunables from the new consensus NS (null is fatal).
void onion_consensus_has_changed(const networkstatus_t *ns);
