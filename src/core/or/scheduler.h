// The cell scheduler: decides which channel writes its queued cells next.
// Main thread only.
//
// Not built yet: no channel queues cells, so there is nothing to schedule;
// the calls below keep the life of the scheduler (init once before the first
// options are acted on, reconfigure on every change, free at exit).
#pragma once

struct channel_t;

// Creates the scheduler state once, before the first options are acted
// on (debug "Initting scheduler").
void scheduler_init(void);
// Re-reads the scheduler options after every options change. Now: one
// scheduler, nothing to switch.
void scheduler_conf_changed(void);
// Frees the scheduler state (exit; debug "Shutting down scheduler").
void scheduler_free_all(void);
// CHAN has cells waiting: schedules it to write. Now: nothing to schedule.
void scheduler_channel_has_waiting_cells(channel_t *chan);
// CHAN can take cells / can take none for now / is closing and leaves the
// scheduler. Now: nothing is scheduled, so nothing changes.
void scheduler_channel_wants_writes(channel_t *chan);
void scheduler_channel_doesnt_want_writes(channel_t *chan);
void scheduler_release_channel(channel_t *chan);

// A new consensus may change the scheduler's parameters. Now: nothing is
// scheduled.
void scheduler_notify_networkstatus_changed(void);
