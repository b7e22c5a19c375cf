#include "core/or/channeltls.h"

void channel_tls_free_all(void) {}

channel_t *channel_tls_to_base(channel_tls_t *chan) {
  return chan ? &chan->base_ : nullptr;
}

void channel_tls_forget_conn(channel_tls_t *chan) { chan->conn = nullptr; }
