// No circuit is counted yet.
#include "feature/client/circpathbias.h"

#include <array>

#include "app/config/or_options_st.h"
#include "feature/client/entry_guard_st.h"
#include "feature/nodelist/networkstatus.h"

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

double pathbias_get_extreme_rate(const or_options_t *options) {
  if (options->PathBiasExtremeRate >= 0.0)
    return options->PathBiasExtremeRate;
  return networkstatus_get_param(nullptr, "pb_extremepct", 30, 0, 100) /
         100.0;
}

double pathbias_get_extreme_use_rate(const or_options_t *options) {
  if (options->PathBiasExtremeUseRate >= 0.0)
    return options->PathBiasExtremeUseRate;
  return networkstatus_get_param(nullptr, "pb_extremeusepct", 60, 0, 100) /
         100.0;
}

bool pathbias_get_dropguards(const or_options_t *options) {
  if (options->PathBiasDropGuards >= 0)
    return options->PathBiasDropGuards;
  return networkstatus_get_param(nullptr, "pb_dropguards", 0, 0, 1);
}

double pathbias_get_close_success_count(const entry_guard_t *guard) {
  return guard->pb.successful_circuits_closed;
}

double pathbias_get_use_success_count(const entry_guard_t *guard) {
  return guard->pb.use_successes;
}
