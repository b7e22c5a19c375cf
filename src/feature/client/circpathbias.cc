// No circuit is counted yet.
#include "feature/client/circpathbias.h"

int pathbias_count_build_attempt(origin_circuit_t *) { return 0; }

void pathbias_count_build_success(origin_circuit_t *) {}

void pathbias_count_timeout(origin_circuit_t *) {}

void pathbias_count_use_attempt(origin_circuit_t *) {}

int pathbias_check_close(origin_circuit_t *, int) { return 0; }

int pathbias_check_probe_response(circuit_t *, const relay_msg_t *) {
  return -1;
}

void pathbias_count_valid_cells(circuit_t *, const relay_msg_t *) {}

// ---- socks ----
void pathbias_mark_use_success(origin_circuit_t *) {}
