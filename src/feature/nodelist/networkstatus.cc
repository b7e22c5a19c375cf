// Until consensus handling exists there is never a consensus.
#include "feature/nodelist/networkstatus.h"

#include <algorithm>
#include <map>
#include <string>

namespace {
// What tests installed in place of a consensus's parameter line.
std::map<std::string, int32_t, std::less<>> &test_params() {
  static std::map<std::string, int32_t, std::less<>> params;
  return params;
}
}  // namespace

networkstatus_t *networkstatus_get_latest_consensus(void) { return nullptr; }

int networkstatus_get_consensus_method(const networkstatus_t *) {
  return 0;
}

int router_reload_consensus_networkstatus(void) { return 0; }

void update_networkstatus_downloads(time_t now) { (void)now; }

void update_consensus_networkstatus_fetch_time(time_t now) { (void)now; }

void router_reset_status_download_failures(void) {}

void networkstatus_free_all(void) {}

int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val) {
  (void)ns;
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
