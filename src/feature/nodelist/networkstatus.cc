// Until consensus handling exists there is never a consensus.
#include "feature/nodelist/networkstatus.h"

networkstatus_t *networkstatus_get_latest_consensus(void) { return nullptr; }

int32_t networkstatus_get_param(const networkstatus_t *, const char *,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val) {
  if (default_val < min_val)
    return min_val;
  return default_val > max_val ? max_val : default_val;
}

int networkstatus_get_consensus_method(const networkstatus_t *) {
  return 0;
}

int router_reload_consensus_networkstatus(void) { return 0; }

void update_networkstatus_downloads(time_t now) { (void)now; }

void update_consensus_networkstatus_fetch_time(time_t now) { (void)now; }

void router_reset_status_download_failures(void) {}

void networkstatus_free_all(void) {}
