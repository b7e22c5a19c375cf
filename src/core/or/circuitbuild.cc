// No circuit is built yet, so none waits for a better guard or a channel.
#include "core/or/circuitbuild.h"

void circuit_upgrade_circuits_from_guard_wait(void) {}

void circuit_n_chan_done(channel_t *, int) {}

int route_len_for_purpose(uint8_t, extend_info_t *) { return 3; }

bool circuit_should_use_vanguards(uint8_t) { return false; }

void circuit_log_path(int, uint64_t, const origin_circuit_t *) {}
