// The queue of CREATE cells waiting for a worker thread. Main thread only.
//
// Not built yet: no CREATE is ever queued, so removing finds nothing and
// no worker job is cancelled.
#pragma once

struct or_circuit_t;

// Takes CIRC out of the queue and cancels its worker job.
void onion_pending_remove(or_circuit_t *circ);
