// No circuit is counted yet.
#include "feature/client/circpathbias.h"

#include <array>

const char *pathbias_state_to_string(uint8_t state) {
  constexpr std::array<const char *, 7> names = {
      "new",          "build attempted", "build succeeded", "use attempted",
      "use succeeded", "use failed",     "already counted"};
  return state < names.size() ? names[state] : "unknown";
}

int pathbias_count_build_attempt(origin_circuit_t *) { return 0; }

void pathbias_count_build_success(origin_circuit_t *) {}

void pathbias_count_timeout(origin_circuit_t *) {}

void pathbias_count_use_attempt(origin_circuit_t *) {}

int pathbias_check_close(origin_circuit_t *, int) { return 0; }

int pathbias_check_probe_response(circuit_t *, const relay_msg_t *) {
  return -1;
}

void pathbias_count_valid_cells(circuit_t *, const relay_msg_t *) {}

void pathbias_mark_use_success(origin_circuit_t *) {}
void pathbias_mark_use_rollback(origin_circuit_t *) {}
