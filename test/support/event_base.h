// Test helper: the process's event base, created on first use and kept
// for the rest of the test program (connections get their events on it).
// Header-only; link vek_evloop.
#pragma once

#include "lib/evloop/compat_libevent.h"

inline void ensure_event_base() {
  if (!vek_libevent_is_initialized()) {
    vek_libevent_cfg_t cfg{};
    vek_libevent_initialize(&cfg);
  }
}
