#include "feature/hs/hs_common.h"

// No onion-service state exists before the subsystem is built.
void hs_init(void) {}

void hs_free_all(void) {}
