/*
 * Turns the configured options into yes or no answers about this process's role, most of them
 * built on server_mode.
 */
#include "feature/relay/routermode.h"

#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "feature/relay/relay_ports.h"

bool server_mode(const or_options_t *options) {
  return !options->ClientOnly && options->ORPort_set;
}

bool public_server_mode(const or_options_t *options) {
  return server_mode(options) && !options->BridgeRelay;
}

bool should_record_bridge_info(const or_options_t *options) {
  return options->BridgeRelay && options->BridgeRecordUsageByCountry;
}

bool dir_server_mode(const or_options_t *options) {
  if (!options->DirCache)
    return false;
  // A DirPort is enough by itself, even without an ORPort; otherwise the process must be a relay
  // with the bandwidth for it.
  return options->DirPort_set ||
         (server_mode(options) &&
          router_has_bandwidth_to_be_dirserver(options));
}

bool should_refuse_unknown_exits(const or_options_t *options) {
  // Here -1 means auto: an explicit 0 or 1 wins over the consensus.
  if (options->RefuseUnknownExits != -1)
    return options->RefuseUnknownExits != 0;
  return networkstatus_get_param(nullptr, "refuseunknownexits", 1, 0, 1) != 0;
}

bool router_can_extend_over_ipv6(const or_options_t *options) {
  return server_mode(options) && routerconf_has_ipv6_orport(options);
}
