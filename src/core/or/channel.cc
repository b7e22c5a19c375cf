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

void channel_update_bad_for_new_circs(const char *, bool) {}

void channel_check_for_duplicates(void) {}

void channel_unlink_all_circuits(channel_t *, smartlist_t *) {}
void channel_run_cleanup(void) {}
void channel_listener_run_cleanup(void) {}

void channel_note_establishment_cancelled(channel_t *) {}
void channel_close_for_error(channel_t *) {}
bool channel_is_closed_or_error(const channel_t *) { return true; }
