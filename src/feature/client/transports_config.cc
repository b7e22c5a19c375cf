// The least the configuration needs of the transport registry and the
// managed proxies, until they are built.
#include "feature/client/transports.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

bool transport_is_needed(const char *name) {
  (void)name;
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

int transport_add_from_config(const vek_addr_t *addr, uint16_t port,
                              const char *name, int socks_ver) {
  log_info(LD_PT, "Transport %s (SOCKS kind %d) at %s noted; this build "
                  "keeps no transport registry yet.",
           name, socks_ver, fmt_addrport(addr, port));
  return 0;
}
