#include "feature/hs/hs_client.h"

void hs_client_purge_state(void) {}
