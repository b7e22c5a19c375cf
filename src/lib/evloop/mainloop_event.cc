// Deferred callbacks run by the loop, and repeating timers.
#include <event2/event.h>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/compat_libevent_internal.h"
#include "lib/malloc/malloc.h"

struct mainloop_event_t {
  event *ev;  // owned
  mainloop_event_cb_t cb;
  void *userdata;  // borrowed
};

struct periodic_timer_t {
  event *ev;  // owned; a persistent timeout
  periodic_timer_cb_t cb;
  void *data;  // borrowed
};

namespace {

// Nothing here reads mev after the call, so the handle is not touched again if the callback frees
// it.
void mainloop_event_cb(evutil_socket_t, short, void *arg) {
  auto *mev = static_cast<mainloop_event_t *>(arg);
  mev->cb(mev, mev->userdata);
}

// Ends the current loop pass once the callback has run.
void mainloop_event_postloop_cb(evutil_socket_t, short, void *arg) {
  // Activation only queues the rescan event; it does not run it here. The callback below therefore
  // still completes before the rescan event gets its turn.
  event_active(vek_libevent_rescan_event_(), EV_READ, 1);
  mainloop_event_cb(-1, 0, arg);
}

mainloop_event_t *mainloop_event_new_impl(bool postloop,
                                          mainloop_event_cb_t cb,
                                          void *userdata) {
  vek_assert(cb);
  event_base *base = vek_libevent_get_base();
  auto *mev = vek_new_zero<mainloop_event_t>();
  // With descriptor -1 and no EV_PERSIST, the event fires only when activated or when a timeout
  // expires, and once per request. Setting cb and userdata afterwards is fine because the event is
  // not pending yet.
  mev->ev = event_new(base, -1, 0,
                      postloop ? mainloop_event_postloop_cb : mainloop_event_cb,
                      mev);
  vek_assert(mev->ev);
  mev->cb = cb;
  mev->userdata = userdata;
  return mev;
}

void periodic_timer_cb(evutil_socket_t, short, void *arg) {
  auto *timer = static_cast<periodic_timer_t *>(arg);
  timer->cb(timer, timer->data);
}

}  // namespace

mainloop_event_t *mainloop_event_new(mainloop_event_cb_t cb, void *userdata) {
  return mainloop_event_new_impl(false, cb, userdata);
}

mainloop_event_t *mainloop_event_postloop_new(mainloop_event_cb_t cb,
                                              void *userdata) {
  return mainloop_event_new_impl(true, cb, userdata);
}

// The callback runs later from the loop, not inside this call. Activating again before it has run
// still gives one run. EV_READ is merely a result flag, which the callbacks ignore.
void mainloop_event_activate(mainloop_event_t *ev) {
  event_active(ev->ev, EV_READ, 1);
}

int mainloop_event_schedule(mainloop_event_t *ev, const timeval *tv) {
  // Adding the event without a timeout would leave it waiting on descriptor -1 and never firing,
  // so a null TV is reported and treated as "run now".
  if (BUG(tv == NULL)) {
    mainloop_event_activate(ev);
    return 0;
  }
  // Adding an event that is already pending replaces its timeout, so the last schedule wins.
  return event_add(ev->ev, tv);
}

void mainloop_event_cancel(mainloop_event_t *ev) {
  if (ev)
    event_del(ev->ev);
}

void mainloop_event_free_(mainloop_event_t *ev) {
  if (!ev)
    return;
  // The event goes first because its callback argument is the structure released next.
  vek_event_free(ev->ev);
  vek_free_(ev);
}

periodic_timer_t *periodic_timer_new(event_base *base, const timeval *tv,
                                     periodic_timer_cb_t cb, void *data) {
  vek_assert(base);
  vek_assert(tv);
  vek_assert(cb);
  auto *timer = vek_new_zero<periodic_timer_t>();
  timer->ev = event_new(base, -1, EV_PERSIST, periodic_timer_cb, timer);
  if (!timer->ev) {
    vek_free(timer);
    return nullptr;
  }
  // The callback and data must be in place before the launch makes the timer pending.
  timer->cb = cb;
  timer->data = data;
  periodic_timer_launch(timer, tv);
  return timer;
}

void periodic_timer_launch(periodic_timer_t *timer, const timeval *tv) {
  vek_assert(timer);
  // A running timer keeps its present interval and TV is ignored. To change the period, disable
  // the timer and launch it again.
  if (event_pending(timer->ev, EV_TIMEOUT, nullptr))
    return;
  event_add(timer->ev, tv);
}

int periodic_timer_disable(periodic_timer_t *timer) {
  vek_assert(timer);
  return event_del(timer->ev);
}

void periodic_timer_free_(periodic_timer_t *timer) {
  if (!timer)
    return;
  vek_event_free(timer->ev);
  vek_free_(timer);
}
