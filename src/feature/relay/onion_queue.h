// The queue of CREATE cells waiting for a worker thread. Main thread only.
//
// Not built yet: no CREATE is ever queued, so removing finds nothing and
// no worker job is cancelled.
#pragma once

struct networkstatus_t;
struct or_circuit_t;

// Takes CIRC out of the queue and cancels its worker job.
void onion_pending_remove(or_circuit_t *circ);

// Re-reads the queue's consensus parameters from NS. Now: nothing queued.
void onion_consensus_has_changed(const networkstatus_t *ns);
