// Until consensus handling exists there is never a consensus.
#include "feature/nodelist/networkstatus.h"

#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"

networkstatus_t *networkstatus_get_latest_consensus(void) { return nullptr; }

int router_reload_consensus_networkstatus(void) { return 0; }

void update_networkstatus_downloads(time_t now) { (void)now; }

void update_consensus_networkstatus_fetch_time(time_t now) { (void)now; }

void router_reset_status_download_failures(void) {}

void networkstatus_free_all(void) {}

int usable_consensus_flavor(void) { return FLAV_MICRODESC; }

networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t, int) {
  return nullptr;
}

// No consensus exists to be live.
bool networkstatus_consensus_reasonably_live(const networkstatus_t *,
                                             time_t) {
  return false;
}

bool networkstatus_consensus_is_bootstrapping(time_t) { return true; }

int should_delay_dir_fetches(const or_options_t *options,
                             const char **msg_out) {
  const char *why = nullptr;
  if (options->DisableNetwork)
    why = "DisableNetwork is set.";
  else if (we_are_hibernating())
    why = "We are hibernating or shutting down.";
  if (msg_out)
    *msg_out = why;
  return why ? 1 : 0;
}

int32_t networkstatus_get_param(const networkstatus_t *, const char *,
                                int32_t default_val, int32_t, int32_t) {
  return default_val;
}

bool networkstatus_consensus_is_already_downloading(const char *) {
  return false;
}
