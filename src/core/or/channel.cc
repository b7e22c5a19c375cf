// No channel or listener exists yet, so the lists these walk are empty.
#include "core/or/channel.h"

#include "lib/log/log.h"

void channel_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channels to dump");
}

void channel_listener_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channel listeners to dump");
}

void channel_free_all(void) {}

void channel_note_establishment_cancelled(channel_t *) {}
