// Test helper: the process's event base, created on first use and kept
// for the rest of the test program (connections get their events on it).
// Header-only; link vek_evloop.
#pragma once

#include <event2/event.h>

#include <chrono>
#include <functional>

#include "lib/evloop/compat_libevent.h"
#include "support/wait_until.h"

inline void ensure_event_base() {
  if (!vek_libevent_is_initialized()) {
    vek_libevent_cfg_t cfg{};
    vek_libevent_initialize(&cfg);
  }
}

// Runs the event base's ready events, a millisecond apart, until DONE;
// a failure when LIMIT passed first. FLAGS are those of each loop pass:
// EVLOOP_ONCE among them stops a pass after one round of callbacks, for
// a test that looks between the steps a chain of events takes.
inline testing::AssertionResult run_events_until(
    const std::function<bool()> &done, std::chrono::milliseconds limit,
    int flags = EVLOOP_NONBLOCK) {
  return wait_until(
      "the awaited state of the loop",
      [&] {
        if (done())
          return true;
        event_base_loop(vek_libevent_get_base(), flags);
        return done();
      },
      limit, std::chrono::milliseconds(1));
}
