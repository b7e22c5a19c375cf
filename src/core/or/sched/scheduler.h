// The cell scheduler: decides when, and in which order, channels move the
// cells their circuits queued into their connections' output buffers.
// Channels with both cells and room to write wait in one pending heap
// ordered by their multiplexers (so by EWMA counts); one main-loop event
// runs the chosen implementation, which pops channels in that order and
// flushes them. Two implementations sit behind scheduler_t: KIST (run as
// KISTLite: each socket limited by its connection's free buffer space,
// buffers written to the kernel in batches on a run interval of a few
// milliseconds) and Vanilla (each channel flushed as far as it can take,
// at once). The Schedulers option chooses by an ordered preference list.
//
// The scheduler never owns a channel: channels enter and leave the heap
// through the entry points below, and release takes them out for good.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/or/channel/channel_st.h"

struct smartlist_t;
struct timeval;

// The implementation types, as the Schedulers option names them.
enum scheduler_types_t : int {
  SCHEDULER_NONE = -1,
  SCHEDULER_VANILLA = 1,
  SCHEDULER_KIST = 2,
  SCHEDULER_KIST_LITE = 3,
};

// One implementation: a static record of operations. Slots that may be
// null say so.
struct scheduler_t {
  scheduler_types_t type;
  // It becomes the current one (may be null).
  void (*init)(void);
  // It stops being the current one, or the process exits (may be null).
  void (*free_all)(void);
  // Asks for a run: after a channel became pending and after every run.
  void (*schedule)(void);
  // One scheduling pass.
  void (*run)(void);
  // A new consensus arrived (may be null).
  void (*on_new_consensus)(void);
  // CHAN leaves the scheduler for good (may be null).
  void (*on_channel_free)(const channel_t *chan);
  // The options changed (may be null).
  void (*on_new_options)(void);
};

// Life: created once right after the event library, reselected on every
// acceptance of options and every new consensus, freed at exit.
void scheduler_init(void);
void scheduler_conf_changed(void);
void scheduler_notify_networkstatus_changed(void);
void scheduler_free_all(void);

// What channels report. Each moves CHAN between the scheduler states.
// CHAN's connection has room to write.
void scheduler_channel_wants_writes(channel_t *chan);
// Cells were queued for CHAN.
void scheduler_channel_has_waiting_cells(channel_t *chan);
// CHAN entered the maintenance state.
void scheduler_channel_doesnt_want_writes(channel_t *chan);
// CHAN is closing, closed, in error or being freed: it leaves the heap and
// the implementation forgets it.
void scheduler_release_channel(channel_t *chan);

// Helpers shared by the implementations.
// Moves CHAN to NEW_STATE (debug log of the change).
void scheduler_set_channel_state(channel_t *chan,
                                 channel_scheduler_state_t new_state);
// "IDLE", "WAITING_FOR_CELLS", "WAITING_TO_WRITE", "PENDING" or
// "(invalid)".
const char *get_scheduler_state_string(int state);
// The pending heap (null before scheduler_init and after the free).
smartlist_t *get_channels_pending(void);
// Heap order of two channels (negative: C1 is served first).
int scheduler_compare_channels(const void *c1, const void *c2);
// Runs the event after NEXT_RUN, or in the current loop turn.
void scheduler_ev_add(const timeval *next_run);
void scheduler_ev_active(void);
// Rate-limited warning describing CHAN (may be null) and the heap, after
// an inconsistency was reported.
void scheduler_bug_occurred(const channel_t *chan);

// The two implementations and the switches of the KIST object.
const scheduler_t *get_kist_scheduler(void);
const scheduler_t *get_vanilla_scheduler(void);
void scheduler_kist_set_lite_mode(void);
void scheduler_kist_set_full_mode(void);
// Whether kernel socket information can be read: never here.
int scheduler_can_use_kist(void);
// The KIST run interval in milliseconds: the option, else the consensus.
int kist_scheduler_run_interval(void);
