// Denial-of-service defences of introduction points: the INTRODUCE2 rate
// limits. Main thread only.
//
// Introduction points are not built yet, so no limit is kept.
#pragma once

#include <cstdint>

struct networkstatus_t;
// Installs the default INTRODUCE2 rate limits (start-up). Now: nothing.
void hs_dos_init(void);

// Re-reads the INTRODUCE2 limits from NS. Now: no limit is kept.
void hs_dos_consensus_has_changed(const networkstatus_t *ns);

// INTRODUCE2 cells refused by the limits since start-up. Now: 0.
uint64_t hs_dos_get_intro2_rejected_count(void);
