// The relay acts have nothing to act on until the key store, accounting,
// the statistics collectors, the descriptor and the DoS defences exist:
// each succeeds without effect.
#include "feature/relay/relay_config.h"

#include "lib/log/log.h"

int options_act_relay(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_relay_accounting(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_bridge_stats(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_relay_bandwidth(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_relay_stats(const or_options_t *, const or_options_t *,
                            bool *) {
  return 0;
}

int options_act_relay_desc(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_relay_dos(const or_options_t *, const or_options_t *) {
  return 0;
}

int options_act_relay_dir(const or_options_t *, const or_options_t *) {
  return 0;
}

void options_act_relay_stats_msg(void) {
  log_notice(LD_CONFIG,
             "Configured to measure statistics. Look for the *-stats files "
             "that will first be written to the data directory in 24 hours "
             "from now.");
}

void relay_config_free_all(void) {}
