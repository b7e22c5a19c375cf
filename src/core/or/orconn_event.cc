// Nothing is published on the "orconn" channel yet.
#include "core/or/orconn_event.h"

int orconn_add_pubsub(pubsub_connector_t *) { return 0; }
