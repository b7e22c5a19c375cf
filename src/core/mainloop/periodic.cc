// The registry of periodic events and the dispatch that runs one event and
// plans its next run.
#include "core/mainloop/periodic.h"

#include <sys/time.h>

#include <limits>
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/mainloop.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Registered records, not owned; created on first registration.
smartlist_t *the_periodic_events = nullptr;

// A job may ask for at most ten years of 365 days.
constexpr int MAX_INTERVAL = 10 * 365 * 86400;
// The cap of safe_timer_diff, 2592000 seconds; it lies well below MAX_INTERVAL, so a capped result
// passes the dispatcher's range check.
constexpr time_t THIRTY_DAYS = 30 * 86400;

void schedule_in(periodic_event_item_t *item, int seconds) {
  const timeval tv = {seconds, 0};
  mainloop_event_schedule(item->ev, &tv);
}

// Visits the records in the order of registration, and does nothing before the first registration.
template <typename Fn>
void for_each_event(Fn fn) {
  if (!the_periodic_events)
    return;
  for (int i = 0; i < smartlist_len(the_periodic_events); ++i)
    fn(static_cast<periodic_event_item_t *>(
        smartlist_get(the_periodic_events, i)));
}

// Runs one job and plans the next run from its answer. An event keeps going only because each run
// schedules another, so returning early here is what ends a disabled one.
void periodic_event_dispatch(mainloop_event_t *ev, void *data) {
  auto *event = static_cast<periodic_event_item_t *>(data);
  vek_assert(ev == event->ev);

  // Taken before the job runs, so last_action_time records when the job started, not when it
  // finished.
  const time_t now = time(nullptr);
  update_current_time(now);
  const int r = event->callback(now, get_options());

  // Disabled before or inside the job: it is not run again.
  if (!event->enabled)
    return;
  if (r == 0) {
    log_err(LD_BUG, "Invalid return value for periodic event from %s.",
            event->name);
    vek_assert(r != 0);
  }
  // A negative answer skips this branch: the job is retried after a second and last_action_time
  // keeps the last run that did something.
  if (r > 0) {
    event->last_action_time = now;
    vek_assert(r < MAX_INTERVAL);
    schedule_in(event, r);
  } else {
    schedule_in(event, 1);
  }
}

}  // namespace

void periodic_events_register(periodic_event_item_t *item) {
  if (!the_periodic_events)
    the_periodic_events = smartlist_new();
  // A record listed twice would be visited twice by every walk over the registry.
  if (BUG(smartlist_contains(the_periodic_events, item)))
    return;
  smartlist_add(the_periodic_events, item);
}

void periodic_events_connect_all(void) {
  for_each_event([](periodic_event_item_t *item) {
    // Connected records are skipped because connecting twice is fatal; this makes the call
    // repeatable after later registrations.
    if (!item->ev)
      periodic_event_connect(item);
  });
}

void periodic_event_connect(periodic_event_item_t *event) {
  if (event->ev) {
    log_err(LD_BUG, "Initial dispatch should only be done once.");
    vek_assert(!event->ev);
  }
  // The event carries the record's address to the dispatcher, so the record must stay in place as
  // long as its event exists.
  event->ev = mainloop_event_new(periodic_event_dispatch, event);
  vek_assert(event->ev);
}

void periodic_event_enable(periodic_event_item_t *item) {
  vek_assert(item);
  vek_assert(item->ev);
  // Without this return, each rescan would run every enabled event at once and upset its planned
  // time.
  if (item->enabled)
    return;
  item->enabled = 1;
  mainloop_event_activate(item->ev);
}

void periodic_event_disable(periodic_event_item_t *item) {
  // Enabling requires an event, so a record that was never connected leaves here before its null
  // event is used.
  if (!item->enabled)
    return;
  mainloop_event_cancel(item->ev);
  item->enabled = 0;
}

void periodic_event_schedule_and_disable(periodic_event_item_t *item) {
  if (!item->enabled)
    return;
  // Cancelling drops the planned run and activating queues the final one. As enabled is already 0
  // by then, the dispatcher runs the job once and plans nothing more.
  mainloop_event_cancel(item->ev);
  item->enabled = 0;
  mainloop_event_activate(item->ev);
}

void periodic_event_reschedule(periodic_event_item_t *item) {
  if (item->ev && item->enabled)
    schedule_in(item, 1);
}

void periodic_events_reset_all(void) {
  for_each_event(periodic_event_reschedule);
}

periodic_event_item_t *periodic_events_find(const char *name) {
  periodic_event_item_t *found = nullptr;
  for_each_event([&](periodic_event_item_t *item) {
    if (!found && strcmp(item->name, name) == 0)
      found = item;
  });
  return found;
}

void periodic_events_rescan_by_roles(uint32_t roles, bool net_disabled) {
  for_each_event([&](periodic_event_item_t *item) {
    if (!item->ev)
      return;
    // One shared bit is enough: an item for client and relay (1 + 2) matches a relay that is a
    // directory server (2 + 64) through bit 2. A disabled network overrides the match for items
    // that need it.
    const bool wanted =
        (item->roles & roles) != 0 &&
        !(net_disabled && (item->flags & PERIODIC_FLAG_NEEDS_NETWORK));
    if (wanted) {
      log_debug(LD_GENERAL, "Launching periodic event %s", item->name);
      periodic_event_enable(item);
      return;
    }
    if (!item->enabled)
      return;
    log_debug(LD_GENERAL, "Disabling periodic event %s", item->name);
    if (item->flags & PERIODIC_FLAG_RUN_ON_DISABLE)
      periodic_event_schedule_and_disable(item);
    else
      periodic_event_disable(item);
  });
}

void periodic_events_disconnect_all(void) {
  for_each_event([](periodic_event_item_t *item) {
    // Disabling cancels through the event, so it has to come before the event is freed.
    periodic_event_disable(item);
    mainloop_event_free(item->ev);
    item->last_action_time = 0;
  });
  smartlist_free(the_periodic_events);
}

int safe_timer_diff(time_t now, time_t next) {
  // A due or past time gives 1, not 0, because the dispatcher treats 0 from a job as fatal.
  if (now >= next)
    return 1;
  // A time near the smallest value is a caller's arithmetic gone wrong.
  vek_assert(next > std::numeric_limits<time_t>::min() + THIRTY_DAYS);
  // Compared as time_t before narrowing to int, so a distant time cannot overflow: 90 seconds
  // ahead gives 90, 40 days ahead gives 2592000.
  if (next - now > THIRTY_DAYS)
    return int(THIRTY_DAYS);
  return int(next - now);
}
