// The scheduler core: choosing the implementation, the channels' scheduler
// states and the pending heap, and the main-loop event that runs a pass.
#include "core/or/sched/scheduler.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler_internal.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The implementation in use; null before the first selection.
const scheduler_t *the_scheduler = nullptr;
// Channels with cells and room, ordered by scheduler_compare_channels.
smartlist_t *channels_pending = nullptr;
// Runs the current implementation's pass.
mainloop_event_t *run_sched_ev = nullptr;

// The most recent request for a pass, with a running count; scheduler_free_all does not reset it.
scheduler_run_request_t last_request = {};

// A null DELAY stands for an immediate run. Microseconds are cut to whole milliseconds, so 1 s and
// 2500 us is recorded as 1002.
void note_run_request(const timeval *delay) {
  last_request.immediate = delay == nullptr;
  last_request.delay_msec =
      delay ? int64_t(delay->tv_sec) * 1000 + delay->tv_usec / 1000 : 0;
  ++last_request.count;
}

// Where the heap functions find a channel's own slot number, which allows removal without a
// search. The field is -1 while the channel is outside the heap.
constexpr ptrdiff_t HEAP_IDX_OFFSET = offsetof(channel_t, sched_heap_idx);

const char *scheduler_type_name(scheduler_types_t type) {
  switch (type) {
    case SCHEDULER_VANILLA: return "Vanilla";
    case SCHEDULER_KIST: return "KIST";
    case SCHEDULER_KIST_LITE: return "KISTLite";
    default: return "(none)";
  }
}

// Runs one pass, then lets the implementation arrange the next, so a pass that leaves work behind
// can be followed by another.
void scheduler_evt_callback(mainloop_event_t *, void *) {
  log_debug(LD_SCHED, "Scheduler event callback called");
  vek_assert(the_scheduler);
  vek_assert(the_scheduler->run);
  vek_assert(the_scheduler->schedule);
  the_scheduler->run();
  the_scheduler->schedule();
}

// The first usable entry of the Schedulers option; null when none is.
const scheduler_t *select_from_options(void) {
  const or_options_t *options = get_options();
  if (!options->Schedulers_) return nullptr;
  // The order of the option is the order of preference. A continue inside the switch goes on to
  // the next entry of this loop.
  for (const int *type : smartlist_items<const int>(options->Schedulers_)) {
    switch (*type) {
      case SCHEDULER_KIST:
        if (!scheduler_can_use_kist()) {
          log_info(LD_SCHED, "Scheduler type KIST not built in");
          continue;
        }
        // Both KIST types use get_kist_scheduler and differ in the mode set just before it.
        scheduler_kist_set_full_mode();
        return get_kist_scheduler();
      case SCHEDULER_KIST_LITE:
        scheduler_kist_set_lite_mode();
        return get_kist_scheduler();
      case SCHEDULER_VANILLA:
        return get_vanilla_scheduler();
      default:
        continue;
    }
  }
  return nullptr;
}

// Chooses the implementation the options ask for; exits the process when
// none of them is usable.
void select_scheduler(void) {
  // Read before select_from_options, which may already switch the KIST mode as it chooses.
  const scheduler_types_t old_type =
      the_scheduler ? the_scheduler->type : SCHEDULER_NONE;
  const scheduler_t *chosen = select_from_options();
  if (!chosen) {
    log_err(LD_SCHED,
            "Vek was unable to select a scheduler type. Please make sure "
            "Schedulers is correctly configured with what Vek does "
            "support.");
    exit(1);  // NOLINT: nothing can move cells without a scheduler
  }
  // The old implementation releases its state before the new one is set up. If the choice is the
  // same object, neither hook runs and its state survives, as in a configuration change that
  // leaves Schedulers alone.
  if (chosen != the_scheduler) {
    if (the_scheduler && the_scheduler->free_all) the_scheduler->free_all();
    the_scheduler = chosen;
    if (the_scheduler->init) the_scheduler->init();
  }
  // Compares types and not pointers, since the two KIST types are reached through the same getter.
  if (the_scheduler->type != old_type)
    log_info(LD_SCHED, "Scheduler type %s has been enabled.",
             scheduler_type_name(the_scheduler->type));
}

// The entry points refuse a null channel or a scheduler not yet made; each
// fault is logged the first time only (a cell queued before the scheduler
// exists would otherwise log a report with a backtrace per cell).
bool entry_is_usable(const channel_t *chan) {
  IF_BUG_ONCE(!chan) { return false; }
  IF_BUG_ONCE(!channels_pending) { return false; }
  return true;
}

// A channel may be in the heap once. If its index shows it is already there, the heap is left
// alone and the state is logged.
void push_pending(channel_t *chan) {
  if (!BUG(chan->sched_heap_idx != -1)) {
    smartlist_pqueue_add(channels_pending, scheduler_compare_channels,
                         HEAP_IDX_OFFSET, chan);
  } else {
    scheduler_bug_occurred(chan);
  }
}

// CHAN must be in the heap; callers establish this from its state or its heap index.
void remove_pending(channel_t *chan) {
  smartlist_pqueue_remove(channels_pending, scheduler_compare_channels,
                          HEAP_IDX_OFFSET, chan);
}

void request_run(void) {
  if (the_scheduler && the_scheduler->schedule) the_scheduler->schedule();
}

// CHAN gained one of the two things it needs to write (room or cells):
// from IDLE it waits for the other one; from LACKING_IT, the state that
// waited for this one, it becomes pending and a run is asked for.
void become_ready(channel_t *chan, channel_scheduler_state_t waiting,
                  channel_scheduler_state_t lacking_it) {
  if (!entry_is_usable(chan)) return;
  // For example, a channel that gets room while IDLE moves to WAITING_FOR_CELLS, and when cells
  // arrive it turns PENDING. In the remaining states, already waiting for the other thing or
  // already PENDING, nothing changes, so repeated notices do not push the channel twice.
  if (chan->scheduler_state == SCHED_CHAN_IDLE) {
    scheduler_set_channel_state(chan, waiting);
  } else if (chan->scheduler_state == lacking_it) {
    scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
    push_pending(chan);
    request_run();
  }
}

size_t outbuf_len_of(const channel_t *chan) {
  // The magic must be checked before the downcast, which is valid for TLS channels only; other
  // kinds report 0.
  if (chan->magic != TLS_CHAN_MAGIC) return 0;
  const or_connection_t *conn = channel_tls_from_base_const(chan)->conn;
  return conn ? buf_datalen(conn->base_.outbuf) : 0;
}

}  // namespace

void scheduler_init(void) {
  log_debug(LD_SCHED, "Initting scheduler");
  if (BUG(run_sched_ev)) {
    log_warn(LD_SCHED,
             "We should not already have a libevent scheduler event."
             "I'll clean the old one up, but this is odd.");
    mainloop_event_free(run_sched_ev);
  }
  // The event and the pending list are created before select_scheduler, because that may call an
  // implementation's init hook, and scheduler_ev_add and scheduler_ev_active assert that the event
  // exists.
  run_sched_ev = mainloop_event_new(scheduler_evt_callback, nullptr);
  if (!channels_pending) channels_pending = smartlist_new();
  select_scheduler();
}

// Selecting first means the notice goes to the implementation the new options ask for, after its
// init. The pointer cannot be null afterwards, as select_scheduler exits when it finds none.
void scheduler_conf_changed(void) {
  select_scheduler();
  if (the_scheduler->on_new_options) the_scheduler->on_new_options();
}

void scheduler_notify_networkstatus_changed(void) {
  select_scheduler();
  if (the_scheduler->on_new_consensus) the_scheduler->on_new_consensus();
}

// The event goes first, so that its callback cannot fire once the_scheduler is null.
void scheduler_free_all(void) {
  log_debug(LD_SCHED, "Shutting down scheduler");
  mainloop_event_free(run_sched_ev);
  // The channels in the heap belong to the channel registries.
  smartlist_free(channels_pending);
  // With the list null, entry_is_usable turns away late calls about channels.
  channels_pending = nullptr;
  if (the_scheduler && the_scheduler->free_all) the_scheduler->free_all();
  the_scheduler = nullptr;
}

// CHAN has room: IDLE becomes WAITING_FOR_CELLS, and WAITING_TO_WRITE becomes PENDING.
void scheduler_channel_wants_writes(channel_t *chan) {
  become_ready(chan, SCHED_CHAN_WAITING_FOR_CELLS,
               SCHED_CHAN_WAITING_TO_WRITE);
}

// The mirror case, where CHAN has cells: IDLE becomes WAITING_TO_WRITE, and WAITING_FOR_CELLS
// becomes PENDING.
void scheduler_channel_has_waiting_cells(channel_t *chan) {
  become_ready(chan, SCHED_CHAN_WAITING_TO_WRITE,
               SCHED_CHAN_WAITING_FOR_CELLS);
}

// CHAN has no more room. A PENDING channel still has its cells, so it falls back to
// WAITING_TO_WRITE and not to IDLE. The other two states already mean there is no room and stay as
// they are.
void scheduler_channel_doesnt_want_writes(channel_t *chan) {
  if (!entry_is_usable(chan)) return;
  if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS) {
    scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
  } else if (chan->scheduler_state == SCHED_CHAN_PENDING) {
    remove_pending(chan);
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
  }
}

void scheduler_release_channel(channel_t *chan) {
  if (!entry_is_usable(chan)) return;
  // Goes by the heap index and not the state, so no pointer to CHAN stays in the heap whatever its
  // state says.
  if (chan->sched_heap_idx != -1) remove_pending(chan);
  if (the_scheduler && the_scheduler->on_channel_free)
    the_scheduler->on_channel_free(chan);
  scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
}

// Records and logs the state but does not touch the heap; a caller that enters or leaves PENDING
// must also push or remove the channel.
void scheduler_set_channel_state(channel_t *chan,
                                 channel_scheduler_state_t new_state) {
  log_debug(LD_SCHED, "chan %" PRIu64 " changed from scheduler state %s to %s",
            chan->global_identifier,
            get_scheduler_state_string(chan->scheduler_state),
            get_scheduler_state_string(new_state));
  chan->scheduler_state = new_state;
}

const char *get_scheduler_state_string(int state) {
  switch (state) {
    case SCHED_CHAN_IDLE: return "IDLE";
    case SCHED_CHAN_WAITING_FOR_CELLS: return "WAITING_FOR_CELLS";
    case SCHED_CHAN_WAITING_TO_WRITE: return "WAITING_TO_WRITE";
    case SCHED_CHAN_PENDING: return "PENDING";
    default: return "(invalid)";
  }
}

// Hands out the list itself, not a copy; it is null before scheduler_init and after
// scheduler_free_all.
smartlist_t *get_channels_pending(void) { return channels_pending; }

int scheduler_compare_channels(const void *c1_, const void *c2_) {
  auto *c1 = static_cast<channel_t *>(const_cast<void *>(c1_));
  auto *c2 = static_cast<channel_t *>(const_cast<void *>(c2_));
  vek_assert(c1);
  vek_assert(c2);
  if (c1 == c2) return 0;
  // A channel without a multiplexer has nothing to compare and ties with every other.
  if (!c1->cmux || !c2->cmux) return 0;
  const circuitmux_policy_t *p1 = circuitmux_get_policy(c1->cmux);
  const circuitmux_policy_t *p2 = circuitmux_get_policy(c2->cmux);
  if (p1 == p2) return circuitmux_compare_muxes(c1->cmux, c2->cmux);
  // Different policies: an arbitrary but fixed order, their identity.
  return reinterpret_cast<uintptr_t>(p1) < reinterpret_cast<uintptr_t>(p2)
             ? -1
             : 1;
}

// NEXT_RUN is a delay from now, not a clock time. The request is recorded before it is handed to
// the event loop, so it counts even if scheduling fails.
void scheduler_ev_add(const timeval *next_run) {
  vek_assert(run_sched_ev);
  vek_assert(next_run);
  note_run_request(next_run);
  if (BUG(mainloop_event_schedule(run_sched_ev, next_run) < 0)) {
    log_warn(LD_SCHED,
             "Adding to libevent failed. Next run time was set to: "
             "%ld.%06ld",
             static_cast<long>(next_run->tv_sec),
             static_cast<long>(next_run->tv_usec));
  }
}

void scheduler_ev_active(void) {
  vek_assert(run_sched_ev);
  note_run_request(nullptr);
  mainloop_event_activate(run_sched_ev);
}

// Logs the scheduler's view of CHAN, which may be null, and changes no scheduler state.
void scheduler_bug_occurred(const channel_t *chan) {
  char buf[128];
  if (chan) {
    const unsigned cells = chan->cmux ? circuitmux_num_cells(chan->cmux) : 0;
    snprintf(buf, sizeof buf,
             "Channel %" PRIu64 " in state %s and scheduler state %s."
             " Num cells on cmux: %d. Connection outbuf len: %lu.",
             chan->global_identifier, channel_state_to_string(chan->state),
             get_scheduler_state_string(chan->scheduler_state), int(cells),
             static_cast<unsigned long>(outbuf_len_of(chan)));
  }
  // One limiter serves all channels, with an interval of 60 seconds. A null result means this
  // message is to be dropped; otherwise the string is appended to the message and freed here.
  static ratelim_t rlimit = ratelim_init(60);
  char *suppressed = rate_limit_log(&rlimit, approx_time());
  if (!suppressed) return;
  const int n_pending = channels_pending ? smartlist_len(channels_pending) : 0;
  const bool in_heap = chan && chan->sched_heap_idx != -1;
  log_warn(LD_BUG, "%s Num pending channels: %d. Channel in pending list: %s.%s",
           chan ? buf : "No channel in bug context.", n_pending,
           in_heap ? "yes" : "no", suppressed);
  vek_free(suppressed);
}

const scheduler_t *scheduler_get_current(void) { return the_scheduler; }

// Points at the live record, which the next request overwrites; copy it to compare two requests.
const scheduler_run_request_t *scheduler_last_run_request(void) {
  return &last_request;
}
