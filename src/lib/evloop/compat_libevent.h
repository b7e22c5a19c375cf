// The process's single libevent event base and the glue around it: its
// creation (without internal locking), the bridge from the library's log
// messages into ours, deferred callbacks run by the loop (main-loop events
// and post-loop events, which make the loop start a fresh pass after they
// ran), repeating timers, and thin wrappers to run and stop the loop.
//
// Ownership: each mainloop_event_t and periodic_timer_t owns its library
// event and belongs to whoever created it; both must be created after the
// base and freed before it (vek_libevent_free_all).
// Threads: main thread only. Other threads wake the loop through
// descriptors, never by touching the base.
#pragma once

#include <cstdint>

struct event;
struct event_base;
struct timeval;

struct vek_libevent_cfg_t {
  int32_t num_cpus;       // CPU-count hint for the library; used when > 0
  int32_t msec_per_tick;  // filled from the options; not read here
};

// Creates the base and the rescan event. Failure ends the process with
// status 1. A second call is fatal.
void vek_libevent_initialize(const vek_libevent_cfg_t *cfg);
// The base; fatal when it does not exist.
event_base *vek_libevent_get_base(void);
bool vek_libevent_is_initialized(void);
// The library's name of its notification method (such as "epoll").
const char *vek_libevent_get_method(void);
// The run-time library version / the version of the headers we built with.
const char *vek_libevent_get_version_str(void);
const char *vek_libevent_get_header_version_str(void);

// Runs the loop (one pass when ONCE); returns the library's result.
int vek_libevent_run_event_loop(event_base *base, int once);
// Asks the loop to exit after DELAY / after the callback now running.
void vek_libevent_exit_loop_after_delay(event_base *base,
                                        const timeval *delay);
void vek_libevent_exit_loop_after_callback(event_base *base);
// Frees the rescan event and the base.
void vek_libevent_free_all(void);

void vek_event_free_(event *ev);  // accepts NULL
inline void vek_event_free(event *&ev) {
  vek_event_free_(ev);
  ev = nullptr;
}

// Seeds the library's secure random generator: 0, or -1 on failure.
int vek_init_libevent_rng(void);

// Routes the library's log messages into our log.
void configure_libevent_logging(void);
// Drops library messages that contain MSG (borrowed; must outlive its use;
// NULL drops nothing).
void suppress_libevent_log_msg(const char *msg);
// The bridge itself: logs MSG of library SEVERITY (0 debug .. 3 error).
void libevent_logging_callback(int severity, const char *msg);

// A callback the loop runs when activated or after a delay.
struct mainloop_event_t;
using mainloop_event_cb_t = void (*)(mainloop_event_t *ev, void *arg);

// CB must not be NULL; the base must exist.
mainloop_event_t *mainloop_event_new(mainloop_event_cb_t cb, void *userdata);
// The same, but once its callback ran the loop ends its current pass, so
// that the next pass sees whatever the callback added.
mainloop_event_t *mainloop_event_postloop_new(mainloop_event_cb_t cb,
                                              void *userdata);
// Runs EV in the current or the next loop pass.
void mainloop_event_activate(mainloop_event_t *ev);
// Runs EV after TV (replacing an earlier delay): the library's result. A
// NULL TV is a bug: EV is activated at once and the result is 0.
int mainloop_event_schedule(mainloop_event_t *ev, const timeval *tv);
// Withdraws a pending or active run; NULL does nothing.
void mainloop_event_cancel(mainloop_event_t *ev);
void mainloop_event_free_(mainloop_event_t *ev);  // accepts NULL
inline void mainloop_event_free(mainloop_event_t *&ev) {
  mainloop_event_free_(ev);
  ev = nullptr;
}

// A timer that calls its callback every interval until disabled.
struct periodic_timer_t;
using periodic_timer_cb_t = void (*)(periodic_timer_t *timer, void *data);

// A started timer; NULL when the library event cannot be made.
periodic_timer_t *periodic_timer_new(event_base *base, const timeval *tv,
                                     periodic_timer_cb_t cb, void *data);
// Starts TIMER with interval TV unless it is already running.
void periodic_timer_launch(periodic_timer_t *timer, const timeval *tv);
// Stops TIMER; the library's result.
int periodic_timer_disable(periodic_timer_t *timer);
void periodic_timer_free_(periodic_timer_t *timer);  // accepts NULL
inline void periodic_timer_free(periodic_timer_t *&timer) {
  periodic_timer_free_(timer);
  timer = nullptr;
}
