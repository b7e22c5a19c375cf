// What the configuration asks of the bridges and managed proxies: whether
// a transport is needed, and registering a managed proxy (which cannot be
// launched yet).
#include <cstring>

#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

bool transport_is_needed(const char *name) {
  for (const bridge_info_t *b :
       smartlist_items<const bridge_info_t>(bridge_list_get())) {
    if (b->transport_name && !strcmp(b->transport_name, name))
      return true;
  }
  return false;
}

void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv,
                        int is_server) {
  (void)transport_list;
  log_notice(LD_PT,
             "This build cannot launch managed %s transport proxies yet; "
             "not starting %s.",
             is_server ? "server" : "client",
             proxy_argv && proxy_argv[0] ? proxy_argv[0] : "(none)");
  for (char **arg = proxy_argv; arg && *arg; ++arg)
    vek_free(*arg);
  vek_free(proxy_argv);
}
