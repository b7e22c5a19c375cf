// No circuit is built yet, so none waits for a better guard or a channel.
#include "core/or/circuitbuild.h"

void circuit_upgrade_circuits_from_guard_wait(void) {}

void circuit_n_chan_done(channel_t *, int) {}
