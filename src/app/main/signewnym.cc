#include "app/main/signewnym.h"

#include <sys/time.h>

#include <algorithm>

#include "app/config/config.h"
#include "app/config/proxymode.h"
#include "app/main/signals.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit/circuitlist.h"
#include "feature/client/addressmap.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_client.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"

namespace {

// The shortest time between two NEWNYMs, in seconds.
constexpr time_t kMaxSignewnymRate = 10;

time_t time_of_last_signewnym = 0;
bool signewnym_is_pending = false;
mainloop_event_t *deferred_signewnym_ev = nullptr;

void signewnym_impl(time_t now) {
  signewnym_is_pending = false;
  if (!proxy_mode(get_options())) {
    log_info(LD_CONTROL,
             "Ignoring SIGNAL NEWNYM because client functionality is "
             "disabled.");
    return;
  }
  circuit_mark_all_dirty_circs_as_unusable();
  addressmap_clear_transient();
  hs_client_purge_state();
  purge_vanguards_lite();
  time_of_last_signewnym = now;
  advance_signewnym_epoch();
  control_event_signal(SIGNEWNYM);
}

void handle_deferred_signewnym_cb(mainloop_event_t *, void *) {
  log_info(LD_CONTROL, "Honoring delayed NEWNYM request");
  // Should the clock have gone back meanwhile, the request is deferred
  // again rather than lost.
  signewnym_is_pending = false;
  do_signewnym(time(nullptr));
}

// Schedules one NEWNYM DELAY seconds from now unless one is pending.
void defer_signewnym(time_t delay) {
  if (!signewnym_is_pending) {
    if (!deferred_signewnym_ev) {
      deferred_signewnym_ev =
          mainloop_event_postloop_new(handle_deferred_signewnym_cb, nullptr);
    }
    const timeval tv = {delay, 0};
    mainloop_event_schedule(deferred_signewnym_ev, &tv);
    signewnym_is_pending = true;
  }
  log_notice(LD_CONTROL,
             "Rate limiting NEWNYM request: delaying by %d second(s)",
             int(delay));
}

}  // namespace

void do_signewnym(time_t now) {
  if (time_of_last_signewnym + kMaxSignewnymRate > now) {
    // After the clock went back, the last NEWNYM seems to lie in the
    // future; the wait still never exceeds one rate period.
    const time_t wait = time_of_last_signewnym + kMaxSignewnymRate - now;
    defer_signewnym(std::min(wait, kMaxSignewnymRate));
  } else {
    signewnym_impl(now);
  }
}

void signewnym_free_all(void) {
  mainloop_event_free(deferred_signewnym_ev);
  signewnym_is_pending = false;
  time_of_last_signewnym = 0;
}
