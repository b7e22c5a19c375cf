// Until consensus handling exists there is never a consensus.
#include "feature/nodelist/networkstatus.h"

networkstatus_t *networkstatus_get_latest_consensus(void) { return nullptr; }

int networkstatus_get_consensus_method(const networkstatus_t *) {
  return 0;
}

int router_reload_consensus_networkstatus(void) { return 0; }

void update_networkstatus_downloads(time_t now) { (void)now; }

void update_consensus_networkstatus_fetch_time(time_t now) { (void)now; }

void router_reset_status_download_failures(void) {}

void networkstatus_free_all(void) {}
