// Test helper: the process's event base, created on first use and kept
// for the rest of the test program (connections get their events on it).
// Header-only; link vek_evloop.
#pragma once

#include <event2/event.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib/evloop/compat_libevent.h"

inline void ensure_event_base() {
  if (!vek_libevent_is_initialized()) {
    vek_libevent_cfg_t cfg{};
    vek_libevent_initialize(&cfg);
  }
}

// Runs the event base's ready events, a millisecond apart, until DONE;
// false when LIMIT passed first.
inline bool run_events_until(const std::function<bool()> &done,
                             std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
