#include "core/or/channeltls.h"

void channel_tls_free_all(void) {}
channel_t *channel_tls_to_base(channel_tls_t *) { return nullptr; }
void channel_tls_forget_conn(channel_tls_t *) {}
