// Rate limiting of repeated log messages: at most one message per interval,
// with a note of how many were suppressed in between. A ratelim_t belongs to
// one call site (usually a function-local static); its user serialises
// access (log_fn_ratelim_ does so under the log lock).
#pragma once

#include <ctime>

struct ratelim_t {
  int rate;                      // interval in seconds
  time_t last_allowed;           // time of the last message let through
  time_t started_limiting;       // start of suppression, 0 when none
  int n_calls_since_last_time;   // suppressed calls since then
};

// A limiter that lets one message through every INTERVAL seconds.
constexpr ratelim_t ratelim_init(int interval) {
  return ratelim_t{interval, 0, 0, 0};
}

// Decides whether a message at NOW may be logged. Returns NULL to suppress
// it, or a new string to append to it: "" when nothing was suppressed,
// else " [N similar message(s) suppressed in last S seconds]". The caller
// frees the string.
char *rate_limit_log(ratelim_t *lim, time_t now);
