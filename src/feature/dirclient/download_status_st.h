// The retry state of one directory download (a consensus flavour, a
// descriptor, a microdescriptor, an authority certificate, a bridge
// descriptor): a small value record embedded in its owner, which
// initialises it with its three settings and zeros. dlstatus.h does the
// arithmetic. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

// Which initial delay applies.
enum download_schedule_t : uint8_t {
  DL_SCHED_GENERIC = 0,
  DL_SCHED_CONSENSUS = 1,
  DL_SCHED_BRIDGE = 2,
};

// Whether the download wants an authority (read by the consensus rule of
// the initial delay only).
enum download_want_authority_t : uint8_t {
  DL_WANT_ANY_DIRSERVER = 0,
  DL_WANT_AUTHORITY = 1,
};

// Which counter drives the backoff.
enum download_schedule_increment_t : uint8_t {
  DL_SCHED_INCREMENT_FAILURE = 0,
  DL_SCHED_INCREMENT_ATTEMPT = 1,
};

// A counter at this value marks the download impossible.
inline constexpr uint8_t IMPOSSIBLE_TO_DOWNLOAD = 255;

struct download_status_t {
  // Earliest time of the next attempt; 0: never initialised (reset on
  // first use); TIME_MAX: no further attempt.
  time_t next_attempt_at;
  uint8_t n_failures;  // stops at 254; 255 only when marked impossible
  uint8_t n_attempts;  // likewise
  download_schedule_t schedule;
  download_want_authority_t want_authority : 1;
  download_schedule_increment_t increment_on : 1;
  uint8_t last_backoff_position;  // never above the driving counter
  int last_delay_used;            // seconds, at that position
};
