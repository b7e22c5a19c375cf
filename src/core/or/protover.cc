// No subprotocol list is cached yet.
#include "core/or/protover.h"

void protover_free_all(void) {}
