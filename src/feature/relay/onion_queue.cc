// No CREATE is queued yet (see the header).
#include "feature/relay/onion_queue.h"

void onion_pending_remove(or_circuit_t *) {}

void onion_consensus_has_changed(const networkstatus_t *) {}
