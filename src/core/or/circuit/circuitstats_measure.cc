// Feeding the build-time model from real circuits: which circuits are
// samples, timeouts and abandoned circuits, the short window of recent
// outcomes that reveals a change of network speed, whether the network is
// live at all, and the expiry diagnostics summarized in the log.
#include <algorithm>
#include <cinttypes>
#include <limits>
#include <numeric>

#include "app/config/config.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/relay/router.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/time/tvdiff.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Turns completed hops, timeouts and closes of origin circuits into updates of the build-time
// model. A completed hop leads to measuring the circuit's age, perhaps giving it up for use, and
// then, at the third hop, to a stored sample and a refit. Successes and timeouts past the first
// hop also enter the window of recent outcomes, whose sum can restart learning. Closes become
// abandoned samples only while the network counts as live, so network activity must be reported as
// it is seen. Flags on the circuit carry its progress between calls, and the counters below are
// shared by the diagnostic functions.
cbt_expiry_diagnostics_t diagnostics;

// A silence longer than this makes a relay re-check its descriptor when
// the network comes back.
constexpr time_t CBT_DESCRIPTOR_RECHECK_AFTER = 180;
constexpr time_t CBT_DIAGNOSTICS_INTERVAL = 300;

// Counters stop at their maximum instead of wrapping.
void bump(uint64_t &counter) {
  if (counter != std::numeric_limits<uint64_t>::max())
    ++counter;
}

// The model's outcome counters are halved together when one would grow
// past INT32_MAX, so their ratios survive.
void bump_outcome(circuit_build_times_t *cbt, uint32_t &counter) {
  // COUNTER must be one of the three fields halved below, else it would not shrink with them. A
  // timeout_count of 2147483646 becomes 2147483647 here and leaves as 1073741823, while the other
  // two are halved once as well.
  ++counter;
  if (counter >= uint32_t(INT32_MAX)) {
    cbt->succeeded_count /= 2;
    cbt->timeout_count /= 2;
    cbt->closed_count /= 2;
  }
}

bool has(const origin_circuit_t *circ, uint16_t flag) {
  return (circ->build_measurement_flags & flag) != 0;
}
void set(origin_circuit_t *circ, uint16_t flag) {
  circ->build_measurement_flags |= flag;
}
void clear(origin_circuit_t *circ, uint16_t flag) {
  // The complement is computed as an int, so it is narrowed back to the width of the flags.
  circ->build_measurement_flags &= uint16_t(~flag);
}

// Asked afresh on each use, because the options, the consensus or a failed state-file write can
// switch learning off while circuits are being built.
bool model_enabled() { return !circuit_build_times_disabled(get_options()); }

// Builds of fewer than three hops, or circuits that opened once, are not
// samples.
bool is_candidate(const origin_circuit_t *circ) {
  return circuit_timeout_want_to_count_circ(circ);
}

// A circuit without a path yet counts as having no open first hop.
bool first_hop_open(const origin_circuit_t *circ) {
  return circ->cpath && circ->cpath->state == CPATH_STATE_OPEN;
}

// Any one of these flags bars a circuit from giving a sample or a timeout. The completed-hop
// handler tests them separately, because a circuit from before a reset must still be given up
// there when it is too slow.
bool already_accounted(const origin_circuit_t *circ) {
  return has(circ, CBT_FLAG_SAMPLE_DONE) ||
         has(circ, CBT_FLAG_TIMEOUT_COUNTED) ||
         has(circ, CBT_FLAG_PREDATES_RESET);
}

// A circuit launched before the model's reset counts once as excluded.
void note_excluded(origin_circuit_t *circ) {
  // Called from the hop, timeout and expiry paths alike, so the excluded flag is what keeps a
  // circuit from being counted at each of them. One that already gave its sample is left out.
  if (has(circ, CBT_FLAG_PREDATES_RESET) && !has(circ, CBT_FLAG_SAMPLE_DONE) &&
      !has(circ, CBT_FLAG_EXCLUDED) && is_candidate(circ)) {
    set(circ, CBT_FLAG_EXCLUDED);
    bump(diagnostics.excluded);
  }
}

// Measured on the wall clock, so a clock set back gives a negative age and a clock set forward an
// inflated one. The completed-hop handler filters both before storing a sample.
int64_t build_age_ms(const origin_circuit_t *circ) {
  struct timeval now;
  vek_gettimeofday(&now);
  return tv_mdiff(&circ->base_.build_began_at, &now);
}

// Used while learning is off: values fitted earlier must not stay in force then.
void reset_timeouts_to_start(circuit_build_times_t *cbt) {
  cbt->timeout_ms = cbt->close_ms =
      circuit_build_times_get_initial_timeout();
}

void record_recent_outcome(circuit_build_times_t *cbt, int8_t timed_out) {
  network_liveness_t &l = cbt->liveness;
  // The array is null exactly when its length is 0, so this test also keeps the modulo below from
  // dividing by zero.
  if (!l.timeouts_after_firsthop)
    return;
  l.timeouts_after_firsthop[l.firsthop_idx] = timed_out;
  // The slot moves on in a circle, so the next outcome replaces the oldest. With 20 entries, slot
  // 19 is followed by slot 0.
  l.firsthop_idx = (l.firsthop_idx + 1) % l.num_recent_circs;
}

// Too many recent timeouts after the first hop mean the network's speed
// changed: learning starts over with twice the timeout.
void network_check_changed(circuit_build_times_t *cbt) {
  network_liveness_t &l = cbt->liveness;
  // Entries are 1 or 0, so the sum is the number of timeouts in the window. Without a window it is
  // 0, below the smallest threshold the consensus can set (3), and nothing is reset.
  const int timeouts =
      l.timeouts_after_firsthop
          ? std::accumulate(l.timeouts_after_firsthop.get(),
                            l.timeouts_after_firsthop.get() + l.num_recent_circs,
                            0)
          : 0;
  if (timeouts < circuit_build_times_max_timeouts())
    return;
  // Kept for the log message, since the reset empties the ring and its count.
  const int build_times = cbt->total_build_times;
  circuit_build_times_reset(cbt);
  // The reset leaves the window alone, so it is cleared here. Otherwise the old timeouts would
  // still reach the threshold and the next one would reset the model again.
  if (l.timeouts_after_firsthop)
    std::fill_n(l.timeouts_after_firsthop.get(), l.num_recent_circs, 0);
  l.firsthop_idx = 0;

  const double start = circuit_build_times_get_initial_timeout();
  // The reset also keeps the timeouts, so repeated changes double them further: with a start of
  // 60000 ms, 60000 becomes 120000 and then 240000. A fitted timeout of 3000 ms goes back to 60000
  // instead.
  if (cbt->timeout_ms >= start) {
    // Twice this is 2147483646, just under INT32_MAX, so one more doubling still fits the largest
    // computed time. Above it both values stay as they are.
    constexpr double kLargest = 1073741823;
    if (cbt->timeout_ms > kLargest || cbt->close_ms > kLargest) {
      log_warn(LD_CIRC,
               "Insanely large circuit build timeout value. (timeout = "
               "%fmsec, close = %fmsec)",
               cbt->timeout_ms, cbt->close_ms);
    } else {
      cbt->timeout_ms *= 2;
      cbt->close_ms *= 2;
    }
  } else {
    cbt->timeout_ms = cbt->close_ms = start;
  }
  // Sent after the timeouts have changed, so that the event describes the new ones.
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
  log_notice(LD_CIRC,
             "Your network connection speed appears to have changed. "
             "Resetting timeout to %ldms after %d timeouts and %d buildtimes.",
             long(cbt->timeout_ms + 0.5), timeouts, build_times);
}

}  // namespace

cbt_expiry_diagnostics_t *circuit_build_times_diagnostics(void) {
  return &diagnostics;
}

bool circuit_build_times_circ_can_record(const origin_circuit_t *circ) {
  return !already_accounted(circ) && is_candidate(circ);
}

// The 0 stored in the window pushes out an older outcome, so steady successes make past timeouts
// fade.
void circuit_build_times_network_circ_success(circuit_build_times_t *cbt) {
  bump_outcome(cbt, cbt->succeeded_count);
  record_recent_outcome(cbt, 0);
}

void circuit_build_times_count_timeout(circuit_build_times_t *cbt,
                                       int did_onehop) {
  if (circuit_build_times_disabled(get_options())) {
    reset_timeouts_to_start(cbt);
    return;
  }
  // Each timeout counts towards the totals, but only one past the first hop says something about
  // network speed. Before that hop, the first relay or the connection to it may be at fault.
  bump_outcome(cbt, cbt->timeout_count);
  if (did_onehop) {
    record_recent_outcome(cbt, 1);
    network_check_changed(cbt);
  }
}

int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop,
                                    time_t start_time) {
  if (circuit_build_times_disabled(get_options())) {
    reset_timeouts_to_start(cbt);
    return 0;
  }
  // Counted even when the network turns out not to be live and no sample is stored.
  bump_outcome(cbt, cbt->closed_count);
  network_liveness_t &l = cbt->liveness;
  // No activity has been seen since the second the circuit was launched. Last live at 100 and
  // launched at 105 is a non-live close; launched at 100 is not.
  if (l.last_live_at < start_time) {
    const time_t now = approx_time();
    if (did_onehop) {
      char last_live[ISO_TIME_LEN + 1], launched[ISO_TIME_LEN + 1],
          now_text[ISO_TIME_LEN + 1];
      format_local_iso_time(last_live, l.last_live_at);
      format_local_iso_time(launched, start_time);
      format_local_iso_time(now_text, now);
      log_notice(LD_CIRC,
                 "A circuit somehow completed a hop while the network was "
                 "not live. The network was last live at %s, but the circuit "
                 "launched at %s. It's now %s. This could mean your clock "
                 "changed.",
                 last_live, launched, now_text);
    }
    // Only the first non-live close gives the notice and the control event; later ones are logged
    // at info level until activity returns.
    if (++l.nonlive_timeout_count == 1) {
      log_notice(LD_CIRC,
                 "Vek has not observed any network activity for the past %d "
                 "seconds. Disabling circuit build timeout recording.",
                 int(now - l.last_live_at));
      control_event_network_liveness_update(0);
    } else {
      log_info(LD_CIRC, "Got non-live timeout. Current count is: %d",
               l.nonlive_timeout_count);
    }
  }
  // Tests the running count, not just this circuit: after one non-live close nothing is recorded
  // until network activity clears the count, even for circuits launched before the silence.
  if (l.nonlive_timeout_count > 0)
    return 0;
  circuit_build_times_add_time(cbt, CBT_ABANDONED_TIME);
  bump(diagnostics.abandoned);
  return 1;
}

bool circuit_build_times_network_check_live(const circuit_build_times_t *cbt) {
  return cbt->liveness.nonlive_timeout_count == 0;
}

void circuit_build_times_network_is_live(circuit_build_times_t *cbt) {
  vek_assert(cbt);
  network_liveness_t &l = cbt->liveness;
  const time_t now = approx_time();
  // Must run before the fields below are overwritten, as the length of the silence and the number
  // of attempts are taken from them.
  if (l.nonlive_timeout_count > 0) {
    log_notice(LD_CIRC,
               "Vek now sees network activity. Restoring circuit build "
               "timeout recording. Network was down for %d seconds during %d "
               "circuit attempts.",
               int(now - l.last_live_at), l.nonlive_timeout_count);
    if (now - l.last_live_at > CBT_DESCRIPTOR_RECHECK_AFTER)
      reschedule_descriptor_update_check();
  }
  l.last_live_at = now;
  l.nonlive_timeout_count = 0;
  control_event_network_liveness_update(1);
}

// Handles a timeout that was left open because the first hop was not up. If that hop is now open
// and the circuit is older than the current timeout, the window gets its 1 late. A younger circuit
// keeps the pending flag and may qualify at a later call.
void circuit_build_times_qualify_timeout(origin_circuit_t *circ, time_t) {
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  if (!has(circ, CBT_FLAG_TIMEOUT_PENDING) || !model_enabled() ||
      already_accounted(circ) || !is_candidate(circ) || !first_hop_open(circ))
    return;
  if (build_age_ms(circ) > cbt->timeout_ms) {
    // Cleared first, so that one circuit adds at most one late timeout to the window.
    clear(circ, CBT_FLAG_TIMEOUT_PENDING);
    record_recent_outcome(cbt, 1);
    network_check_changed(cbt);
  }
}

void circuit_build_times_count_circ_timeout(origin_circuit_t *circ) {
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  const bool hop_open = first_hop_open(circ);
  if (!already_accounted(circ) && is_candidate(circ)) {
    if (model_enabled() && !hop_open) {
      set(circ, CBT_FLAG_TIMEOUT_PENDING);
      set(circ, CBT_FLAG_WATCH_FIRSTHOP);
    }
    // With the first hop closed this raises only the totals; the flags set above leave the window
    // entry to circuit_build_times_qualify_timeout.
    circuit_build_times_count_timeout(cbt, hop_open);
  } else {
    note_excluded(circ);
  }
}

// Reports the circuit as failed although it goes on building. The new purpose keeps the
// completed-hop handler from giving it up again and from counting its completion as a success.
void circuit_build_times_mark_circ_as_measurement_only(origin_circuit_t *circ) {
  circuit_event_status(circ, CIRC_EVENT_FAILED, END_CIRC_REASON_TIMEOUT);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  // A relaxed timeout was already counted when it was relaxed.
  if (!has(circ, CBT_FLAG_TIMEOUT_RELAXED))
    circuit_build_times_count_circ_timeout(circ);
}

void circuit_build_times_handle_completed_hop(origin_circuit_t *circ) {
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  if (!model_enabled())
    return;
  // The first hop opened after the timeout. The flag is cleared so that later hops do not count it
  // again.
  if (has(circ, CBT_FLAG_WATCH_FIRSTHOP) && first_hop_open(circ)) {
    clear(circ, CBT_FLAG_WATCH_FIRSTHOP);
    if (!has(circ, CBT_FLAG_PREDATES_RESET))
      bump(diagnostics.late_firsthop);
  }
  note_excluded(circ);
  if (has(circ, CBT_FLAG_SAMPLE_DONE) || has(circ, CBT_FLAG_TIMEOUT_COUNTED) ||
      !is_candidate(circ))
    return;

  // Taken once, so that the decision to give up and the stored sample use the same age.
  const int64_t ms = build_age_ms(circ);
  // May reset the model and double its timeouts, so it comes before the comparisons that follow.
  circuit_build_times_qualify_timeout(circ, approx_time());
  const uint8_t purpose = circ->base_.purpose;
  // A hop that completes late gives up on the circuit no sooner than
  // expiry would: rendezvous and other longer plans get the same extra
  // time here, else most of them would be cut at the three-hop timeout.
  if (ms > circuit_build_allowance_ms(circ) &&
      circuit_any_opened_circuits_cached() &&
      purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    log_info(LD_CIRC, "Deciding to timeout circuit %u",
             unsigned(circ->global_identifier));
    circuit_build_times_mark_circ_as_measurement_only(circ);
  }
  // Checked only now, so that a circuit from before a reset, or one at another hop count, can
  // still be given up above. Samples are taken at exactly three hops.
  if (has(circ, CBT_FLAG_PREDATES_RESET) ||
      circuit_get_cpath_opened_len(circ) != 3)
    return;

  // With close_ms at 60000, ages up to 121000 ms are accepted; a negative or longer one is treated
  // as a clock jump. The circuit is marked done either way, so it is not measured again.
  if (ms < 0 || ms > 2 * cbt->close_ms + 1000) {
    log_notice(LD_CIRC,
               "Strange value for circuit build time: %ldmsec. Assuming clock "
               "jump. Purpose %d (%s)",
               long(ms), int(circ->base_.purpose),
               circuit_purpose_to_string(circ->base_.purpose));
  } else {
    // While the network is not live, neither a sample nor a refit is made.
    if (circuit_build_times_network_check_live(cbt)) {
      if (circuit_build_times_add_time(cbt, uint32_t(ms)) == 0)
        bump(diagnostics.completed);
      circuit_build_times_set_timeout(cbt);
    }
    // Read from the circuit again, since it may have become measurement-only a few lines above.
    // Its time is then still a sample, but not a success.
    if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
      circuit_build_times_network_circ_success(cbt);
  }
  set(circ, CBT_FLAG_SAMPLE_DONE);
}

void circuit_build_times_note_connection_failure(origin_circuit_t *circ,
                                                 int reason) {
  // Only a build of three or more hops whose first hop never started counts. The flag shared with
  // circuit_build_times_note_expiry keeps one circuit from appearing as both a failed connection
  // and an expiry.
  if (has(circ, CBT_FLAG_EXPIRY_NOTED) || circ->opened_once ||
      !circ->build_state || circ->build_state->desired_path_len < 3 ||
      !circ->cpath || circ->cpath->state != CPATH_STATE_CLOSED)
    return;
  if (reason != END_CIRC_REASON_CONNECTFAILED &&
      reason != END_CIRC_REASON_CHANNEL_CLOSED &&
      reason != END_CIRC_REASON_TIMEOUT)
    return;
  set(circ, CBT_FLAG_EXPIRY_NOTED);
  bump(diagnostics.connection_failed);
}

void circuit_build_times_note_expiry(origin_circuit_t *circ) {
  if (has(circ, CBT_FLAG_EXPIRY_NOTED) ||
      circ->base_.state == CIRCUIT_STATE_OPEN || !circ->build_state ||
      circ->build_state->desired_path_len < 3)
    return;
  set(circ, CBT_FLAG_EXPIRY_NOTED);
  const int open_hops = circuit_get_cpath_opened_len(circ);
  // Sending three or more open hops to post_prefix also keeps the index below within the three
  // entries of prefix_hops.
  if (circ->opened_once || open_hops >= 3 || has(circ, CBT_FLAG_SAMPLE_DONE))
    bump(diagnostics.post_prefix);
  else
    bump(diagnostics.prefix_hops[open_hops]);
  const channel_t *chan = circ->base_.n_chan;
  // A circuit that has no channel counts under other_channel.
  bump(chan && chan->state == CHANNEL_STATE_OPEN ? diagnostics.open_channel
                                                 : diagnostics.other_channel);
  note_excluded(circ);
}

void circuit_build_times_note_channel_timeout(int retired) {
  bump(retired ? diagnostics.channels_retired
               : diagnostics.firsthop_preserved);
}

void circuit_build_times_report_diagnostics(time_t now) {
  cbt_expiry_diagnostics_t &d = diagnostics;
  // Late first hops, completed, abandoned and excluded circuits do not trigger a report by
  // themselves; they add up until one of these counters moves.
  const bool moved = d.prefix_hops[0] || d.prefix_hops[1] ||
                     d.prefix_hops[2] || d.post_prefix ||
                     d.connection_failed || d.channels_retired ||
                     d.firsthop_preserved;
  // The first report need not wait, because nothing has been reported yet.
  if (!moved ||
      (d.reported && now - d.last_report_at < CBT_DIAGNOSTICS_INTERVAL))
    return;
  log_notice(LD_CIRC,
             "Circuit build expiry summary: prefix_hops_0=%" PRIu64
             " prefix_hops_1=%" PRIu64 " prefix_hops_2=%" PRIu64
             " post_prefix=%" PRIu64 " open_channel=%" PRIu64
             " other_channel=%" PRIu64 " late_firsthop=%" PRIu64
             " completed=%" PRIu64 " abandoned=%" PRIu64 " excluded=%" PRIu64
             " adaptive=%d connection_failed=%" PRIu64
             " channels_retired=%" PRIu64 " firsthop_preserved=%" PRIu64
             " (build stages are at measurement or circuit expiry; recovery "
             "probes may finish later)",
             d.prefix_hops[0], d.prefix_hops[1], d.prefix_hops[2],
             d.post_prefix, d.open_channel, d.other_channel, d.late_firsthop,
             d.completed, d.abandoned, d.excluded, model_enabled() ? 1 : 0,
             d.connection_failed, d.channels_retired, d.firsthop_preserved);
  // Clears the report time and flag too, so both are set again afterwards; without them the next
  // report would not be held back.
  d = cbt_expiry_diagnostics_t{};
  d.reported = true;
  d.last_report_at = now;
}
