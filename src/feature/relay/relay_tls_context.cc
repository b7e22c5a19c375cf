// Until the relay key store exists only a client has a usable (empty) TLS
// context.
#include "feature/relay/relay_tls_context.h"

#include "app/config/config.h"
#include "feature/relay/routermode.h"

int router_initialize_tls_context(void) {
  return server_mode(get_options()) ? -1 : 0;
}
