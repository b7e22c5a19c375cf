#include "feature/hs/hs_dos.h"

// Without introduction points there is no rate to limit.
void hs_dos_init(void) {}

void hs_dos_consensus_has_changed(const networkstatus_t *) {}

uint64_t hs_dos_get_intro2_rejected_count(void) { return 0; }
