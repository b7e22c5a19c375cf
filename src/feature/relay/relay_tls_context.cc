// Until the relay key store exists there is no context of our own to
// rebuild.
#include "feature/relay/relay_tls_context.h"

int router_initialize_tls_context(void) { return 0; }
