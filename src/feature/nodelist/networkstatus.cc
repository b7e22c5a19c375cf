// The current and waiting consensus of each flavour, and the parameter
// lookups on the current one.
#include "feature/nodelist/networkstatus.h"

#include <algorithm>
#include <map>
#include <string>

#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/err/util_bug.h"

namespace {
// What tests installed in place of a consensus's parameter line.
std::map<std::string, int32_t, std::less<>> &test_params() {
  static std::map<std::string, int32_t, std::less<>> params;
  return params;
}
}  // namespace

networkstatus_t *&networkstatus_current_slot(consensus_flavor_t flav) {
  static networkstatus_t *current[N_CONSENSUS_FLAVORS];
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  return current[flav];
}

consensus_waiting_for_certs_t &networkstatus_waiting_slot(
    consensus_flavor_t flav) {
  static consensus_waiting_for_certs_t waiting[N_CONSENSUS_FLAVORS];
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  return waiting[flav];
}

networkstatus_t *networkstatus_get_latest_consensus(void) {
  // With none installed there is nothing to choose (and no options need
  // exist yet: early parameter reads come here).
  if (!networkstatus_current_slot(FLAV_NS) &&
      !networkstatus_current_slot(FLAV_MICRODESC))
    return nullptr;
  return networkstatus_current_slot(
      consensus_flavor_t(usable_consensus_flavor()));
}

networkstatus_t *networkstatus_get_latest_consensus_by_flavor(
    consensus_flavor_t flav) {
  if (flav != FLAV_NS && flav != FLAV_MICRODESC)
    return nullptr;
  return networkstatus_current_slot(flav);
}

int networkstatus_get_consensus_method(const networkstatus_t *consensus) {
  return consensus->consensus_method;
}

void networkstatus_free_all(void) {
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    const auto flav = consensus_flavor_t(i);
    networkstatus_vote_free(networkstatus_current_slot(flav));
    consensus_waiting_for_certs_t &waiting = networkstatus_waiting_slot(flav);
    networkstatus_vote_free(waiting.consensus);
    waiting = {};
  }
}

int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val) {
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  if (ns)
    return ns->net_params ? get_net_param_from_list(ns->net_params, name,
                                                    default_val, min_val,
                                                    max_val)
                          : default_val;
  const auto &params = test_params();
  const auto it = params.find(name);
  if (it == params.end())
    return default_val;
  return std::clamp(it->second, min_val, max_val);
}

void networkstatus_set_param_for_testing(const char *name, int32_t value) {
  test_params()[name] = value;
}

void networkstatus_clear_params_for_testing(void) { test_params().clear(); }

