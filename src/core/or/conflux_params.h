// The multipath (conflux) settings read from the consensus. Main thread
// only.
//
// Not built yet: multipath circuits; no setting is read or kept.
#pragma once

struct networkstatus_t;

// Re-reads the multipath settings from consensus NS. Now: nothing to read.
void conflux_params_new_consensus(const networkstatus_t *ns);
