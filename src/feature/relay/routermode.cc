#include "feature/relay/routermode.h"

#include "app/config/or_options_st.h"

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
  return options->DirPort_set || (server_mode(options) && options->DirCache);
}
