/*
 * Decides when a directory download may be tried again, using randomized exponential backoff. Each
 * download_status_t carries its failure and attempt counters, the last delay and the time of the
 * next attempt. Recording a failure or an attempt raises a counter and, if that kind of event
 * drives the schedule, draws a new delay and moves the time. A next_attempt_at of 0 means the
 * status has not been set up: the recording functions and the readiness check reset it first.
 */
#include "feature/dirclient/dlstatus.h"

#include <climits>

#include "app/config/config.h"
#include "feature/dirclient/dlstatus_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

time_t system_wallclock(void) { return time(nullptr); }

// Counters go up to 254; 255 is set only by marking impossible.
void count_up(uint8_t *counter) {
  // 253 becomes 254, while 254 and 255 stay as they are. Counting therefore never wraps to 0,
  // turns an ordinary status into an impossible one or undoes that mark.
  if (*counter < IMPOSSIBLE_TO_DOWNLOAD - 1)
    ++*counter;
}

bool attempt_driven(const download_status_t *dls) {
  return dls->increment_on == DL_SCHED_INCREMENT_ATTEMPT;
}

// The first matching test wins. want_authority matters only while bootstrapping, and only if extra
// fallbacks may be used.
int consensus_min_delay(const download_status_t *dls,
                        const or_options_t *options) {
  if (!networkstatus_consensus_can_use_multiple_directories(options))
    return options->TestingServerConsensusDownloadInitialDelay;
  if (!networkstatus_consensus_is_bootstrapping(dlstatus_wallclock()))
    return options->TestingClientConsensusDownloadInitialDelay;
  if (!networkstatus_consensus_can_use_extra_fallbacks(options))
    return options->ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay;
  if (dls->want_authority == DL_WANT_AUTHORITY)
    return options->ClientBootstrapConsensusAuthorityDownloadInitialDelay;
  return options->ClientBootstrapConsensusFallbackDownloadInitialDelay;
}

// The debug line of a counted failure or attempt. INCREMENT is the delay
// just computed, -1 when the schedule was not advanced.
void log_helper(const download_status_t *dls, const char *item,
                const char *action, const char *not_incremented, int count,
                int increment, time_t now) {
  if (!item)
    return;
  if (increment == -1) {
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again %s.", item, action,
              count, not_incremented);
  } else if (increment == 0) {
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again immediately.", item,
              action, count);
  } else if (dls->next_attempt_at < TIME_MAX) {
    log_debug(LD_DIR, "%s %s %d time(s); I'll try again in %d seconds.",
              item, action, count, int(dls->next_attempt_at - now));
  } else {
    log_debug(LD_DIR, "%s %s %d time(s); Giving up for a while.", item,
              action, count);
  }
}

}  // namespace

time_t (*dlstatus_wallclock)(void) = system_wallclock;

int find_dl_min_delay(const download_status_t *dls) {
  const or_options_t *options = get_options();
  switch (dls->schedule) {
    case DL_SCHED_GENERIC:
      return dir_server_mode(options)
                 ? options->TestingServerDownloadInitialDelay
                 : options->TestingClientDownloadInitialDelay;
    case DL_SCHED_CONSENSUS:
      return consensus_min_delay(dls, options);
    case DL_SCHED_BRIDGE:
      return options->TestingBridgeBootstrapDownloadInitialDelay;
  }
  vek_assert(0);
  return 0;
}

// Draws between the floor and three times the last delay: with delay 10 and min_delay 5, the
// bounds are 5 and 30. From INT_MAX / 3 on, the upper bound is INT_MAX, since tripling could
// overflow.
int next_random_exponential_delay(int delay, int min_delay) {
  int max_delay;
  if (BUG(delay < 0))
    max_delay = 0;
  else if (delay < INT_MAX / 3)
    max_delay = delay * 3;
  else
    max_delay = INT_MAX;
  const int low = min_delay > 1 ? min_delay : 1;
  if (max_delay <= low) {
    // A floor of the largest delay leaves no room above it.
    if (low == INT_MAX)
      return INT_MAX;
    max_delay = low + 1;
  }
  return crypto_rand_int_range(unsigned(low), unsigned(max_delay));
}

// Takes one backoff step for each count not yet applied, so a second call at the same position
// draws nothing new. Position 0 gives min_delay. After a reset the last delay is 0, so with
// min_delay 5 the first step draws between the bounds 5 and 6.
int download_status_schedule_get_delay(download_status_t *dls, int min_delay,
                                       time_t now) {
  vek_assert(min_delay >= 0);
  const uint8_t position =
      attempt_driven(dls) ? dls->n_attempts : dls->n_failures;
  // A stored position ahead of the counter would skip the loop below and keep an old delay, so the
  // backoff starts over.
  IF_BUG_ONCE(dls->last_backoff_position > position) {
    dls->last_backoff_position = 0;
    dls->last_delay_used = 0;
  }
  int delay = min_delay;
  if (position > 0) {
    delay = dls->last_delay_used;
    while (dls->last_backoff_position < position) {
      delay = next_random_exponential_delay(delay, min_delay);
      ++dls->last_backoff_position;
    }
  }
  if (delay < min_delay)
    delay = min_delay;
  dls->last_backoff_position = position;
  dls->last_delay_used = delay;
  // TIME_MAX stands for no planned retry. Comparing NOW with TIME_MAX - delay keeps the sum from
  // overflowing.
  if (delay == INT_MAX || now > TIME_MAX - delay)
    dls->next_attempt_at = TIME_MAX;
  else
    dls->next_attempt_at = now + delay;
  return delay;
}

// A status marked impossible is left untouched, so the mark outlives resets. Otherwise the first
// attempt is due after the minimum delay, not at once.
void download_status_reset(download_status_t *dls) {
  if (dls->n_failures == IMPOSSIBLE_TO_DOWNLOAD ||
      dls->n_attempts == IMPOSSIBLE_TO_DOWNLOAD)
    return;
  dls->n_failures = 0;
  dls->n_attempts = 0;
  dls->next_attempt_at = dlstatus_wallclock() + find_dl_min_delay(dls);
  dls->last_backoff_position = 0;
  dls->last_delay_used = 0;
}

// A failure-driven status raises both counters and gets a new delay. An attempt-driven one only
// counts the failure and returns TIME_MAX, because its schedule moves in
// download_status_increment_attempt.
time_t download_status_increment_failure(download_status_t *dls,
                                         int status_code, const char *item,
                                         int dir_server, time_t now) {
  (void)status_code;
  (void)dir_server;
  vek_assert(dls);
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  count_up(&dls->n_failures);
  int increment = -1;
  if (!attempt_driven(dls)) {
    count_up(&dls->n_attempts);
    increment = download_status_schedule_get_delay(
        dls, find_dl_min_delay(dls), now);
  }
  log_helper(dls, item, "failed", "concurrently", dls->n_failures, increment,
             now);
  return attempt_driven(dls) ? TIME_MAX : dls->next_attempt_at;
}

// A failure-driven status is turned away with TIME_MAX before the attempt is counted.
time_t download_status_increment_attempt(download_status_t *dls,
                                         const char *item, time_t now) {
  vek_assert(dls);
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  if (!attempt_driven(dls)) {
    log_warn(LD_BUG, "Tried to launch an attempt-based connection on a "
                     "failure-based schedule.");
    return TIME_MAX;
  }
  count_up(&dls->n_attempts);
  const int increment = download_status_schedule_get_delay(
      dls, find_dl_min_delay(dls), now);
  log_helper(dls, item, "attempted", "on failure", dls->n_attempts,
             increment, now);
  return dls->next_attempt_at;
}

time_t download_status_get_next_attempt_at(const download_status_t *dls) {
  if (dls->next_attempt_at == 0)
    return dlstatus_wallclock() + find_dl_min_delay(dls);
  return dls->next_attempt_at;
}

// The reset stores a fixed time. Without it, an unset status would get a fresh "clock plus delay"
// at each query, and with a positive delay that moment would keep moving away.
int download_status_is_ready(download_status_t *dls, time_t now) {
  if (dls->next_attempt_at == 0)
    download_status_reset(dls);
  return download_status_get_next_attempt_at(dls) <= now;
}

void download_status_mark_impossible(download_status_t *dls) {
  dls->n_failures = IMPOSSIBLE_TO_DOWNLOAD;
  dls->n_attempts = IMPOSSIBLE_TO_DOWNLOAD;
}

int download_status_get_n_failures(const download_status_t *dls) {
  return dls->n_failures;
}

int download_status_get_n_attempts(const download_status_t *dls) {
  return dls->n_attempts;
}
