#include "feature/client/dnsserv.h"

void dnsserv_close_listener(connection_t *) {}
