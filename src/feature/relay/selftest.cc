// No self-test circuit is built yet.
#include "feature/relay/selftest.h"

#include "app/config/or_options_st.h"

bool router_orport_seems_reachable(const or_options_t *options, int) {
  return options->AssumeReachable || options->BridgeRelay;
}

void router_orport_found_reachable(int) {}

void router_do_reachability_checks(void) {}

void router_reset_reachability(void) {}

void router_perform_bandwidth_test(int, time_t) {}
