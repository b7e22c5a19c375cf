// Until consensus handling exists there is never a consensus.
#include "feature/nodelist/networkstatus.h"

#include <algorithm>
#include <map>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"

namespace {
// What tests installed in place of a consensus's parameter line.
std::map<std::string, int32_t, std::less<>> &test_params() {
  static std::map<std::string, int32_t, std::less<>> params;
  return params;
}
}  // namespace

networkstatus_t *networkstatus_get_latest_consensus(void) { return nullptr; }

networkstatus_t *networkstatus_get_latest_consensus_by_flavor(
    consensus_flavor_t) {
  return nullptr;
}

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

bool we_want_to_fetch_unknown_auth_certs(const or_options_t *options) {
  return dir_server_mode(options) || options->FetchUselessDescriptors;
}

bool networkstatus_consensus_can_use_multiple_directories(
    const or_options_t *options) {
  return !public_server_mode(options);
}

bool networkstatus_consensus_can_use_extra_fallbacks(
    const or_options_t *options) {
  return !options->UseBridges &&
         smartlist_len(router_get_fallback_dir_servers()) >
             smartlist_len(router_get_trusted_dir_servers());
}

void networkstatus_note_certs_arrived(const char *source_dir) {
  (void)source_dir;
}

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

bool networkstatus_consensus_is_already_downloading(const char *) {
  return false;
}
