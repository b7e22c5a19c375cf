// What the descriptor tests share: two relays with fresh keys (key
// generation is the slow part, so each is made once per program), a fixed
// publication time, and the log text for failure reports.
#pragma once

#include <ctime>
#include <string>

#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/log_capture.h"

inline constexpr time_t kPublished = 1765000000;  // 2025-12-06

inline dirdocs_relay_keys &alice() {
  static dirdocs_relay_keys k;
  return k;
}
inline dirdocs_relay_keys &bob() {
  static dirdocs_relay_keys k;
  return k;
}

// Every message of LOGS, one a line.
inline std::string messages(const log_capture &logs) {
  std::string out;
  for (const captured_log_t &e : logs.all())
    out += e.msg + "\n";
  return out;
}
