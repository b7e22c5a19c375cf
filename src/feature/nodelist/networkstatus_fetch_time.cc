// When the next consensus of each wanted flavour is fetched: at a random
// moment in a window between the current consensus's fresh-until and
// valid-until. Caches and authorities fetch early in it, so that clients
// find the new consensus on them; clients fetch later, bridge users last.
#include <algorithm>
#include <climits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"

namespace {

time_t next_fetch_at[N_CONSENSUS_FLAVORS];

// The least wait after fresh-until before a cache fetches, so that the
// authorities have published the new consensus.
constexpr time_t MIN_DELAY_FOR_CACHES = 120;
// How long authorities (and FetchDirInfoExtraEarly) spread their fetches.
constexpr time_t EXTRA_EARLY_WINDOW = 60;

// The delay before caching for a consensus of INTERVAL seconds: two
// minutes, or a sixteenth of a short interval, and never below a second.
time_t min_delay_for(time_t interval) {
  return std::clamp<time_t>(interval / 16, 1, MIN_DELAY_FOR_CACHES);
}

}  // namespace

time_t &networkstatus_next_fetch_slot(consensus_flavor_t flav) {
  return next_fetch_at[flav];
}

consensus_fetch_window_t networkstatus_fetch_window(
    const networkstatus_t *ns, const or_options_t *options) {
  const time_t interval = ns->fresh_until - ns->valid_after;
  const time_t min_delay = min_delay_for(interval);
  consensus_fetch_window_t w{};
  if (dirclient_fetches_dir_info_early(options)) {
    w.start = ns->fresh_until + min_delay;
    const bool extra_early =
        options->FetchDirInfoExtraEarly || authdir_mode_v3(options);
    w.window = extra_early && min_delay + EXTRA_EARLY_WINDOW <= interval
                   ? EXTRA_EARLY_WINDOW
                   : interval / 2;
  } else {
    w.start = ns->fresh_until + (interval * 3) / 4;
    w.window = ((ns->valid_until - w.start) * 7) / 8;
    if (dirclient_fetches_dir_info_later(options)) {
      w.start = w.start + w.window + min_delay;
      w.window = (ns->valid_until - w.start) - min_delay;
    }
  }
  // A consensus whose times leave no room still gets a fetch before it
  // expires; the planner fetches at once when that time has passed.
  w.window = std::max<time_t>(w.window, 1);
  if (w.start + w.window >= ns->valid_until)
    w.start = ns->valid_until - w.window - 1;
  return w;
}

void update_consensus_networkstatus_fetch_time(time_t now) {
  const or_options_t *options = get_options();
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    if (!we_want_to_fetch_flavor(options, flav))
      continue;
    const char *name = networkstatus_get_flavor_name(flav);
    const networkstatus_t *c =
        networkstatus_get_latest_consensus_by_flavor(flav);
    if (!c || !networkstatus_is_live(c, now)) {
      next_fetch_at[flav] = now;
      log_info(LD_DIR, "No live %s consensus; we should fetch one immediately.",
               name);
      continue;
    }
    const consensus_fetch_window_t w = networkstatus_fetch_window(c, options);
    log_debug(LD_DIR, "fresh_until: %ld start: %ld dl_interval: %ld "
              "valid_until: %ld ", (long)c->fresh_until, (long)w.start,
              (long)w.window, (long)c->valid_until);
    const auto draw = unsigned(std::min<time_t>(w.window, INT_MAX));
    next_fetch_at[flav] = w.start + crypto_rand_int(draw);

    char fresh[ISO_TIME_LEN + 1], until[ISO_TIME_LEN + 1];
    char next[ISO_TIME_LEN + 1];
    format_local_iso_time(fresh, c->fresh_until);
    format_local_iso_time(until, c->valid_until);
    format_local_iso_time(next, next_fetch_at[flav]);
    log_info(LD_DIR, "Live %s consensus %s the most recent until %s and will "
             "expire at %s; fetching the next one at %s.", name,
             now < c->fresh_until ? "will be" : "was", fresh, until, next);
  }
}
