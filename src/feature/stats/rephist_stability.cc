// The relay stability history: per relay, the weighted mean time between
// failures and the weighted fractional uptime, fed by the authority's
// reachability tests and discounted every 12 hours.
#include <cmath>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_stability_internal.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

constexpr time_t STABILITY_INTERVAL = 12 * 60 * 60;
constexpr double STABILITY_ALPHA = 0.95;
// A run weight below this counts as no runs at all. One finished run of weight 1.0 falls under it
// after 180 intervals, about 90 days.
constexpr double STABILITY_EPSILON = 0.0001;
constexpr time_t MIN_STABILITY_TRACKING = 4 * 60 * 60;
constexpr time_t ADDR_CHANGE_PENALTY = 3600;
constexpr time_t TESTING_ADDR_CHANGE_PENALTY = 240;

digestmap_t *history_map = nullptr;
time_t tracked_since = 0;
time_t last_downrated = 0;

// Takes a void pointer so that it can serve as digestmap_free's value destructor. The counter
// changes mirror those in get_or_history.
void relay_history_free(void *p) {
  if (p) {
    rephist_total_alloc -= sizeof(relay_history_t);
    --rephist_total_num;
  }
  vek_free(p);
}

// Local time of T for the history's log lines.
struct local_time_text {
  // Meant as a temporary inside a log call: the buffer lives until that full expression ends, so a
  // pointer to it must not be kept.
  char buf[ISO_TIME_LEN + 1];
  explicit local_time_text(time_t t) { format_local_iso_time(buf, t); }
};

// The first report starts the clock, at the wall-clock time rather than the report's own time;
// later reports leave it alone.
void start_tracking(void) {
  if (!tracked_since)
    tracked_since = time(nullptr);
}

// How long a relay that changed its address while up counts as down: half
// the consensus's lifetime, or a fixed penalty without a consensus.
time_t addr_change_penalty(void) {
  if (const networkstatus_t *ns = networkstatus_get_latest_consensus()) {
    // The mean of the fresh span and the valid span, both counted from valid_after: one hour fresh
    // and three hours valid give (3600 + 10800) / 2 = 7200 seconds.
    return (ns->fresh_until - ns->valid_after + ns->valid_until -
            ns->valid_after) /
           2;
  }
  return get_options()->TestingVekNetwork ? TESTING_ADDR_CHANGE_PENALTY
                                          : ADDR_CHANGE_PENALTY;
}

// ULONG minus AMOUNT, floored at 0.
unsigned long reduce_floored(unsigned long value, unsigned long amount) {
  // Comparing first keeps the unsigned subtraction from wrapping: 100 minus 300 gives 0.
  return amount > value ? 0 : value - amount;
}

}  // namespace

uint64_t rephist_total_alloc = 0;
uint32_t rephist_total_num = 0;

digestmap_t *rephist_history_map(void) {
  if (!history_map)
    history_map = digestmap_new();
  return history_map;
}

time_t &rephist_tracked_since(void) { return tracked_since; }
time_t &rephist_last_downrated(void) { return last_downrated; }

// Looking up an unknown relay inserts a record, so even the query functions below grow the map.
// The map keeps ownership, and rep_history_clean may free the record, so the pointer must not be
// held across it.
relay_history_t *get_or_history(const char *id) {
  if (fast_mem_is_zero(id, DIGEST_LEN))
    return nullptr;
  digestmap_t *map = rephist_history_map();
  auto *hist = static_cast<relay_history_t *>(digestmap_get(map, id));
  if (!hist) {
    hist = static_cast<relay_history_t *>(
        vek_malloc_zero(sizeof(relay_history_t)));
    rephist_total_alloc += sizeof(relay_history_t);
    ++rephist_total_num;
    hist->created = time(nullptr);
    vek_addr_make_unspec(&hist->reached_addr);
    digestmap_set(map, id, hist);
  }
  return hist;
}

void rep_hist_init(void) { rephist_history_map(); }

// Opens a run unless one is open, and closes any down period. An address or port change without a
// down period is recorded as a short outage. Address and port are given together or not at all.
void rep_hist_note_router_reachable(const char *id, const vek_addr_t *at_addr,
                                    uint16_t at_port, time_t when) {
  vek_assert((!at_addr && !at_port) || (at_addr && at_port));
  relay_history_t *hist = get_or_history(id);
  // An all-zero ID is fatal here, while rep_hist_note_router_unreachable ignores it.
  vek_assert(hist);
  const bool addr_changed =
      at_addr && !vek_addr_is_null(&hist->reached_addr) &&
      vek_addr_compare(at_addr, &hist->reached_addr, CMP_EXACT) != 0;
  const bool port_changed =
      at_port && hist->reached_port && at_port != hist->reached_port;

  start_tracking();
  // Taken before run_start is set, because the branches below need the state as it was before this
  // report.
  const bool was_in_run = hist->run_start != 0;
  if (!was_in_run)
    hist->run_start = when;
  if (hist->down_start) {
    log_info(LD_HIST, "Router %s is now Running; it had been down since %s.",
             hex_str(id, DIGEST_LEN), local_time_text(hist->down_start).buf);
    if (was_in_run)
      log_info(LD_HIST, "  (Paradoxically, it was already Running too.)");
    // Down time enters only the known total, which lowers the fractional uptime: down at 1000 and
    // back at 1600 adds 600 known seconds and no uptime.
    hist->known_time_sum += when - hist->down_start;
    hist->down_start = 0;
  } else if (addr_changed || port_changed) {
    const time_t penalty = addr_change_penalty();
    log_info(LD_HIST,
             "Router %s still seems Running, but its address appears to have "
             "changed since the last time it was reachable.  I'm going to "
             "treat it as having been down for %d seconds",
             hex_str(id, DIGEST_LEN), int(penalty));
    // With a run begun at 1000, a report at 20000 and a penalty of 7200, this ends the run at
    // 12800 with 11800 seconds. The nested call then finds down_start at 12800, adds 7200 known
    // seconds and opens a new run at 20000. It passes no address, so it cannot come back to this
    // branch.
    rep_hist_note_router_unreachable(id, when - penalty);
    rep_hist_note_router_reachable(id, nullptr, 0, when);
  } else if (was_in_run) {
    log_debug(LD_HIST,
              "Router %s is still Running; it has been Running since %s",
              hex_str(id, DIGEST_LEN), local_time_text(hist->run_start).buf);
  } else {
    log_info(LD_HIST, "Router %s is now Running; it was previously untracked",
             hex_str(id, DIGEST_LEN));
  }
  if (at_addr)
    vek_addr_copy(&hist->reached_addr, at_addr);
  if (at_port)
    hist->reached_port = at_port;
}

// Closes an open run as one more run of weight 1.0, then opens a down period unless one is already
// open, so repeated reports keep the earliest start.
void rep_hist_note_router_unreachable(const char *id, time_t when) {
  relay_history_t *hist = get_or_history(id);
  if (!hist)
    return;
  start_tracking();
  const bool was_running = hist->run_start != 0;
  if (was_running) {
    const time_t started = hist->run_start;
    const long run = long(when - started);
    hist->run_weight_sum += 1.0;
    hist->run_start = 0;
    // Also negative when an address change backdates the end to before the run began: a start at
    // 18000 and an end at 12800 give -5200, and 5200 is taken from both sums.
    if (run < 0) {
      // The clock went back: take the overlap out of the sums.
      hist->run_length_sum = reduce_floored(hist->run_length_sum, -run);
      hist->uptime_sum = reduce_floored(hist->uptime_sum, -run);
    } else {
      hist->run_length_sum += run;
      hist->uptime_sum += run;
      hist->known_time_sum += run;
    }
    log_info(LD_HIST,
             "Router %s is now non-Running: it had previously been Running "
             "since %s.  Its total weighted uptime is %lu/%lu.",
             hex_str(id, DIGEST_LEN), local_time_text(started).buf,
             hist->uptime_sum, hist->known_time_sum);
  }
  if (!hist->down_start) {
    hist->down_start = when;
    if (!was_running)
      log_info(LD_HIST,
               "Router %s is now non-Running; it was previously untracked.",
               hex_str(id, DIGEST_LEN));
  } else if (!was_running) {
    log_info(LD_HIST,
             "Router %s is still non-Running; it has been non-Running since "
             "%s.",
             hex_str(id, DIGEST_LEN), local_time_text(hist->down_start).buf);
  }
}

// Returns when the next discount is due. The first call only starts the clock. With the last
// discount at hour 0 and a call at hour 30, two steps give a factor of 0.9025, move the clock to
// hour 24 and return hour 36.
time_t rep_hist_downrate_old_runs(time_t now) {
  digestmap_t *map = rephist_history_map();
  if (!last_downrated)
    last_downrated = now;
  if (last_downrated + STABILITY_INTERVAL > now)
    return last_downrated + STABILITY_INTERVAL;

  double alpha = 1.0;
  do {
    alpha *= STABILITY_ALPHA;
    // Advancing by whole intervals, not to NOW, carries the leftover time into the next discount.
    last_downrated += STABILITY_INTERVAL;
  } while (last_downrated + STABILITY_INTERVAL <= now);

  log_info(LD_HIST, "Discounting all old stability info by a factor of %f",
           alpha);
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    auto *hist = static_cast<relay_history_t *>(val);
    // Length and weight shrink by the same factor, so the mean stays nearly the same while newer
    // runs gain influence: 1000 seconds at weight 1.0 become 950 at 0.95. The run or down period
    // still open is not discounted, as its start time is untouched.
    hist->run_length_sum =
        (unsigned long)std::floor(double(hist->run_length_sum) * alpha);
    hist->run_weight_sum *= alpha;
    hist->uptime_sum =
        (unsigned long)std::floor(double(hist->uptime_sum) * alpha);
    hist->known_time_sum =
        (unsigned long)std::floor(double(hist->known_time_sum) * alpha);
  }
  return last_downrated + STABILITY_INTERVAL;
}

long rep_hist_get_uptime(const char *id, time_t when) {
  const relay_history_t *hist = get_or_history(id);
  if (!hist || !hist->run_start || when < hist->run_start)
    return 0;
  return long(when - hist->run_start);
}

// The mean run length. A sum of 7200 at weight 1.0 plus a current run of 3600 seconds gives 10800
// / 2.0 = 5400.
double rep_hist_get_stability(const char *id, time_t when) {
  const relay_history_t *hist = get_or_history(id);
  if (!hist)
    return 0.0;
  double total = double(hist->run_length_sum);
  double weights = hist->run_weight_sum;
  if (hist->run_start) {
    // Count the current run as if it ended now.
    total += double(when - hist->run_start);
    weights += 1.0;
  }
  // Also keeps a relay without any run from causing a division by zero.
  return weights < STABILITY_EPSILON ? 0.0 : total / weights;
}

long rep_hist_get_weighted_time_known(const char *id, time_t when) {
  const relay_history_t *hist = get_or_history(id);
  if (!hist)
    return 0;
  long known = long(hist->known_time_sum);
  // The period still open is not in the sum yet, so its length up to WHEN is added here without
  // changing the record.
  if (hist->run_start)
    known += long(when - hist->run_start);
  else if (hist->down_start)
    known += long(when - hist->down_start);
  return known;
}

// With 9000 seconds up out of 10000 known and 2000 seconds into a down period, the result is 9000
// / 12000 = 0.75.
double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when) {
  const relay_history_t *hist = get_or_history(id);
  if (!hist)
    return 0.0;
  double up = double(hist->uptime_sum);
  double total = double(hist->known_time_sum);
  if (hist->run_start) {
    up += double(when - hist->run_start);
    total += double(when - hist->run_start);
  } else if (hist->down_start) {
    total += double(when - hist->down_start);
  }
  return total == 0.0 ? 0.0 : up / total;
}

int rep_hist_have_measured_enough_stability(void) {
  return tracked_since < time(nullptr) - MIN_STABILITY_TRACKING;
}

// An authority ignores BEFORE and drops records with no open run whose weight has decayed away,
// including those that a query just made. Otherwise the age since creation decides, and later
// reports do not renew it.
void rep_history_clean(time_t before) {
  if (!history_map)
    return;
  const bool authority = authdir_mode(get_options());
  for (digestmap_iter_t *it = digestmap_iter_init(history_map);
       !digestmap_iter_done(it);) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    auto *hist = static_cast<relay_history_t *>(val);
    const bool stale = authority ? hist->run_weight_sum < STABILITY_EPSILON &&
                                       !hist->run_start
                                 : hist->created < before;
    if (stale) {
      relay_history_free(hist);
      // Removes the entry of the record just freed and steps on; a plain advance would leave a
      // dangling pointer in the map.
      it = digestmap_iter_next_rmv(history_map, it);
    } else {
      it = digestmap_iter_next(history_map, it);
    }
  }
}

void rep_hist_dump_stats(time_t now, int severity) {
  // Dumping therefore also removes stale records.
  rep_history_clean(now - get_options()->RephistTrackTime);
  log_fn(severity, LD_HIST, "--------------- Dumping history information:");
  digestmap_t *map = rephist_history_map();
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *id;
    void *val;
    digestmap_iter_get(it, &id, &val);
    const node_t *node = node_get_by_id(id);
    const char *name = node ? node_get_nickname(node) : nullptr;
    // ID is already a key of the map, so the lookup inside cannot insert during the iteration. The
    // value is cut to whole seconds: 3725 prints as 1:02:05.
    const auto mtbf = (unsigned long)rep_hist_get_stability(id, now);
    char hex[2 * DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), id, DIGEST_LEN);
    log_fn(severity, LD_HIST, "OR %s [%s]: wmtbf %lu:%02lu:%02lu",
           name ? name : "(unknown)", hex, mtbf / 3600, (mtbf % 3600) / 60,
           mtbf % 60);
  }
}

void rep_hist_stability_free_all(void) {
  digestmap_free(history_map, relay_history_free);
  // With both clocks at 0, the next report and the next discount call start them afresh.
  tracked_since = 0;
  last_downrated = 0;
}

void rep_hist_get_memory_usage(unsigned long *bytes_out, int *n_records_out) {
  *bytes_out = (unsigned long)rephist_total_alloc;
  *n_records_out = int(rephist_total_num);
}
