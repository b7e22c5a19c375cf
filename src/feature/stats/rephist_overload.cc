// Overload marks and the lines that publish them, and the assessment that
// turns too many dropped ntor handshakes into a general overload.
#include <climits>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Remembers when overloads happened, renders the recent ones as text lines, and watches ntor
// handshakes to raise a general overload itself. Marks go through rep_hist_note_overload, and the
// line getters return nullptr once the marks have aged out. No timer runs here: a handshake period
// is judged only when a further ntor request arrives. The consensus sets the drop threshold and
// the period length, and rephist_overload_free_all puts all state back to its starting values.
constexpr time_t OVERLOAD_GENERAL_LIFETIME = 72 * 60 * 60;
constexpr time_t OVERLOAD_RATELIMITS_LIFETIME = 24 * 60 * 60;
constexpr time_t OVERLOAD_FD_LIFETIME = 72 * 60 * 60;
// A rate-limit hit counts as an overload at most once a minute.
constexpr time_t OVERLOAD_COUNT_SPACING = 60;
// An assessment period judges only with this many ntor requests.
constexpr uint64_t NTOR_MIN_REQUESTS = 1000;

// Times rounded down to the hour; 0 = never.
time_t overload_general_time = 0;
time_t overload_ratelimits_time = 0;
time_t overload_fd_exhausted_time = 0;

// One direction of the global buckets.
struct rate_limit_counts_t {
  uint64_t n_reached = 0;     // every empty bucket
  uint64_t n_overloaded = 0;  // at most once a minute
  time_t last_counted = 0;
};
rate_limit_counts_t read_limit, write_limit;
uint64_t n_tcp_exhaustion = 0;

// The ntor handshake assessment period.
struct ntor_period_t {
  uint64_t n_requests = 0;
  uint64_t n_drops = 0;
  time_t end = 0;  // 0: no period running
};
ntor_period_t ntor_period;
// A fraction, not a percentage: 0.01 is 1%. This value and the period length are repeated in
// rep_hist_consensus_has_changed (as parameter defaults) and in rephist_overload_free_all, so
// change them together.
double ntor_drop_threshold = 0.01;
time_t ntor_period_length = 21600;

// Drops the minutes and seconds: 7500 becomes 7200.
time_t this_hour(void) {
  const time_t now = approx_time();
  return now - now % 3600;
}

void note_rate_limit(rate_limit_counts_t *counts) {
  ++counts->n_reached;
  const time_t now = approx_time();
  // Spacing runs from the last counted hit, not the last hit: hits at 100, 130 and 160 give
  // n_reached 3 and n_overloaded 2.
  if (now >= counts->last_counted + OVERLOAD_COUNT_SPACING) {
    ++counts->n_overloaded;
    counts->last_counted = now;
  }
}

void start_ntor_period(time_t now) {
  // Also discards drops that were noted before any period was running.
  ntor_period = ntor_period_t{};
  ntor_period.end = now + ntor_period_length;
}

// Whether the overload of time T is still to be published at NOW.
bool recent(time_t t, time_t now, time_t lifetime) {
  // Marks are rounded down, so they expire up to an hour early: one made at 10:59 is kept as 10:00
  // and, with a 24 hour lifetime, is gone at 10:00 the next day.
  return t && t > now - lifetime;
}

}  // namespace

void rep_hist_note_overload(int kind) {
  switch (kind) {
    case OVERLOAD_GENERAL:
      overload_general_time = this_hour();
      break;
    case OVERLOAD_READ:
      // Read and write hits share this one time but have separate counts, so a hit on either side
      // publishes both counts.
      overload_ratelimits_time = this_hour();
      note_rate_limit(&read_limit);
      break;
    case OVERLOAD_WRITE:
      overload_ratelimits_time = this_hour();
      note_rate_limit(&write_limit);
      break;
    case OVERLOAD_FD_EXHAUSTED:
      overload_fd_exhausted_time = this_hour();
      break;
    default:
      break;
  }
}

void rep_hist_note_tcp_exhaustion(void) {
  ++n_tcp_exhaustion;
  rep_hist_note_overload(OVERLOAD_GENERAL);
}

uint64_t rep_hist_get_n_read_limit_reached(void) {
  return read_limit.n_reached;
}
uint64_t rep_hist_get_n_write_limit_reached(void) {
  return write_limit.n_reached;
}
uint64_t rep_hist_get_n_tcp_exhaustion(void) { return n_tcp_exhaustion; }

char *rep_hist_get_overload_general_line(void) {
  if (!recent(overload_general_time, approx_time(),
              OVERLOAD_GENERAL_LIFETIME))
    return nullptr;
  std::string line;
  stats_appendf(&line, "overload-general %d %s\n", 1,
                iso_time_string(overload_general_time).c_str());
  // A heap copy, which the caller has to free.
  return vek_strdup(line.c_str());
}

char *rep_hist_get_overload_stats_lines(void) {
  const time_t now = approx_time();
  const or_options_t *options = get_options();
  std::string lines;
  // The two counts are running totals that do not restart when the time ages out, so a later hit
  // publishes them with the earlier ones included.
  if (recent(overload_ratelimits_time, now, OVERLOAD_RATELIMITS_LIFETIME)) {
    stats_appendf(&lines, "overload-ratelimits %d %s %lu %lu %lu %lu\n", 1,
                  iso_time_string(overload_ratelimits_time).c_str(),
                  (unsigned long)options->BandwidthRate,
                  (unsigned long)options->BandwidthBurst,
                  (unsigned long)read_limit.n_overloaded,
                  (unsigned long)write_limit.n_overloaded);
  }
  if (recent(overload_fd_exhausted_time, now, OVERLOAD_FD_LIFETIME)) {
    stats_appendf(&lines, "overload-fd-exhausted %d %s\n", 1,
                  iso_time_string(overload_fd_exhausted_time).c_str());
  }
  return lines.empty() ? nullptr : vek_strdup(lines.c_str());
}

void rephist_overload_note_handshake_requested(uint16_t type) {
  if (type < 2)
    return;
  const time_t now = approx_time();
  // A period closes only when its time is up and it holds at least 1000 requests; on a quiet relay
  // it runs on past its end until enough have come in.
  if (ntor_period.end && (now < ntor_period.end ||
                          ntor_period.n_requests < NTOR_MIN_REQUESTS)) {
    ++ntor_period.n_requests;
    return;
  }
  if (ntor_period.end) {
    // At least 1000 requests are counted here, so the divisor is not zero. With a threshold of
    // 0.01, 10 drops in 1000 requests mark an overload and 9 do not.
    const double fraction =
        double(ntor_period.n_drops) / double(ntor_period.n_requests);
    if (fraction >= ntor_drop_threshold) {
      log_notice(LD_HIST,
                 "General overload -> Ntor dropped (%lu) fraction %.4f%% is "
                 "above threshold of %.4f%%",
                 (unsigned long)ntor_period.n_drops, fraction * 100.0,
                 ntor_drop_threshold * 100.0);
      rep_hist_note_overload(OVERLOAD_GENERAL);
    }
  }
  start_ntor_period(now);
  // The request that closed the old period, or found none running, is the first of the new one.
  ++ntor_period.n_requests;
}

void rephist_overload_note_handshake_dropped(uint16_t type) {
  if (type >= 2)
    ++ntor_period.n_drops;
}

void rep_hist_consensus_has_changed(const networkstatus_t *ns) {
  // The parameter is in thousandths of a percent: 1000 / 1000 is 1%, and / 100 makes it the
  // fraction 0.01. A new threshold already applies to the running period, whereas a new length
  // waits for the next one because the end is fixed at the start.
  ntor_drop_threshold =
      networkstatus_get_param(ns, "overload_onionskin_ntor_scale_percent",
                              1000, 0, 100000) /
      1000.0 / 100.0;
  ntor_period_length = networkstatus_get_param(
      ns, "overload_onionskin_ntor_period_secs", 21600, 0, INT32_MAX);
}

void rephist_overload_free_all(void) {
  overload_general_time = overload_ratelimits_time =
      overload_fd_exhausted_time = 0;
  read_limit = write_limit = rate_limit_counts_t{};
  n_tcp_exhaustion = 0;
  ntor_period = ntor_period_t{};
  ntor_drop_threshold = 0.01;
  ntor_period_length = 21600;
}
