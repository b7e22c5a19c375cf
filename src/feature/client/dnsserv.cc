// No DNS request is served yet.
#include "feature/client/dnsserv.h"

void dnsserv_configure_listener(connection_t *) {}

void dnsserv_close_listener(connection_t *) {}

// ---- Client streams ----
void dnsserv_resolved(entry_connection_t *, int, size_t, const uint8_t *,
                      int) {}
