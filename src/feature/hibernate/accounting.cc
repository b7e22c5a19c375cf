// The counts of the current accounting period: what was moved, when the
// period began and ends, when the relay wakes inside it, and their copy in
// the state file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The one set of counts, which accounting_vars() hands out by reference. A zero interval_start
// means that no period is known yet, and configure_accounting relies on that.
accounting_vars_t vars;

constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();
// The counts are copied into the state at least this often, and whenever
// either byte count grew by NOTE_BYTES since the last copy.
constexpr time_t NOTE_INTERVAL = 600;
constexpr uint64_t NOTE_BYTES = 20 * 1024 * 1024;
// Above this quota the soft limit is at most this far below it.
constexpr uint64_t SOFT_LIMIT_MARGIN = 500ull * 1024 * 1024;

// Multiples of 1024 stay as they are: 1024 gives 1024, 1025 gives 2048, and 0 stays 0.
uint64_t round_up_to_kb(uint64_t n) {
  return n % 1024 ? n + (1024 - n % 1024) : n;
}

// Bytes per minute the period that ends was moving, as far as it shows.
uint64_t expected_usage_of_ending_period(const or_options_t *options) {
  // A zero RelayBandwidthRate falls back to BandwidthRate. The rate is per second and the cap per
  // minute, so a rate of 1000 caps the estimate at 60000 bytes, or 120000 under the sum rule.
  const uint64_t rate = options->RelayBandwidthRate
                            ? options->RelayBandwidthRate
                            : options->BandwidthRate;
  // Under the sum rule both directions count against the quota.
  const uint64_t cap =
      rate * (options->AccountingRule_ == ACCT_RULE_SUM ? 120 : 60);
  // Stays 0, meaning no estimate, when neither measure below covers about half an hour.
  uint64_t expected = 0;
  const time_t to_soft = vars.soft_limit_hit_at - vars.interval_start;
  if (vars.soft_limit_hit_at > vars.interval_start &&
      vars.bytes_at_soft_limit && to_soft > 1800) {
    // Bytes up to the soft limit over the time since the period began: 5400000 bytes in 5400
    // seconds is 1000 per second, so 60000 per minute.
    expected = vars.bytes_at_soft_limit / uint64_t(to_soft) * 60;
  } else if (vars.seconds_active >= 1800) {
    // With at least 1800 active seconds the divisor is 30 or more, never zero. 18000000 bytes in
    // 3600 seconds give 300000 per minute.
    expected = get_accounting_bytes() / (vars.seconds_active / 60);
  }
  return std::min(expected, cap);
}

// Ends one period and begins the one containing NOW. interval_wake is left alone, so
// accounting_set_wakeup_time has to run afterwards, as configure_accounting sees to.
void reset_accounting(time_t now) {
  log_info(LD_ACCT, "Starting new accounting interval.");
  // Must come first: the estimate reads the old period's start, counts and soft-limit values,
  // which the lines below overwrite.
  vars.expected_usage = expected_usage_of_ending_period(get_options());
  vars.interval_start = start_of_accounting_period_containing(now);
  vars.interval_end = start_of_accounting_period_after(vars.interval_start);
  vars.bytes_read_in_interval = 0;
  vars.bytes_written_in_interval = 0;
  vars.seconds_active = 0;
  vars.bytes_at_soft_limit = 0;
  vars.soft_limit_hit_at = 0;
  vars.seconds_to_reach_soft_limit = 0;
}

// A value fixed for this period and this relay's identity, so that a
// restart keeps the wake-up time; random without an identity.
uint32_t wakeup_seed(void) {
  if (!server_identity_key_is_set() && init_keys() < 0) {
    log_err(LD_BUG, "Error initializing keys");
    vek_assert(0);
  }
  char digest[DIGEST_LEN];
  if (server_identity_key_is_set()) {
    // Room for the formatted time, its NUL and the key digest.
    char buf[ISO_TIME_LEN + 1 + DIGEST_LEN];
    format_iso_time(buf, vars.interval_start);
    // The digest goes right behind the time's characters and overwrites the NUL that
    // format_iso_time wrote, so the two steps cannot be swapped. That is also why the hash covers
    // ISO_TIME_LEN + DIGEST_LEN bytes, without the one for the NUL.
    if (crypto_pk_get_digest(get_server_identity_key(),
                             buf + ISO_TIME_LEN) < 0) {
      log_err(LD_BUG, "Error getting our key's digest.");
      vek_assert(0);
    }
    crypto_digest(digest, buf, ISO_TIME_LEN + DIGEST_LEN);
  } else {
    crypto_rand(digest, sizeof(digest));
  }
  const auto *b = reinterpret_cast<const uint8_t *>(digest);
  // Putting the bytes together by shifts gives the same seed on any byte order: 01 02 03 04
  // becomes 0x04030201.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
         uint32_t(b[3]) << 24;
}

// Places the wake-up inside the slack left when the quota should last for less than the period.
// With a quota of 6000000 bytes and 10000 expected per minute, it lasts 600 minutes, or 36000
// seconds. A day of 86400 seconds leaves a span of 50400, and a seed of 100000 wakes the relay
// 100000 % 50400 = 49600 seconds after the start. Needs the interval's bounds and expected_usage
// to be set already.
void accounting_set_wakeup_time(void) {
  const uint32_t seed = wakeup_seed();
  char start[ISO_TIME_LEN + 1], end[ISO_TIME_LEN + 1];
  format_local_iso_time(start, vars.interval_start);
  format_local_iso_time(end, vars.interval_end);
  // Returning here also keeps the division below from having a zero divisor.
  if (vars.expected_usage == 0) {
    vars.interval_wake = vars.interval_start;
    log_notice(LD_ACCT,
               "Configured hibernation. This interval begins at %s and ends "
               "at %s. We have no prior estimate for bandwidth, so we will "
               "start out awake and hibernate when we exhaust our quota.",
               start, end);
    return;
  }
  // A huge quota over a tiny expected use would wrap: saturate first.
  uint64_t minutes = get_options()->AccountingMax / vars.expected_usage;
  minutes = std::min<uint64_t>(minutes, uint64_t(INT_MAX));
  uint64_t time_to_exhaust = minutes * 60;
  // The capped minutes times 60 fit in 64 bits but may still exceed an int of seconds. Such a
  // quota outlasts the period anyway, so there is no slack and the relay wakes at the start.
  if (time_to_exhaust > uint64_t(INT_MAX)) {
    time_to_exhaust = INT_MAX;
    vars.interval_wake = vars.interval_start;
  } else {
    // Signed, because the quota may last longer than the period. A span of zero or less wakes at
    // the start, which also keeps the modulus from being zero. Otherwise the offset is below the
    // span, so the expected exhaustion falls before interval_end.
    const int64_t span = int64_t(vars.interval_end - vars.interval_start) -
                         int64_t(time_to_exhaust);
    vars.interval_wake =
        span <= 0 ? vars.interval_start
                  : vars.interval_start + time_t(seed % uint64_t(span));
  }
  // Compares by subtraction because the sum itself could overflow time_t.
  time_t down_time = vars.interval_wake > TIME_MAX - time_t(time_to_exhaust)
                         ? TIME_MAX
                         : vars.interval_wake + time_t(time_to_exhaust);
  // The counts start afresh when the period ends, so the reported time is never later than that.
  down_time = std::min(down_time, vars.interval_end);
  // The current time only selects the tense of the message; it has no effect on the wake-up time.
  const time_t now = time(nullptr);
  char wake[ISO_TIME_LEN + 1], down[ISO_TIME_LEN + 1];
  format_local_iso_time(wake, vars.interval_wake);
  format_local_iso_time(down, down_time);
  log_notice(LD_ACCT,
             "Configured hibernation.  This interval began at %s; the "
             "scheduled wake-up time %s %s; we expect%s to exhaust our quota "
             "for this interval around %s; the next interval begins at %s "
             "(all times local)",
             start, now < vars.interval_wake ? "is" : "was", wake,
             now < down_time ? "" : "ed", down, end);
}

void read_bandwidth_usage(void) {
  // Older versions kept the counts in a file of their own.
  char *old_file = get_datadir_fname("bw_accounting");
  // Having no such file is the normal case, so ENOENT is not worth a warning.
  if (vek_unlink(old_file) != 0 && errno != ENOENT) {
    log_warn(LD_FS, "Failed to unlink %s: %s", old_file, strerror(errno));
  }
  vek_free(old_file);
  if (or_state_loaded())
    accounting_read_state(get_or_state());
}

}  // namespace

accounting_vars_t &accounting_vars(void) { return vars; }

// Restores the counts and the start of the period, but neither its end nor the wake-up time;
// configure_accounting works those out again. A null STATE leaves everything unchanged.
void accounting_read_state(const or_state_t *state) {
  if (!state)
    return;
  log_info(LD_ACCT, "Reading bandwidth accounting data from state file");
  vars.bytes_read_in_interval = state->AccountingBytesReadInInterval;
  vars.bytes_written_in_interval = state->AccountingBytesWrittenInInterval;
  // A negative stored value becomes 0 instead of wrapping to a huge unsigned one.
  vars.seconds_active = uint32_t(std::max(state->AccountingSecondsActive, 0));
  vars.interval_start = state->AccountingIntervalStart;
  vars.expected_usage = state->AccountingExpectedUsage;
  // Soft-limit values from before this period belong to an older one.
  if (state->AccountingSoftLimitHitAt > state->AccountingIntervalStart) {
    vars.soft_limit_hit_at = state->AccountingSoftLimitHitAt;
    vars.bytes_at_soft_limit = state->AccountingBytesAtSoftLimit;
    vars.seconds_to_reach_soft_limit =
        uint32_t(std::max(state->AccountingSecondsToReachSoftLimit, 0));
  } else {
    vars.soft_limit_hit_at = 0;
    vars.bytes_at_soft_limit = 0;
    vars.seconds_to_reach_soft_limit = 0;
  }
  char written[ISO_TIME_LEN + 1], start[ISO_TIME_LEN + 1];
  format_iso_time(written, state->LastWritten);
  format_iso_time(start, state->AccountingIntervalStart);
  // expected_usage is in bytes per minute, hence the division by 60 and then 1024 for KB per
  // second.
  log_info(LD_ACCT,
           "Successfully read bandwidth accounting info from state written "
           "at %s for interval starting at %s.  We have been active for %lu "
           "seconds in this interval.  At the start of the interval, we "
           "expected to use about %lu KB per second. (%lu bytes read so far, "
           "%lu bytes written so far)",
           written, start, (unsigned long)vars.seconds_active,
           (unsigned long)(vars.expected_usage / 60 / 1024),
           (unsigned long)vars.bytes_read_in_interval,
           (unsigned long)vars.bytes_written_in_interval);
}

// The bytes count whatever SECONDS is. Of the time, 9 seconds are added in full, 10 or more are
// dropped, and a negative value adds nothing.
void accounting_add_bytes(size_t n_read, size_t n_written, int seconds) {
  vars.bytes_read_in_interval += n_read;
  vars.bytes_written_in_interval += n_written;
  // A longer gap is a clock jump, not activity.
  if (seconds < 10)
    vars.seconds_active += uint32_t(std::max(seconds, 0));
}

// Applies the configured rule to the two raw counts. With 300 read and 200 written, the sum rule
// gives 500, in 300, out 200, and the default the larger, 300. The option is looked up on each
// call, so a changed rule applies at once to bytes already counted.
uint64_t get_accounting_bytes(void) {
  switch (get_options()->AccountingRule_) {
    case ACCT_RULE_SUM:
      return vars.bytes_read_in_interval + vars.bytes_written_in_interval;
    case ACCT_RULE_IN:
      return vars.bytes_read_in_interval;
    case ACCT_RULE_OUT:
      return vars.bytes_written_in_interval;
    default:
      return std::max(vars.bytes_read_in_interval,
                      vars.bytes_written_in_interval);
  }
}

// Gives 0 until configure_accounting has set both bounds.
int accounting_get_interval_length(void) {
  return int(vars.interval_end - vars.interval_start);
}

time_t accounting_get_end_time(void) { return vars.interval_end; }

// Brings the period in line with NOW and the configured start. Saved counts are read only while no
// period is known; then the period containing NOW is compared with the recorded one, to continue
// it, shift its end or start afresh.
void configure_accounting(time_t now) {
  if (!vars.interval_start)
    read_bandwidth_usage();
  const time_t s = start_of_accounting_period_containing(now);
  if (!vars.interval_start) {
    log_info(LD_ACCT, "Starting new accounting interval.");
    reset_accounting(now);
  } else if (s == vars.interval_start) {
    log_info(LD_ACCT, "Continuing accounting interval.");
    // The state file does not hold the end of the period, so after a restart it has to be computed
    // here.
    vars.interval_end = start_of_accounting_period_after(vars.interval_start);
  } else {
    const time_t old_start = vars.interval_start;
    // The length of the period around the old start, by the present configuration, which may
    // differ from the one that produced old_start.
    const double length = double(start_of_accounting_period_after(old_start) -
                                 start_of_accounting_period_containing(
                                     old_start));
    // The shift as a fraction of a period. Moving a monthly start from the 1st to the 4th gives 3
    // / 30 = 0.10, and the counts are kept. One whole period later gives 1.0 and a normal reset.
    // Anything else, such as 0.75 or -0.8, resets with a warning.
    const double delta = double(s - old_start) / length;
    if (delta >= -0.50 && delta <= 0.50) {
      log_info(LD_ACCT, "Accounting interval moved by %.02f%%; that's fine.",
               delta * 100);
      // Only the end moves; the old start and the bytes counted so far are kept.
      vars.interval_end = start_of_accounting_period_after(now);
    } else if (delta >= 0.99) {
      log_info(LD_ACCT, "Accounting interval elapsed; starting a new one");
      reset_accounting(now);
    } else {
      log_warn(LD_ACCT,
               "Mismatched accounting interval: moved by %.02f%%. Starting a "
               "fresh one.",
               delta * 100);
      reset_accounting(now);
    }
  }
  // Comes last because it needs the bounds and the estimate that the branches above settle.
  accounting_set_wakeup_time();
}

void accounting_note_usage_if_due(time_t now) {
  const bool due = now >= vars.last_noted_time + NOTE_INTERVAL ||
                   vars.bytes_read_in_interval >=
                       vars.last_noted_read + NOTE_BYTES ||
                   vars.bytes_written_in_interval >=
                       vars.last_noted_written + NOTE_BYTES ||
                   (vars.interval_end && now >= vars.interval_end);
  if (!due)
    return;
  // Moving the marks makes the next copy wait for another interval or another NOTE_BYTES; without
  // this, each later call would be due.
  vars.last_noted_time = now;
  vars.last_noted_read = vars.bytes_read_in_interval;
  vars.last_noted_written = vars.bytes_written_in_interval;
  if (or_state_loaded())
    accounting_record_bandwidth_usage(now, get_or_state());
}

// The period is rolled over before the usage is noted, so a copy made at the boundary holds the
// new period's counts. Before any configuration interval_end is 0, so the first call configures
// accounting.
void accounting_run_housekeeping(time_t now) {
  if (now >= vars.interval_end)
    configure_accounting(now);
  accounting_note_usage_if_due(now);
}

// Copies the counts into the state in memory and returns 0, also for a null STATE. The byte counts
// are rounded up to whole kilobytes, so a restart resumes with slightly more usage, not less.
int accounting_record_bandwidth_usage(time_t now, or_state_t *state) {
  if (!state)
    return 0;
  state->AccountingBytesReadInInterval =
      round_up_to_kb(vars.bytes_read_in_interval);
  state->AccountingBytesWrittenInInterval =
      round_up_to_kb(vars.bytes_written_in_interval);
  state->AccountingSecondsActive = int(vars.seconds_active);
  state->AccountingIntervalStart = vars.interval_start;
  state->AccountingSoftLimitHitAt = vars.soft_limit_hit_at;
  state->AccountingBytesAtSoftLimit = vars.bytes_at_soft_limit;
  state->AccountingExpectedUsage = vars.expected_usage;
  state->AccountingSecondsToReachSoftLimit =
      int(vars.seconds_to_reach_soft_limit);
  // Sets when the state should be written: a minute from now, or two hours when disk writes are to
  // be avoided.
  or_state_mark_dirty(state,
                      now + (get_options()->AvoidDiskWrites ? 7200 : 60));
  return 0;
}

// Takes the highest of up to three marks below the quota. For a quota of 102400 MiB, 95% is 97280
// and the fixed margin gives 101900. An expected use of 1 MiB per minute reserves 180 MiB, so
// 102220 wins. The margin beats 95% once the quota exceeds 10000 MiB.
uint64_t accounting_soft_limit(void) {
  const uint64_t max = get_options()->AccountingMax;
  uint64_t soft = uint64_t(double(max) * 0.95);
  if (max > SOFT_LIMIT_MARGIN && max - SOFT_LIMIT_MARGIN > soft)
    soft = max - SOFT_LIMIT_MARGIN;
  if (vars.expected_usage) {
    // Three hours of expected use before the quota runs out.
    const uint64_t e = vars.expected_usage * 180;
    // The first test keeps the unsigned subtraction from wrapping when three hours of use exceed
    // the quota.
    if (max > e && max - e > soft)
      soft = max - e;
  }
  return soft;
}

// A zero quota makes the soft limit 0, which counts as no limit, not as one already reached.
bool accounting_soft_limit_reached(void) {
  const uint64_t soft = accounting_soft_limit();
  return soft && get_accounting_bytes() >= soft;
}

// Compares with the full quota; here too 0 means no limit.
bool accounting_hard_limit_reached(void) {
  const uint64_t max = get_options()->AccountingMax;
  return max && get_accounting_bytes() >= max;
}
