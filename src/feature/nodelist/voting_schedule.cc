// Voting intervals: the day in UTC is cut into intervals of equal length
// from midnight; an interval never crosses midnight, and a last one that
// would last less than half its length is dropped.
#include "feature/nodelist/networkstatus.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"

namespace {
constexpr time_t ONE_DAY = 86400;
}  // namespace

time_t voting_sched_get_start_of_interval_after(time_t now, int interval,
                                                int offset) {
  struct tm tm;
  vek_gmtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  time_t midnight = 0;
  if (vek_timegm(&tm, &midnight) < 0) {
    log_warn(LD_BUG, "Ran into an invalid time when trying to find "
             "midnight.");
    midnight = 0;
  }
  const time_t tomorrow = midnight + ONE_DAY;
  // A non-positive interval would never advance; take whole days.
  const time_t step = interval > 0 ? interval : ONE_DAY;
  time_t next = midnight + ((now - midnight) / step + 1) * step;
  if (next > tomorrow || next + step / 2 > tomorrow)
    next = tomorrow;
  next += offset;
  if (next - step > now)
    next -= step;
  return next;
}
