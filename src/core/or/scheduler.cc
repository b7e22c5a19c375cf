// The scheduler's life without channels to schedule: nothing is created
// but the record that it was started.
#include "core/or/scheduler.h"

#include "lib/log/log.h"

void scheduler_init(void) { log_debug(LD_SCHED, "Initting scheduler"); }

void scheduler_conf_changed(void) {}

void scheduler_free_all(void) {
  log_debug(LD_SCHED, "Shutting down scheduler");
}

void scheduler_channel_has_waiting_cells(channel_t *) {}
void scheduler_channel_wants_writes(channel_t *) {}
void scheduler_channel_doesnt_want_writes(channel_t *) {}
void scheduler_release_channel(channel_t *) {}

void scheduler_notify_networkstatus_changed(void) {}
