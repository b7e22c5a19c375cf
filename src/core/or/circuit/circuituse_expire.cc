// Expiry of building circuits: each purpose's cutoff scaled from the
// build-time model's timeout, a relaxed timeout while no circuit has
// opened, slow circuits kept only for measurement, one measurement
// circuit per stalled first hop, and the blame of a first hop that never
// answered. Also the expiry of circuits waiting for a better guard.
#include <algorithm>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/hs/hs_circuit.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/math/fp.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

// Only a circuit on its first build counts, because one that opened before and is being extended
// would not show a full build time. It must plan at least three hops and have fewer than four
// open: a four-hop circuit counts with three hops open, but no longer with four.
bool circuit_timeout_want_to_count_circ(const origin_circuit_t *circ) {
  return !circ->opened_once && circ->build_state &&
         circ->build_state->desired_path_len >= 3 &&
         circuit_get_cpath_opened_len(circ) < 4;
}

namespace {

// How long, in milliseconds, a circuit may build before it is past each
// kind of cutoff.
struct allowances_t {
  double general, four_hop, cannibalized, intro_wait, service_intro,
      rend_ready, close, first_hop, extremely_old;
};

// With a build timeout of 6000 ms, a close time of 30000 ms and a stream timeout of 10 s, this
// gives 11000 for four_hop, 15000 for intro_wait, 10000 for service_intro and 19000 for
// rend_ready. Cannibalized is the larger of 20000 and 10000 plus 1000, so 21000, and extremely_old
// is 61000.
allowances_t compute_allowances() {
  const double t = get_circuit_build_timeout_ms();
  const double c = get_circuit_build_close_time_ms();
  const double stream_timeout_ms =
      double(get_options()->CircuitStreamTimeout) * 1000;
  allowances_t out;
  out.general = t;
  out.four_hop = t * 10 / 6 + 1000;
  out.cannibalized = std::max(c * 4 / 6, stream_timeout_ms) + 1000;
  out.intro_wait = t * 14 / 6 + 1000;
  out.service_intro = t * 9 / 6 + 1000;
  out.rend_ready = t * 3 + 1000;
  out.close = c;
  out.first_hop = std::max(c, double(circuit_build_times_initial_timeout()));
  out.extremely_old = c * 2 + 1000;
  return out;
}

// The order of the tests matters. One hop beats any purpose, a listed purpose beats path length,
// and a reopened circuit beats the four-hop rule. An open four-hop circuit of an unlisted purpose
// gets four_hop; the same circuit while being extended again gets cannibalized.
double allowance_for(const origin_circuit_t *circ, const allowances_t &ms) {
  if (circ->build_state && circ->build_state->onehop_tunnel)
    return ms.general;
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
      return ms.intro_wait;
    case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
      return ms.rend_ready;
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
      return ms.close;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      return ms.service_intro;
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      return ms.four_hop;
    default:
      if (circ->opened_once && circ->base_.state != CIRCUIT_STATE_OPEN)
        return ms.cannibalized;
      if (circ->build_state && circ->build_state->desired_path_len > 3)
        return ms.four_hop;
      return ms.general;
  }
}

// The allowances of one expiry pass, seen from its start: a circuit that
// began at or before a cutoff is past it.
struct cutoffs_t {
  struct timeval now;
  allowances_t ms;

  struct timeval at(double allowance_ms) const {
    const long rounded = vek_lround(allowance_ms);
    // The allowance is split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000
    // us, so a pass starting at 100.0 s has its cutoff at 97.5 s.
    struct timeval delta = {rounded / 1000, (rounded % 1000) * 1000};
    struct timeval out;
    timersub(&now, &delta, &out);
    return out;
  }
  bool past(const origin_circuit_t *circ, double allowance_ms) const {
    const struct timeval cutoff = at(allowance_ms);
    // Starting exactly at the cutoff counts as past it. A larger allowance moves the cutoff
    // further back and so gives the circuit more time.
    return !timercmp(&circ->base_.build_began_at, &cutoff, >);
  }
};

bool has_flag(const origin_circuit_t *circ, uint16_t flag) {
  return circ->build_measurement_flags & flag;
}

int desired_len(const origin_circuit_t *circ) {
  // The -1 for a circuit without a build state is used in log messages only; decisions read the
  // build state directly.
  return circ->build_state ? circ->build_state->desired_path_len : -1;
}

const char *chan_state_text(const channel_t *chan) {
  return chan ? channel_state_to_string(chan->state) : "none";
}

bool first_hop_awaiting_keys(const origin_circuit_t *circ) {
  return circ->cpath && circ->cpath->state == CPATH_STATE_AWAITING_KEYS;
}

// The first hop waits on an open, usable channel that has not completed
// any first hop since this circuit's CREATE.
bool first_hop_channel_live(const origin_circuit_t *circ) {
  const channel_t *chan = circ->base_.n_chan;
  return first_hop_awaiting_keys(circ) && chan && !circ->base_.got_destroy &&
         chan->state == CHANNEL_STATE_OPEN &&
         !channel_is_bad_for_new_circs(chan);
}

bool channel_stalled_since_create(const origin_circuit_t *circ) {
  // Reads n_chan without a test, so callers must have first_hop_channel_live() true beforehand. An
  // unchanged count means that no circuit at all got its first hop through this channel since the
  // CREATE, which points at the channel rather than at one slow circuit.
  return circ->base_.n_chan->n_first_hops_completed ==
         circ->first_hops_at_create;
}

// Another measurement circuit waiting for its first hop on the same
// stalled channel, or null.
origin_circuit_t *other_waiting_measurement(const origin_circuit_t *circ) {
  for (origin_circuit_t *other : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    // Equal first_hops_at_create values tie both circuits to the same stall: if the channel had
    // completed a hop between their CREATEs, the values would differ.
    if (other != circ && !other->base_.marked_for_close &&
        !other->base_.got_destroy &&
        other->base_.n_chan == circ->base_.n_chan &&
        other->first_hops_at_create == circ->first_hops_at_create &&
        other->base_.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
        first_hop_awaiting_keys(other))
      return other;
  }
  return nullptr;
}

bool began_before(const origin_circuit_t *a, const origin_circuit_t *b) {
  const struct timeval &ta = a->base_.build_began_at;
  const struct timeval &tb = b->base_.build_began_at;
  if (timercmp(&ta, &tb, !=))
    return timercmp(&ta, &tb, <);
  // The identifier breaks ties between circuits begun in the same microsecond, so of any two
  // exactly one is earlier and they cannot both give way to each other.
  return a->global_identifier < b->global_identifier;
}

// A circuit stuck on a first hop that may still answer: only one
// measurement circuit keeps waiting there. True when CIRC keeps waiting.
bool keep_waiting_for_first_hop(origin_circuit_t *circ) {
  // A circuit of another purpose gives way at once, because the channel already has its watcher.
  // Between two measurement circuits the older stays. The oldest never gives way, whichever other
  // circuit the search returns.
  if (origin_circuit_t *other = other_waiting_measurement(circ)) {
    return circ->base_.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
           !began_before(other, circ);
  }
  // With nobody watching the channel yet, this circuit takes that part itself, and the pending
  // streams are retried so that they need not wait for it.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    circuit_build_times_mark_circ_as_measurement_only(circ);
    connection_ap_retry_pending();
  }
  return true;
}

// Blames the first hop's channel when it never answered this circuit.
void circuit_expire_first_hop(origin_circuit_t *circ,
                              const struct timeval &first_hop_cutoff) {
  if (!first_hop_channel_live(circ))
    return;
  channel_t *chan = circ->base_.n_chan;
  // Some other first hop was completed on this channel after our CREATE, so the channel works and
  // is not blamed; the model is told 0 instead of 1.
  if (!channel_stalled_since_create(circ)) {
    circuit_build_times_note_channel_timeout(0);
    return;
  }
  // The circuit may have been abandoned on a shorter allowance than first_hop. The channel still
  // gets the longer one before it is given up.
  if (timercmp(&circ->base_.build_began_at, &first_hop_cutoff, >))
    return;
  log_info(LD_OR,
           "Our circuit %u (id: %u) timed out waiting for the first hop "
           "(%s). Trying a new connection.",
           unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier),
           channel_describe_peer(chan));
  // Once a channel is bad for new circuits, first_hop_channel_live() is false for the other
  // circuits on it, so they do not blame it a second time.
  channel_mark_bad_for_new_circs(chan);
  circuit_build_times_note_channel_timeout(1);
  // The one-hop streams to fail are found by the identity the path asked for. The channel's own
  // identity is used only when the hop has no extend info.
  connection_ap_fail_onehop(circ->cpath->extend_info
                                ? circ->cpath->extend_info->identity_digest
                                : chan->identity_digest,
                            circ->build_state);
}

void abandon(origin_circuit_t *circ, const cutoffs_t &cut) {
  circuit_t &base = circ->base_;
  if (base.n_chan) {
    log_info(LD_CIRC,
             "Abandoning circ %u %s:%u (state %d,%d:%s, purpose %d, len %d)",
             unsigned(circ->global_identifier),
             channel_describe_peer(base.n_chan), unsigned(base.n_circ_id),
             int(circ->opened_once), int(base.state),
             circuit_state_to_string(base.state), int(base.purpose),
             desired_len(circ));
  } else {
    log_info(LD_CIRC,
             "Abandoning circ %u %u (state %d,%d:%s, purpose %d, len %d)",
             unsigned(circ->global_identifier), unsigned(base.n_circ_id),
             int(circ->opened_once), int(base.state),
             circuit_state_to_string(base.state), int(base.purpose),
             desired_len(circ));
  }
  circuit_log_path(LOG_INFO, LD_CIRC, circ);
  circuit_build_times_note_expiry(circ);
  circuit_expire_first_hop(circ, cut.at(cut.ms.first_hop));
  // Measurement circuits close with a reason of their own, which keeps them apart from circuits
  // that simply timed out.
  circuit_mark_for_close(&base, base.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT
                                    ? END_CIRC_REASON_MEASUREMENT_EXPIRED
                                    : END_CIRC_REASON_TIMEOUT);
  // The retry comes after the mark, because circuit_is_acceptable() turns down circuits marked for
  // close; the waiting streams then cannot pick this one again.
  if (circ->build_state && circ->build_state->onehop_tunnel)
    connection_ap_retry_pending();
  pathbias_count_timeout(circ);
}

// Onion-service circuits that must not be abandoned yet; true: abandon.
bool service_checks_allow_abandon(origin_circuit_t *circ) {
  const circuit_t &base = circ->base_;
  if (base.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT) {
    log_info(LD_REND,
             "Rendezvous circ %u (state %d:%s, purpose %d) as timed-out, "
             "closing it. Relaunching rendezvous attempt.",
             unsigned(base.n_circ_id), int(base.state),
             circuit_state_to_string(base.state), int(base.purpose));
  }
  // Only a client rendezvous circuit already named in an introduction is spared, since the service
  // may still be on its way to it. The rendezvous point case above logs and is then abandoned like
  // the rest.
  return !(base.purpose == CIRCUIT_PURPOSE_C_REND_READY &&
           hs_circ_is_rend_sent_in_intro1(circ));
}

// What to do with an open circuit past its cutoff: 1 abandon, 2 abandon
// without the onion-service checks, 0 leave.
int open_circuit_verdict(origin_circuit_t *circ, const struct timeval &cutoff) {
  const circuit_t &base = circ->base_;
  switch (base.purpose) {
    case CIRCUIT_PURPOSE_C_REND_READY:
      // With an onion-service identity attached, the circuit is left open whatever its age.
      // Without one it is judged by its dirty time, like the purposes below.
      if (circ->hs_ident)
        return 0;
      [[fallthrough]];
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    // The circuit is already past its cutoff by its build start; this asks the same of its last
    // attempt. With a cutoff at 500 s, one dirtied at 480 is abandoned and one dirtied at 520
    // stays.
    case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
      // Their dirty time is their last introduction or rendezvous attempt.
      return base.dirty_since <= cutoff.tv_sec ? 1 : 0;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      return 2;
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
      // Set here because abandon() ends in pathbias_count_timeout(), and the state has to be in
      // place before that.
      circ->path_state = PATH_STATE_USE_FAILED;
      return 1;
    default:
      return 0;
  }
}

// The build-time model's part for a building circuit past its cutoff.
// True when the circuit was kept for measurement instead.
bool count_with_model(origin_circuit_t *circ, const cutoffs_t &cut,
                      bool enough_before) {
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  if (!circuit_timeout_want_to_count_circ(circ))
    return false;
  // Recording one circuit can change the model while the pass is still running. A circuit flagged
  // as older than a reset is therefore still counted if the model had enough data when the pass
  // began.
  if (!circuit_build_times_enough_to_compute(cbt) &&
      !(enough_before && has_flag(circ, CBT_FLAG_PREDATES_RESET)))
    return false;
  log_info(LD_CIRC, "Deciding to count the timeout for circuit %u",
           unsigned(circ->global_identifier));
  // The first time past its cutoff, the circuit is only turned over to measurement and kept. A
  // measurement circuit is then allowed the close time, so it comes back here only after that
  // longer wait.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
    circuit_build_times_mark_circ_as_measurement_only(circ);
    return true;
  }
  if (circuit_build_times_circ_can_record(circ)) {
    const struct timeval &began = circ->base_.build_began_at;
    const struct timeval extremely_old = cut.at(cut.ms.extremely_old);
    // A start this far back says more about the clock than about the network, so the value is kept
    // out of the model. The circuit is still flagged as counted below.
    if (timercmp(&began, &extremely_old, <)) {
      log_notice(LD_CIRC,
                 "Extremely large value for circuit build timeout: %lds. "
                 "Assuming clock jump. Purpose %d (%s)",
                 long(approx_time() - began.tv_sec), int(circ->base_.purpose),
                 circuit_purpose_to_string(circ->base_.purpose));
    } else if (circuit_build_times_count_close(
                   cbt, circ->cpath && circ->cpath->state == CPATH_STATE_OPEN,
                   circ->base_.created_at.tv_sec)) {
      circuit_build_times_note_expiry(circ);
      circuit_build_times_set_timeout(cbt);
    }
    circ->build_measurement_flags |= CBT_FLAG_TIMEOUT_COUNTED;
  }
  // False although the timeout may just have been recorded: the measurement is over and
  // expire_one() goes on towards abandoning the circuit.
  return false;
}

// While no circuit has opened, a circuit past its cutoff but not past the
// close time gets a relaxed timeout once. True when it was (or is) given.
bool relax_timeout(origin_circuit_t *circ, const cutoffs_t &cut) {
  const bool disabled = circuit_build_times_disabled(get_options());
  const circuit_t &base = circ->base_;
  if (!cut.past(circ, cut.ms.close)) {
    if (!has_flag(circ, CBT_FLAG_TIMEOUT_RELAXED)) {
      if (!disabled) {
        log_info(LD_CIRC,
                 "No circuits are opened. Relaxing timeout for circuit %d "
                 "(a %s %d-hop circuit in state %s with channel state %s).",
                 int(circ->global_identifier),
                 circuit_purpose_to_string(base.purpose), desired_len(circ),
                 circuit_state_to_string(base.state),
                 chan_state_text(base.n_chan));
      }
      // The flag set next makes this count happen once per circuit, however many passes find it
      // still building. The same flag later ranks the circuit below others in circuit_is_better().
      circuit_build_times_count_circ_timeout(circ);
      circ->build_measurement_flags |= CBT_FLAG_TIMEOUT_RELAXED;
    }
    return true;
  }
  // Static, so all circuits share one limit and a network outage with many stuck circuits does not
  // flood the log.
  static ratelim_t relax_limit = ratelim_init(3600);
  if (!disabled) {
    log_fn_ratelim(&relax_limit, LOG_NOTICE, LD_CIRC,
                   "No circuits are opened. Relaxed timeout for circuit %d "
                   "(a %s %d-hop circuit in state %s with channel state %s) "
                   "to %ldms. However, it appears the circuit has timed out "
                   "anyway.",
                   int(circ->global_identifier),
                   circuit_purpose_to_string(base.purpose), desired_len(circ),
                   circuit_state_to_string(base.state),
                   chan_state_text(base.n_chan),
                   long(get_circuit_build_close_time_ms()));
  }
  return false;
}

// Decides the fate of one building or open circuit past its cutoff.
void expire_one(origin_circuit_t *circ, const cutoffs_t &cut,
                bool any_opened, bool enough_before) {
  // The order of the steps matters: the relaxed timeout comes before any counting or closing, open
  // circuits leave before the model sees them, and waiting for a first hop is considered only once
  // the model has declined to keep the circuit.
  circuit_t &base = circ->base_;
  const double allowance = allowance_for(circ, cut.ms);
  if (!cut.past(circ, allowance))
    return;
  const bool open = base.state == CIRCUIT_STATE_OPEN;
  if (!any_opened && !open && relax_timeout(circ, cut))
    return;
  if (open) {
    const int verdict = open_circuit_verdict(circ, cut.at(allowance));
    if (verdict == 0 || (verdict == 1 && !service_checks_allow_abandon(circ)))
      return;
    abandon(circ, cut);
    return;
  }
  if (circ->p_streams) {
    log_warn(LD_BUG,
             "Circuit %d (purpose %d, %s) has timed out, yet has attached "
             "streams!",
             int(circ->global_identifier), int(base.purpose),
             circuit_purpose_to_string(base.purpose));
    // A circuit that is still building should carry no streams. It is reported and left alone
    // rather than closed under them.
    vek_assert_nonfatal_once(!circ->p_streams);
    return;
  }
  if (count_with_model(circ, cut, enough_before))
    return;
  // Waiting is allowed only while the channel is open but has answered nobody, and only up to the
  // first_hop allowance. After that, abandon() blames the channel.
  if (first_hop_channel_live(circ) && channel_stalled_since_create(circ) &&
      !cut.past(circ, cut.ms.first_hop) &&
      keep_waiting_for_first_hop(circ))
    return;
  if (!service_checks_allow_abandon(circ))
    return;
  abandon(circ, cut);
}

}  // namespace

double circuit_build_allowance_ms(const origin_circuit_t *circ) {
  // Worked out afresh from the current model on each call, so the answer can differ from the
  // cutoffs a pass in progress is using. It is in milliseconds, counted from the start of the
  // build.
  return allowance_for(circ, compute_allowances());
}

void circuit_expire_building(void) {
  struct timeval now;
  vek_gettimeofday(&now);
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    if (!circ->base_.marked_for_close)
      circuit_build_times_qualify_timeout(circ, now.tv_sec);
  }
  // Read after every circuit has been qualified and before any is expired, since expiring can
  // change the model that this remembers.
  const bool enough_before =
      circuit_build_times_enough_to_compute(get_circuit_build_times());
  const bool any_opened = circuit_any_opened_circuits();
  // Fixed once for the whole pass. Even if count_with_model() sets a new timeout halfway, the
  // remaining circuits are judged by the same cutoffs.
  const cutoffs_t cut{now, compute_allowances()};

  for (circuit_t *base : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (!CIRCUIT_IS_ORIGIN(base) || base->marked_for_close)
      continue;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(base);
    // No CREATE sent yet: it waits for its channel, which times out by
    // itself.
    if (!circ->cpath || circ->cpath->state == CPATH_STATE_CLOSED)
      continue;
    expire_one(circ, cut, any_opened, enough_before);
  }
  circuit_build_times_report_diagnostics(now.tv_sec);
}

void circuit_expire_waiting_for_better_guard(void) {
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    // Only the guard state decides here, not the build cutoffs. Circuits without one are left
    // alone, and the close carries no reason because nothing went wrong with the circuit itself.
    if (!circ->base_.marked_for_close && circ->guard_state &&
        entry_guard_state_should_expire(circ->guard_state))
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NONE);
  }
}
