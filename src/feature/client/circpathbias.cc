// Path-bias accounting: which circuits count, the per-circuit path state,
// and the per-guard counters with their rates and scaling.
#include "feature/client/circpathbias.h"

#include <array>
#include <climits>
#include <cmath>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/circpathbias_internal.h"
#include "feature/client/entry_guard_st.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/wallclock/approx_time.h"

namespace {

// ---- Tunables ----

// OPTION when it is at least LEAST, else the consensus parameter.
int option_or_param(int option, int least, const char *param, int dflt,
                    int min, int max) {
  // A value below the floor is ignored, not raised to it: 4 for PathBiasCircThreshold, whose floor
  // is 5, gives the consensus parameter instead.
  if (option >= least)
    return option;
  return networkstatus_get_param(nullptr, param, dflt, min, max);
}
// OPTION when it is not negative, else the consensus percentage / 100.
double rate_or_param(double option, const char *param, int dflt) {
  // Zero is a valid setting and not "unset". It silences the check it belongs to, since a success
  // rate cannot be less than 0.0.
  if (option >= 0.0)
    return option;
  // The parameter is a whole percentage, so 70 becomes 0.7; dividing by 100.0 keeps the fraction.
  return networkstatus_get_param(nullptr, param, dflt, 0, 100) / 100.0;
}

// The callers return while the count is at or below this, so with the default of 150 a guard is
// first judged once its counter has passed 150.
int min_circs(const or_options_t *o) {
  return option_or_param(o->PathBiasCircThreshold, 5, "pb_mincircs", 150, 5,
                         INT_MAX);
}
double notice_rate(const or_options_t *o) {
  return rate_or_param(o->PathBiasNoticeRate, "pb_noticepct", 70);
}
// With the defaults the close-rate limits are 0.70 for a notice, 0.50 for a warning and 0.30 for
// extreme. measure_close_rate tests the lowest first, so a warn rate set at or below the extreme
// rate has no effect.
double warn_rate(const or_options_t *o) {
  return rate_or_param(o->PathBiasWarnRate, "pb_warnpct", 50);
}
// With the defaults a counter of 301 is halved to 150.5, still above the 150 of min_circs, so the
// guard goes on being judged after scaling.
int scale_threshold(const or_options_t *o) {
  return option_or_param(o->PathBiasScaleThreshold, 10, "pb_scalecircs", 300,
                         10, INT_MAX);
}
int min_use(const or_options_t *o) {
  return option_or_param(o->PathBiasUseThreshold, 3, "pb_minuse", 20, 3,
                         INT_MAX);
}
// The use rate has two limits, 0.80 here and 0.60 for extreme by default, with no warning step
// between them.
double notice_use_rate(const or_options_t *o) {
  return rate_or_param(o->PathBiasNoticeUseRate, "pb_noticeusepct", 80);
}
int scale_use_threshold(const or_options_t *o) {
  return option_or_param(o->PathBiasScaleUseThreshold, 10, "pb_scaleuse", 100,
                         10, INT_MAX);
}
// pb_multfactor / pb_scalefactor.
double scale_ratio() {
  // The denominator is read first because it is the upper bound of the numerator. The ratio
  // therefore stays above 0 and at most 1, and scaling cannot make a counter grow. The defaults
  // give 1/2 = 0.5.
  const int denominator =
      networkstatus_get_param(nullptr, "pb_scalefactor", 2, 2, INT_MAX);
  vek_assert(denominator > 0);
  const int numerator =
      networkstatus_get_param(nullptr, "pb_multfactor", 1, 1, denominator);
  return double(numerator) / denominator;
}

// ---- Circuits ----

// Purposes that say nothing about the guard: onion-service introductions
// and rendezvous, our own tests, controller circuits and multipath legs.
constexpr std::array<uint8_t, 9> ignored_purposes = {
    CIRCUIT_PURPOSE_C_INTRODUCING,
    CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
    CIRCUIT_PURPOSE_C_INTRODUCE_ACKED,
    CIRCUIT_PURPOSE_S_CONNECT_REND_POINT,
    CIRCUIT_PURPOSE_S_REND_ACTIVE,
    CIRCUIT_PURPOSE_TESTING,
    CIRCUIT_PURPOSE_CONTROLLER,
    CIRCUIT_PURPOSE_CONFLUX_UNLINKED,
    CIRCUIT_PURPOSE_CONFLUX_LINKED,
};

bool purpose_is_ignored(uint8_t purpose) {
  for (const uint8_t p : ignored_purposes)
    if (p == purpose)
      return true;
  return false;
}

// One limiter for the rate-limited complaints about circuit states.
ratelim_t state_lim = ratelim_init(600);

// Logs "<TEXT> Circuit is a <purpose> currently <state>." at SEVERITY in
// DOMAIN, at most once per 600 seconds (with a count of the suppressed).
void log_circ_ratelim(int severity, log_domain_mask_t domain,
                      const origin_circuit_t *circ, const std::string &text) {
  // Null means this message is suppressed. Otherwise the string is ours to free and holds the note
  // on suppressed messages, which goes at the end of the line. The limiter is shared, so one kind
  // of complaint can hold back another for the same 600 seconds.
  char *suppressed = rate_limit_log(&state_lim, approx_time());
  if (!suppressed)
    return;
  log_fn(severity, domain, "%s Circuit is a %s currently %s.%s", text.c_str(),
         circuit_purpose_to_string(circ->base_.purpose),
         circuit_state_to_string(circ->base_.state), suppressed);
  vek_free(suppressed);
}

std::string describe_state(const origin_circuit_t *circ) {
  return pathbias_state_to_string(uint8_t(circ->path_state));
}

int circ_id(const origin_circuit_t *circ) {
  return int(circ->global_identifier);
}

const extend_info_t *first_hop_info(const origin_circuit_t *circ) {
  // Null when the circuit has no path yet or its first hop carries no extend info.
  return circ->cpath ? circ->cpath->extend_info : nullptr;
}

// The guard of CIRC's first hop (by its extend info), or null.
entry_guard_t *first_hop_guard(const origin_circuit_t *circ) {
  const extend_info_t *ei = first_hop_info(circ);
  return ei ? entry_guard_get_by_id_digest(ei->identity_digest) : nullptr;
}

// Tells the guard code that data of the current selection has changed. Code that changes a
// pathbias counter makes this call too.
void guards_changed() {
  entry_guards_changed_for_guard_selection(get_guard_selection_info());
}

// GUARD's open circuits in path states FROM..TO that are counted.
int count_open_circuits(const entry_guard_t *guard, unsigned from,
                        unsigned to) {
  int n = 0;
  // Walks the whole circuit list on each call, and the rate and scaling functions below call it up
  // to twice each.
  for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
    // A circuit marked for close is no longer open. Leaving it out keeps it from counting both
    // here and in the counters its close adds to.
    if (!CIRCUIT_IS_ORIGIN(c) || c->marked_for_close)
      continue;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(c);
    const extend_info_t *ei = first_hop_info(circ);
    if (!ei || !vek_memeq(ei->identity_digest, guard->identity, DIGEST_LEN))
      continue;
    // The range test relies on the numeric order of the path states. pathbias_should_count comes
    // last because it is not a plain query: it writes pb_count_status and may log, so it runs just
    // for this guard's circuits in the range.
    if (circ->path_state < from || circ->path_state > to ||
        !pathbias_should_count(circ))
      continue;
    log_debug(LD_CIRC, "Found opened circuit %d in path_state %s",
              circ_id(circ), describe_state(circ).c_str());
    ++n;
  }
  return n;
}

// ---- Rates ----

long rounded(double v) { return std::lround(v); }

// "Success counts are a/b. Use counts are c/d. " or the other way round,
// then the outcome counts and the timeout cutoff.
std::string counts_text(const entry_guard_t *guard, bool use_first) {
  const guard_pathbias_t &pb = guard->pb;
  const std::string success =
      "Success counts are " +
      std::to_string(rounded(pathbias_get_close_success_count(guard))) + "/" +
      std::to_string(rounded(pb.circ_attempts)) + ". ";
  const std::string use =
      "Use counts are " +
      std::to_string(rounded(pathbias_get_use_success_count(guard))) + "/" +
      std::to_string(rounded(pb.use_attempts)) + ". ";
  char *tail = nullptr;
  vek_asprintf(&tail,
               "%ld circuits completed, %ld were unusable, %ld collapsed, and "
               "%ld timed out. For reference, your timeout cutoff is %ld "
               "seconds.",
               rounded(pb.circ_successes), rounded(pb.unusable_circuits),
               rounded(pb.collapsed_circuits), rounded(pb.timeouts),
               rounded(get_circuit_build_close_time_ms() / 1000));
  // The tail was allocated by vek_asprintf; it is copied into the result before it is freed.
  std::string out = (use_first ? use + success : success + use) + tail;
  vek_free(tail);
  return out;
}

// Keeps GUARD out of new circuits from now on: it leaves the filtered set
// at once and the primary list is chosen again, so that no build keeps
// picking and failing through it until the next consensus.
void disable_guard(entry_guard_t *guard) {
  // Set before the filtered flags are computed again, so that the new computation can take it into
  // account. A guard that is in no selection just keeps the flag.
  guard->pb.pb_disabled = 1;
  guard_selection_t *gs = guard->in_selection;
  if (!gs)
    return;
  entry_guard_set_filtered_flags(get_options(), gs, guard);
  gs->primary_up_to_date = false;
}

// Compares the circuits that closed well or are still open with the attempts made through this
// guard, and complains at the lowest limit the rate is under. Each complaint has its own flag on
// the guard, so it is logged once and not at every new circuit.
void measure_close_rate(entry_guard_t *guard) {
  const or_options_t *options = get_options();
  guard_pathbias_t &pb = guard->pb;
  // Also guards the division below: the threshold is at least 5, so circ_attempts is not zero
  // there.
  if (pb.circ_attempts <= min_circs(options))
    return;
  const double rate =
      pathbias_get_close_success_count(guard) / pb.circ_attempts;
  const char *name = entry_guard_describe(guard);
  if (rate < pathbias_get_extreme_rate(options)) {
    // With dropping allowed, pb_disabled plays the part of the "already said" flag; without it the
    // guard stays in use and pb_extreme does.
    if (pathbias_get_dropguards(options)) {
      if (!pb.pb_disabled) {
        log_warn(LD_CIRC, "Guard %s is failing an extremely large amount of "
                 "circuits. To avoid potential route manipulation attacks, "
                 "Vek has disabled use of this guard. %s", name,
                 counts_text(guard, false).c_str());
        disable_guard(guard);
      }
    } else if (!pb.pb_extreme) {
      pb.pb_extreme = 1;
      log_warn(LD_CIRC, "Guard %s is failing an extremely large amount of "
               "circuits. This could indicate a route manipulation attack, "
               "extreme network overload, or a bug. %s", name,
               counts_text(guard, false).c_str());
    }
  } else if (rate < warn_rate(options)) {
    // The flag is tested inside the branch, not in its condition. A guard at rate 0.40 that was
    // already warned about thus stops here and does not fall through to the milder notice.
    if (!pb.pb_warned) {
      pb.pb_warned = 1;
      log_warn(LD_CIRC, "Guard %s is failing a very large amount of "
               "circuits. Most likely this means the Vek network is "
               "overloaded, but it could also mean an attack against you or "
               "potentially the guard itself. %s", name,
               counts_text(guard, false).c_str());
    }
  } else if (rate < notice_rate(options) && !pb.pb_noticed) {
    pb.pb_noticed = 1;
    log_notice(LD_CIRC, "Guard %s is failing more circuits than usual. Most "
               "likely this means the Vek network is overloaded. %s", name,
               counts_text(guard, false).c_str());
  }
}

// Shrinks the close counters once there are enough attempts, so that recent circuits weigh more
// than old ones. Example with ratio 0.5: 301 attempts and 280 successes, with 4 open built
// circuits and 1 still building. Attempts become (301 - 5) * 0.5 + 5 = 153, successes (280 - 4) *
// 0.5 + 4 = 142.
void scale_close_rates(entry_guard_t *guard) {
  guard_pathbias_t &pb = guard->pb;
  if (pb.circ_attempts <= scale_threshold(get_options()))
    return;
  const double ratio = scale_ratio();
  // Open circuits are set apart because their outcome comes later and is added at full weight;
  // halving their attempt now would put the two out of step.
  const int opened_attempted = count_open_circuits(
      guard, PATH_STATE_BUILD_ATTEMPTED, PATH_STATE_BUILD_ATTEMPTED);
  const int opened_built = count_open_circuits(
      guard, PATH_STATE_BUILD_SUCCEEDED, PATH_STATE_USE_FAILED);
  // Remembered from before the scaling, so the notice at the end reports only a disorder that the
  // scaling itself brought in.
  const bool sane = pb.circ_attempts >= pb.circ_successes;
  pb.circ_attempts -= opened_attempted + opened_built;
  pb.circ_successes -= opened_built;
  // Outcome counters are scaled along with the attempts, or the rate would jump. A new close
  // counter in guard_pathbias_t belongs in this list as well.
  for (double *counter : {&pb.circ_attempts, &pb.circ_successes, &pb.timeouts,
                          &pb.successful_circuits_closed,
                          &pb.collapsed_circuits, &pb.unusable_circuits})
    *counter *= ratio;
  // The open circuits go back in unscaled, the same numbers that were taken out above.
  pb.circ_attempts += opened_attempted + opened_built;
  pb.circ_successes += opened_built;
  guards_changed();
  const char *name = entry_guard_describe(guard);
  log_info(LD_CIRC, "Scaled pathbias counts to (%f,%f)/%f (%d/%d open) for "
           "guard %s", pb.circ_successes, pb.successful_circuits_closed,
           pb.circ_attempts, opened_built, opened_attempted, name);
  if (sane && pb.circ_attempts < pb.circ_successes)
    log_notice(LD_BUG, "Scaling has mangled pathbias counts to %f/%f (%d/%d "
               "open) for guard %s", pb.circ_successes, pb.circ_attempts,
               opened_built, opened_attempted, name);
}

// The counterpart of measure_close_rate for circuits that were given streams. It has its own
// flags, so a guard can be reported for both building and use, but pb_disabled is shared: a guard
// disabled for one is not disabled again for the other.
void measure_use_rate(entry_guard_t *guard) {
  const or_options_t *options = get_options();
  guard_pathbias_t &pb = guard->pb;
  if (pb.use_attempts <= min_use(options))
    return;
  // No division by zero: the threshold just tested is at least 3.
  const double rate = pathbias_get_use_success_count(guard) / pb.use_attempts;
  const char *name = entry_guard_describe(guard);
  if (rate < pathbias_get_extreme_use_rate(options)) {
    if (pathbias_get_dropguards(options)) {
      if (!pb.pb_disabled) {
        log_warn(LD_CIRC, "Guard %s is failing to carry an extremely large "
                 "amount of stream on its circuits. To avoid potential route "
                 "manipulation attacks, Vek has disabled use of this guard. "
                 "%s", name, counts_text(guard, true).c_str());
        disable_guard(guard);
      }
    } else if (!pb.pb_use_extreme) {
      pb.pb_use_extreme = 1;
      log_warn(LD_CIRC, "Guard %s is failing to carry an extremely large "
               "amount of streams on its circuits. This could indicate a "
               "route manipulation attack, network overload, bad local "
               "network connectivity, or a bug. %s", name,
               counts_text(guard, true).c_str());
    }
  } else if (rate < notice_use_rate(options) && !pb.pb_use_noticed) {
    pb.pb_use_noticed = 1;
    log_notice(LD_CIRC, "Guard %s is failing to carry more streams on its "
               "circuits than usual. Most likely this means the Vek network "
               "is overloaded or your network connection is poor. %s", name,
               counts_text(guard, true).c_str());
  }
}

// Shrinks the use counters as scale_close_rates does the close ones. Example with ratio 0.5: 101
// attempts, 3 of them open, and 90 successes become 0.5 * 98 + 3 = 52 attempts and 45 successes.
void scale_use_rates(entry_guard_t *guard) {
  guard_pathbias_t &pb = guard->pb;
  if (pb.use_attempts <= scale_use_threshold(get_options()))
    return;
  const double ratio = scale_ratio();
  const int opened = count_open_circuits(guard, PATH_STATE_USE_ATTEMPTED,
                                         PATH_STATE_USE_SUCCEEDED);
  const bool sane = pb.use_attempts >= pb.use_successes;
  pb.use_attempts = ratio * (pb.use_attempts - opened) + opened;
  // Scaled whole, with no open circuits taken out: a use success is added to this counter at
  // close, by count_use_success, so open circuits are not in it yet.
  pb.use_successes *= ratio;
  const char *name = entry_guard_describe(guard);
  log_info(LD_CIRC, "Scaled pathbias use counts to %f/%f (%d open) for guard "
           "%s", pb.use_successes, pb.use_attempts, opened, name);
  if (sane && pb.use_attempts < pb.use_successes)
    log_notice(LD_BUG, "Scaling has mangled pathbias usage counts to %f/%f "
               "(%d open) for guard %s", pb.use_successes, pb.use_attempts,
               opened, name);
  guards_changed();
}

// ---- Outcomes at close ----

// Adds one to COUNTER of the guard of CIRC's first hop; WITHOUT_GUARD is
// logged (with the circuit's purpose and state) when there is none.
void count_outcome(origin_circuit_t *circ, double guard_pathbias_t::*counter,
                   const char *without_guard) {
  // The counter arrives as a pointer to a member of guard_pathbias_t, so one function serves all
  // three outcomes below.
  if (entry_guard_t *guard = first_hop_guard(circ)) {
    guard->pb.*counter += 1;
    guards_changed();
  } else if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    log_info(LD_CIRC, "%s has no known guard. Circuit is a %s currently %s",
             without_guard, circuit_purpose_to_string(circ->base_.purpose),
             circuit_state_to_string(circ->base_.state));
  }
}

// Collapsed circuits do not enter the close rate directly. They lower it by being absent from the
// successes while their attempt stays counted.
void count_collapse(origin_circuit_t *circ) {
  count_outcome(circ, &guard_pathbias_t::collapsed_circuits,
                "Destroyed circuit");
}
// This counter, together with the circuits still open, is the top of the close rate.
void count_successful_close(origin_circuit_t *circ) {
  count_outcome(circ, &guard_pathbias_t::successful_circuits_closed,
                "Successfully closed circuit");
}
// Feeds the "unusable" number of the messages; the use rate drops because use_successes is not
// raised.
void count_use_failed(origin_circuit_t *circ) {
  count_outcome(circ, &guard_pathbias_t::unusable_circuits,
                "Stream-failing circuit");
}

// Must run while the path state is still "use succeeded", so pathbias_check_close calls it before
// setting the state to "already counted".
void count_use_success(origin_circuit_t *circ) {
  if (!pathbias_should_count(circ) ||
      circ->path_state != PATH_STATE_USE_SUCCEEDED) {
    log_notice(LD_BUG, "Successfully used circuit %d is in strange path "
               "state %s. Circuit is a %s currently %s.", circ_id(circ),
               describe_state(circ).c_str(),
               circuit_purpose_to_string(circ->base_.purpose),
               circuit_state_to_string(circ->base_.state));
    return;
  }
  entry_guard_t *guard = first_hop_guard(circ);
  if (!guard)
    return;
  guard_pathbias_t &pb = guard->pb;
  pb.use_successes += 1;
  guards_changed();
  const char *name = entry_guard_describe(guard);
  // Each success should follow an attempt, so more successes than attempts is reported as a bug;
  // the counters are left as they are.
  if (pb.use_attempts < pb.use_successes)
    log_notice(LD_BUG, "Unexpectedly high use successes counts (%f/%f) for "
               "guard %s", pb.use_successes, pb.use_attempts, name);
  log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used successfully for "
            "guard %s", circ_id(circ), pb.use_successes, pb.use_attempts,
            name);
}

// "Circuit %d ... Circuit purpose %d currently %d,%s. Len %d." tails.
void log_close_info(const origin_circuit_t *circ, const std::string &head) {
  // A circuit without a build state is logged with length 0.
  const int len = circ->build_state ? circ->build_state->desired_path_len : 0;
  log_info(LD_CIRC, "%s Circuit purpose %d currently %d,%s. Len %d.",
           head.c_str(), circ->base_.purpose, circ->base_.state,
           circuit_state_to_string(circ->base_.state), len);
}

}  // namespace

// ---- Shared with the probe ----

int pathbias_should_count(origin_circuit_t *circ) {
  // Decides whether a circuit enters the statistics and records the answer in pb_count_status. The
  // answer may turn from counted to ignored, but not back: once ignored, a circuit stays out even
  // if its purpose changes to one that counts. Otherwise it could add a success whose attempt was
  // never counted.
  const uint8_t purpose = circ->base_.purpose;
  const bool counted_before = circ->pb_count_status == PATHBIAS_COUNT_COUNTED;
  if (!get_options()->UseEntryGuards_ || purpose_is_ignored(purpose)) {
    // Logged because an attempt is on the books whose outcome will now be missing. Once the state
    // is "already counted", the outcome is in and the change does no harm.
    if (counted_before && circ->path_state != PATH_STATE_ALREADY_COUNTED)
      log_info(LD_BUG, "Circuit %d is now being ignored despite being "
               "counted in the past. Purpose is %s, path state is %s",
               circ_id(circ), circuit_purpose_to_string(purpose),
               describe_state(circ).c_str());
    circ->pb_count_status = PATHBIAS_COUNT_IGNORED;
    return 0;
  }
  // A path with a hop picked by a controller says little about how our own choice of guards
  // performs.
  if (circ->any_hop_from_controller) {
    circ->pb_count_status = PATHBIAS_COUNT_IGNORED;
    return 0;
  }
  const cpath_build_state_t *build = circ->build_state;
  const bool onehop_flag = build && build->onehop_tunnel;
  const bool length_one = build && build->desired_path_len == 1;
  // Either sign of a one-hop circuit is enough to leave it out. The two are expected to agree, and
  // a mismatch is logged and raised as a nonfatal assertion, but the circuit is ignored all the
  // same.
  if (onehop_flag || length_one) {
    if (onehop_flag != length_one) {
      log_circ_ratelim(LOG_INFO, LD_BUG, circ,
                       "One-hop circuit " + std::to_string(circ_id(circ)) +
                           " has length " +
                           std::to_string(build->desired_path_len) +
                           ". Path state is " + describe_state(circ) + ".");
      vek_assert_nonfatal_unreached();
    }
    if (counted_before)
      log_info(LD_BUG, "One-hop circuit %d is now being ignored despite "
               "being counted in the past. Purpose is %s, path state is %s",
               circ_id(circ), circuit_purpose_to_string(purpose),
               describe_state(circ).c_str());
    circ->pb_count_status = PATHBIAS_COUNT_IGNORED;
    return 0;
  }
  // Reached by a circuit that would count by its present purpose and length but was ignored
  // earlier.
  if (circ->pb_count_status == PATHBIAS_COUNT_IGNORED) {
    log_info(LD_CIRC, "Circuit %d is not being counted by pathbias because "
             "it was ignored in the past. Purpose is %s, path state is %s",
             circ_id(circ), circuit_purpose_to_string(purpose),
             describe_state(circ).c_str());
    return 0;
  }
  circ->pb_count_status = PATHBIAS_COUNT_COUNTED;
  return 1;
}

// ---- Public ----

const char *pathbias_state_to_string(uint8_t state) {
  // The position in this table is the numeric value of the state, so a new path state needs its
  // name at the matching place. Values past the end give "unknown".
  constexpr std::array<const char *, 7> names = {
      "new",          "build attempted", "build succeeded", "use attempted",
      "use succeeded", "use failed",     "already counted"};
  return state < names.size() ? names[state] : "unknown";
}

// Returns -1 when the guard is disabled, either by this measurement or before, and the circuit
// should not go on; 0 in the other cases, including those where nothing was counted.
int pathbias_count_build_attempt(origin_circuit_t *circ) {
  if (!pathbias_should_count(circ))
    return 0;
  const crypt_path_t *first = circ->cpath;
  // The path is a circular list, so a first hop that is its own successor means a single hop.
  // Counting happens when the second hop is waiting for its keys: the first hop then works, and a
  // failure from here on says something about the guard.
  if (!first || first->next == first ||
      first->next->state != CPATH_STATE_AWAITING_KEYS)
    return 0;
  const std::string id = "circuit " + std::to_string(circ_id(circ));
  // A circuit that has been open before was counted at its first build, so extending it again adds
  // no attempt.
  if (circ->opened_once) {
    if (circ->path_state != PATH_STATE_BUILD_ATTEMPTED)
      log_circ_ratelim(LOG_INFO, LD_BUG, circ,
                       "Opened " + id + " is in strange path state " +
                           describe_state(circ) + ".");
    return 0;
  }
  entry_guard_t *guard = first_hop_guard(circ);
  // Falls back to the relay at the other end of the channel when the first hop's extend info leads
  // to no known guard.
  if (!guard && circ->base_.n_chan)
    guard = entry_guard_get_by_id_digest(circ->base_.n_chan->identity_digest);
  if (!guard) {
    log_circ_ratelim(LOG_INFO, LD_CIRC, circ,
                     "Unopened circuit has no known guard.");
    return 0;
  }
  // Any state but "new" means an attempt was already noted for this circuit, so it is not counted
  // a second time.
  if (circ->path_state != PATH_STATE_NEW_CIRC) {
    log_circ_ratelim(LOG_INFO, LD_BUG, circ,
                     "Unopened " + id + " has strange path state " +
                         describe_state(circ) + ".");
    return 0;
  }
  circ->path_state = PATH_STATE_BUILD_ATTEMPTED;
  guards_changed();
  // Measured on the counters as they stood before this attempt, so the new circuit does not pull
  // the rate down before it had a chance to succeed.
  measure_close_rate(guard);
  // Leaves before the increment: a circuit refused here is not added to the guard's attempts.
  if (guard->pb.pb_disabled)
    return -1;
  scale_close_rates(guard);
  guard->pb.circ_attempts += 1;
  log_info(LD_CIRC, "Got success count %f/%f for guard %s",
           guard->pb.circ_successes, guard->pb.circ_attempts,
           entry_guard_describe(guard));
  return 0;
}

// Moves the circuit from "build attempted" to "build succeeded" and adds one success. Because the
// state moves on, a second call for the same circuit adds nothing.
void pathbias_count_build_success(origin_circuit_t *circ) {
  if (!pathbias_should_count(circ))
    return;
  const std::string id = "circuit " + std::to_string(circ_id(circ));
  // An opened circuit has had its success counted; a state lower than "build succeeded" means that
  // step was missed, which is logged but not made up for.
  if (circ->opened_once) {
    if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED)
      log_circ_ratelim(LOG_INFO, LD_BUG, circ,
                       "Opened " + id + " is in strange path state " +
                           describe_state(circ) + ".");
    return;
  }
  entry_guard_t *guard = first_hop_guard(circ);
  if (!guard) {
    if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
      log_circ_ratelim(LOG_INFO, LD_CIRC, circ,
                       "Completed circuit has no known guard.");
    return;
  }
  guard_pathbias_t &pb = guard->pb;
  if (circ->path_state == PATH_STATE_BUILD_ATTEMPTED) {
    circ->path_state = PATH_STATE_BUILD_SUCCEEDED;
    pb.circ_successes += 1;
    guards_changed();
    log_info(LD_CIRC, "Got success count %f/%f for guard %s",
             pb.circ_successes, pb.circ_attempts,
             entry_guard_describe(guard));
  } else {
    log_circ_ratelim(LOG_INFO, LD_BUG, circ,
                     "Succeeded " + id + " is in strange path state " +
                         describe_state(circ) + ".");
  }
  if (pb.circ_attempts < pb.circ_successes)
    log_notice(LD_BUG, "Unexpectedly high successes counts (%f/%f) for "
               "guard %s", pb.circ_successes, pb.circ_attempts,
               entry_guard_describe(guard));
}

// Adds one use attempt per circuit, at the first stream given to it. Later streams find the state
// already past "build succeeded" and end in the last branch, which just logs.
void pathbias_count_use_attempt(origin_circuit_t *circ) {
  if (!pathbias_should_count(circ))
    return;
  if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED) {
    log_notice(LD_BUG, "Used circuit %d is in strange path state %s. "
               "Circuit is a %s currently %s.", circ_id(circ),
               describe_state(circ).c_str(),
               circuit_purpose_to_string(circ->base_.purpose),
               circuit_state_to_string(circ->base_.state));
  } else if (circ->path_state == PATH_STATE_BUILD_SUCCEEDED) {
    if (entry_guard_t *guard = first_hop_guard(circ)) {
      // Measured and scaled before the increment, so the use now starting is not yet judged and
      // not halved.
      measure_use_rate(guard);
      scale_use_rates(guard);
      guard->pb.use_attempts += 1;
      guards_changed();
      log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used for guard %s.",
                circ_id(circ), guard->pb.use_successes,
                guard->pb.use_attempts, entry_guard_describe(guard));
    }
    // The state advances even when no guard was found, so that the close is still handled as that
    // of a used circuit.
    circ->path_state = PATH_STATE_USE_ATTEMPTED;
  } else {
    log_info(LD_CIRC, "Used circuit %d is already in path state %s. "
             "Circuit is a %s currently %s.", circ_id(circ),
             describe_state(circ).c_str(),
             circuit_purpose_to_string(circ->base_.purpose),
             circuit_state_to_string(circ->base_.state));
  }
}

// Changes the path state and leaves use_successes alone. The success is added when the circuit
// closes, which is what lets pathbias_mark_use_rollback take it back without touching the guard.
void pathbias_mark_use_success(origin_circuit_t *circ) {
  if (!pathbias_should_count(circ))
    return;
  if (circ->path_state < PATH_STATE_USE_ATTEMPTED) {
    log_notice(LD_BUG, "Used circuit %d is in strange path state %s. "
               "Circuit is a %s currently %s.", circ_id(circ),
               describe_state(circ).c_str(),
               circuit_purpose_to_string(circ->base_.purpose),
               circuit_state_to_string(circ->base_.state));
    // Makes up for the missed attempt, so that the later success has an attempt to stand against.
    // A circuit that was not even built is only logged there.
    pathbias_count_use_attempt(circ);
  }
  circ->path_state = PATH_STATE_USE_SUCCEEDED;
}

// Puts a detached circuit back to "use attempted". If it closes in that state,
// pathbias_check_close sends a probe or counts a failure instead of a success.
void pathbias_mark_use_rollback(origin_circuit_t *circ) {
  if (circ->path_state != PATH_STATE_USE_SUCCEEDED)
    return;
  circ->path_state = PATH_STATE_USE_ATTEMPTED;
  log_info(LD_CIRC, "Rolling back pathbias use state to 'attempted' for "
           "detached circuit %d", circ_id(circ));
}

void pathbias_count_timeout(origin_circuit_t *circ) {
  // A circuit already used with success may still time out later; that is not held against the
  // guard.
  if (!pathbias_should_count(circ) ||
      circ->path_state == PATH_STATE_USE_SUCCEEDED)
    return;
  if (entry_guard_t *guard = first_hop_guard(circ)) {
    // Goes into the messages and is scaled, but neither rate uses it. The path state stays as it
    // is.
    guard->pb.timeouts += 1;
    guards_changed();
  }
}

// Turns the final path state into counter updates. It returns 0 when the circuit's accounting is
// finished, and -1 when a probe was sent and the circuit has to stay open for the answer.
int pathbias_check_close(origin_circuit_t *circ, int reason) {
  if (!pathbias_should_count(circ))
    return 0;
  const std::string id = "Circuit " + std::to_string(circ_id(circ));
  switch (circ->path_state) {
    // Built but never used: what matters is who ended it. A close from the far side, or a channel
    // lost without our request, counts as a collapse; our own close counts as a success.
    case PATH_STATE_BUILD_SUCCEEDED: {
      const channel_t *chan = circ->base_.n_chan;
      // The remote flag is a bit added to the reason code, so it is tested with a mask. The exact
      // comparison in the next branch therefore matches local reasons alone.
      if (reason & END_CIRC_REASON_FLAG_REMOTE) {
        log_close_info(circ, id + " remote-closed without successful use for "
                                  "reason " + std::to_string(reason) + ".");
        count_collapse(circ);
      } else if (reason == END_CIRC_REASON_CHANNEL_CLOSED && chan &&
                 chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED) {
        log_close_info(circ, id + "'s channel closed without successful use "
                                  "for reason " + std::to_string(reason) +
                                 ", channel reason " +
                                 std::to_string(chan->reason_for_closing) +
                                 ".");
        count_collapse(circ);
      } else {
        count_successful_close(circ);
      }
      break;
    }
    case PATH_STATE_USE_ATTEMPTED:
      // Returns before the state is set to "already counted", so the circuit can still be judged
      // once the probe is settled. If no probe could be sent, the use counts as failed right away.
      if (pathbias_send_usable_probe(circ) == 0)
        return -1;
      count_use_failed(circ);
      log_close_info(circ, id + " closed without successful use for reason " +
                               std::to_string(reason) + ".");
      break;
    case PATH_STATE_USE_SUCCEEDED:
      // Counts on both sides: the close feeds the close rate and the use feeds the use rate.
      count_successful_close(circ);
      count_use_success(circ);
      break;
    case PATH_STATE_USE_FAILED:
      count_use_failed(circ);
      break;
    // New, still building or already counted circuits add nothing here; a failed build shows as an
    // attempt without a success.
    default:
      break;
  }
  // Makes a second close of the same circuit fall into the default branch, so its outcome is
  // counted once.
  circ->path_state = PATH_STATE_ALREADY_COUNTED;
  return 0;
}

double pathbias_get_extreme_rate(const or_options_t *options) {
  return rate_or_param(options->PathBiasExtremeRate, "pb_extremepct", 30);
}

double pathbias_get_extreme_use_rate(const or_options_t *options) {
  return rate_or_param(options->PathBiasExtremeUseRate, "pb_extremeusepct",
                       60);
}

// A negative option leaves the choice to the consensus, where 0, meaning keep the guard, is the
// default.
bool pathbias_get_dropguards(const or_options_t *options) {
  if (options->PathBiasDropGuards >= 0)
    return options->PathBiasDropGuards;
  return networkstatus_get_param(nullptr, "pb_dropguards", 0, 0, 1);
}

// Circuits that are built and still open count as successes for now, or long-lived ones would drag
// the rate down. Example: 120 attempts, 100 closed well, 10 open give 110/120, about 0.92, and not
// 0.83.
double pathbias_get_close_success_count(const entry_guard_t *guard) {
  return guard->pb.successful_circuits_closed +
         count_open_circuits(guard, PATH_STATE_BUILD_SUCCEEDED,
                             PATH_STATE_USE_SUCCEEDED);
}

// An open circuit whose use has merely been attempted gets the benefit of the doubt. Once it
// closes, it counts only if count_use_success added it.
double pathbias_get_use_success_count(const entry_guard_t *guard) {
  return guard->pb.use_successes +
         count_open_circuits(guard, PATH_STATE_USE_ATTEMPTED,
                             PATH_STATE_USE_SUCCEEDED);
}
