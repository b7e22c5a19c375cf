// No circuit is built yet, so none waits for a better guard or a channel.
#include "core/or/circuitbuild.h"

#include "core/or/circuitlist.h"
#include "lib/log/log.h"

void circuit_upgrade_circuits_from_guard_wait(void) {}

void circuit_n_chan_done(channel_t *, int) {}

int circuit_finish_handshake(origin_circuit_t *, const created_cell_t *) {
  log_warn(LD_PROTOCOL, "got extended when circ already built? Closing.");
  return -END_CIRC_REASON_VEKPROTOCOL;
}

int circuit_send_next_onion_skin(origin_circuit_t *) {
  return -END_CIRC_REASON_INTERNAL;
}

void circuit_log_path(int, uint64_t, const origin_circuit_t *) {}
