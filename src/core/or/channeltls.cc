#include "core/or/channeltls.h"

void channel_tls_free_all(void) {}
