// Circuit padding machines: the built-in machines that shape traffic on
// onion-service circuits, their registry and their consensus parameters.
// The module owns the machine lists. Main thread only.
//
// Now no machine is built or registered and no circuit is padded; the
// machines arrive with circuit padding.
#pragma once

struct networkstatus_t;

// Builds the built-in machines at start-up. Now: none are built.
void circpad_machines_init(void);
// Installs the padding parameters of CONSENSUS (defaults when null). Now:
// nothing reads them, so nothing is stored.
void circpad_new_consensus_params(const networkstatus_t *consensus);
// Frees the machine lists at exit. Now: there are none.
void circpad_machines_free(void);
// Frees whatever circuit-padding state is left at exit. Now: none.
void circpad_free_all(void);
