// No subsystem declares messages yet and the dispatcher does not exist:
// connecting consumes the builder, and there are no channels to flush.
#include "core/mainloop/mainloop_pubsub.h"

#include "lib/pubsub/pubsub_builder.h"

int vek_mainloop_connect_pubsub(pubsub_builder_t *builder) {
  pubsub_builder_free(builder);
  return 0;
}

void vek_mainloop_connect_pubsub_events(void) {}

int vek_mainloop_set_delivery_strategy(const char *, deliv_strategy_t) {
  return 0;
}
