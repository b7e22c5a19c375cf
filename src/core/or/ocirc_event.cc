// Nothing is published on the "ocirc" channel yet.
#include "core/or/ocirc_event.h"

int ocirc_add_pubsub(pubsub_connector_t *) { return 0; }
