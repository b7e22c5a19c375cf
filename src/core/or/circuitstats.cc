// No circuit is built yet, so there is nothing to learn and nothing to
// write: the state's histogram survives until it can be continued.
#include "core/or/circuitstats.h"

struct circuit_build_times_t {
  int unused;
};

namespace {
circuit_build_times_t circ_times;
}  // namespace

const circuit_build_times_t *get_circuit_build_times(void) {
  return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void) {
  return &circ_times;
}

int circuit_build_times_parse_state(circuit_build_times_t *cbt,
                                    or_state_t *state) {
  (void)cbt;
  (void)state;
  return 0;
}

void circuit_build_times_update_state(const circuit_build_times_t *cbt,
                                      or_state_t *state) {
  (void)cbt;
  (void)state;
}
