// Outbound connects through proxies: none is made yet, so no proxy
// connect can fail.
#include "core/mainloop/connection.h"

void log_failed_proxy_connection(connection_t *) {}
