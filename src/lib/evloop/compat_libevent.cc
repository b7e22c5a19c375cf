// The event base, the library's random generator and the loop wrappers.
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/compat_libevent_internal.h"

#include <event2/event.h>
#include <event2/util.h>

#include <cstdlib>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

event_base *the_event_base = nullptr;
// Breaks out of the current loop pass when it runs (post-loop events).
event *rescan_mainloop_ev = nullptr;

void vek_libevent_callback(evutil_socket_t, short, void *) {
  event_base_loopbreak(the_event_base);
}

event_base *new_base(const vek_libevent_cfg_t *cfg) {
  event_config *config = event_config_new();
  vek_assert(config);
  // Only the main thread touches the base.
  event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
  if (cfg->num_cpus > 0)
    event_config_set_num_cpus_hint(config, cfg->num_cpus);
  event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
  // Timers read the precise clock. The library's default, the kernel's
  // coarse clock, advances only once per scheduler tick (4 ms on many
  // systems): a 1-2 ms delay (the cell scheduler's run interval) then fires
  // anywhere between at once and a whole tick later, and every relay on a
  // circuit adds that to each cell's trip.
  event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base *base = event_base_new_with_config(config);
  event_config_free(config);
  return base;
}

}  // namespace

event *vek_libevent_rescan_event_(void) { return rescan_mainloop_ev; }

void vek_libevent_initialize(const vek_libevent_cfg_t *cfg) {
  vek_assert(the_event_base == NULL);
  the_event_base = new_base(cfg);
  if (!the_event_base) {
    log_err(LD_GENERAL, "Unable to initialize Libevent: cannot continue.");
    exit(1);
  }
  rescan_mainloop_ev =
      event_new(the_event_base, -1, 0, vek_libevent_callback, nullptr);
  if (!rescan_mainloop_ev) {
    log_err(LD_GENERAL, "Unable to create rescan event: cannot continue.");
    exit(1);
  }
  log_info(LD_GENERAL, "Initialized libevent version %s using method %s. Good.",
           event_get_version(), vek_libevent_get_method());
}

event_base *vek_libevent_get_base(void) {
  vek_assert(the_event_base != NULL);
  return the_event_base;
}

bool vek_libevent_is_initialized(void) { return the_event_base != nullptr; }

const char *vek_libevent_get_method(void) {
  return event_base_get_method(the_event_base);
}

const char *vek_libevent_get_version_str(void) { return event_get_version(); }

const char *vek_libevent_get_header_version_str(void) {
  return LIBEVENT_VERSION;
}

int vek_libevent_run_event_loop(event_base *base, int once) {
  return event_base_loop(base, once ? EVLOOP_ONCE : 0);
}

void vek_libevent_exit_loop_after_delay(event_base *base,
                                        const timeval *delay) {
  event_base_loopexit(base, delay);
}

void vek_libevent_exit_loop_after_callback(event_base *base) {
  event_base_loopbreak(base);
}

void vek_libevent_free_all(void) {
  vek_event_free(rescan_mainloop_ev);
  if (the_event_base)
    event_base_free(the_event_base);
  the_event_base = nullptr;
}

void vek_event_free_(event *ev) {
  if (ev)
    event_free(ev);
}

int vek_init_libevent_rng(void) {
  const int r = evutil_secure_rng_init();
  // Draw and discard a first block so that the generator is exercised.
  char scratch[256];
  evutil_secure_rng_get_bytes(scratch, sizeof(scratch));
  return r < 0 ? -1 : 0;
}
