// No descriptor is built yet, so no warning is remembered and nothing is
// held.
#include "feature/relay/router.h"

void router_reset_warnings(void) {}

void router_free_all(void) {}
