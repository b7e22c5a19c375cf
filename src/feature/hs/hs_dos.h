// Denial-of-service defences of introduction points: the per-circuit
// INTRODUCE2 bucket of each service circuit, with rate, burst and on/off
// from the consensus unless the service set its own limits. Main thread
// only.
#pragma once

#include <cstdint>

struct networkstatus_t;
struct or_circuit_t;

// Consensus parameters of the INTRODUCE2 bucket and their defaults.
inline constexpr int32_t HS_DOS_INTRODUCE_DEFAULT_CELL_RATE_PER_SEC = 25;
inline constexpr int32_t HS_DOS_INTRODUCE_DEFAULT_CELL_BURST_PER_SEC = 200;
inline constexpr int32_t HS_DOS_INTRODUCE_ENABLED_DEFAULT = 0;

// Reads the three parameters from the current consensus (start-up).
void hs_dos_init(void);
// On a public relay, re-reads the parameters from NS and applies them to
// every introduction circuit without explicit limits.
void hs_dos_consensus_has_changed(const networkstatus_t *ns);
// Gives the service circuit CIRC the consensus limits with a full bucket.
void hs_dos_setup_default_intro2_defenses(or_circuit_t *circ);
// Whether one more INTRODUCE2 may go to the service circuit S_INTRO_CIRC;
// takes a token. A full bucket of burst B lets B - 1 cells through.
bool hs_dos_can_send_intro2(or_circuit_t *s_intro_circ);
// INTRODUCE2 cells refused by the limits since start-up.
uint64_t hs_dos_get_intro2_rejected_count(void);
