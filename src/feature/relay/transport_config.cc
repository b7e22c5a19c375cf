#include "feature/relay/transport_config.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"

int options_validate_server_transport(const or_options_t *old_options,
                                      const or_options_t *options, char **msg) {
  (void)old_options;
  *msg = nullptr;
  if (options->ServerTransportPlugin && !server_mode(options)) {
    log_notice(LD_GENERAL,
               "Vek is not configured as a relay but you specified a "
               "ServerTransportPlugin line (%s). The ServerTransportPlugin "
               "line will be ignored.",
               escaped(options->ServerTransportPlugin->value));
  }
  if (options->ServerTransportListenAddr && !options->ServerTransportPlugin) {
    log_notice(LD_GENERAL,
               "You need at least a single managed-proxy to specify a "
               "transport listen address. The ServerTransportListenAddr line "
               "will be ignored.");
  }
  return 0;
}
