// Rate limiting of repeated messages.
#include "lib/log/ratelim.h"

#include "lib/intmath/muldiv.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

// The count stops growing one above this; the note then says "over".
constexpr int RATELIM_TOOMANY = 16 * 1000 * 1000;

}  // namespace

char *rate_limit_log(ratelim_t *lim, time_t now) {
  // With rate 60 and last_allowed 1000, a call at 1059 is suppressed and one at 1060 passes.
  if (now < lim->last_allowed + lim->rate) {
    if (lim->n_calls_since_last_time <= RATELIM_TOOMANY)
      ++lim->n_calls_since_last_time;
    // Only the first suppressed call sets the start, so the note measures from there and not from
    // the last message let through.
    if (lim->started_limiting == 0)
      lim->started_limiting = now;
    return nullptr;
  }
  // Read before the reset below, which opens the next interval; the note still needs the old
  // values.
  const int suppressed = lim->n_calls_since_last_time;
  const time_t started = lim->started_limiting;
  lim->last_allowed = now;
  lim->n_calls_since_last_time = 0;
  lim->started_limiting = 0;
  if (suppressed == 0)
    return vek_strdup("");
  const char *over = suppressed + 1 >= RATELIM_TOOMANY ? "over " : "";
  unsigned seconds = round_to_next_multiple_of(
      static_cast<unsigned>(now - started), 60);
  char *note = nullptr;
  vek_asprintf(&note,
               " [%s%d similar message(s) suppressed in last %d seconds]",
               over, suppressed, static_cast<int>(seconds));
  return note;
}
