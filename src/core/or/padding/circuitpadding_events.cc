// Circuit traffic as padding-machine events: cells sent, received and
// passed on, the RTT estimate a relay-side machine keeps, and token
// removal, by which a real cell sent while padding is pending takes the
// place of a padding cell in the running histogram.
#include <algorithm>

#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/padding/circuitpadding_internal.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"

namespace {

// An RTT this large (microseconds) is a clock fault, not a measurement.
constexpr uint64_t kMaxRttUsec = 2147483647;

// Each slot is read just before its call, so FN may free the runtime it gets, as a transition that
// ends the machine can, without upsetting the loop. FN itself must not touch the runtime after
// that.
template <typename F>
void for_each_machine(circuit_t *circ, F fn) {
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    if (circpad_machine_runtime_t *mi = circ->padding_info[i])
      fn(mi);
  }
}

unsigned long next_chan_id(const circuit_t *circ) {
  return circ->n_chan
             ? static_cast<unsigned long>(circ->n_chan->global_identifier)
             : 0;
}

// Completes the measurement begun by estimate_circ_rtt_on_received: the time from a cell received
// to the next cell sent is one sample. The stop flag is not consulted, so a sample already begun
// still counts after updates were stopped.
void estimate_circ_rtt_on_send(circuit_t *circ,
                               circpad_machine_runtime_t *mi) {
  if (mi->last_received_time_usec) {
    const uint64_t now = monotime_absolute_usec();
    const uint64_t received = mi->last_received_time_usec;
    // Cleared before the range check, so a rejected sample is dropped too and the next received
    // cell can start a new one.
    mi->last_received_time_usec = 0;
    const uint64_t rtt = now - received;
    // The subtraction is unsigned: a clock that stepped back gives a huge value, which this test
    // catches along with real overlong gaps.
    if (rtt >= kMaxRttUsec) {
      log_warn(LD_CIRC, "Circuit padding RTT estimate overflowed: %lu vs %lu",
               static_cast<unsigned long>(now),
               static_cast<unsigned long>(received));
      return;
    }
    // The estimate jumps up at once but comes down by halves. With 40000 stored, a sample of 60000
    // gives 60000; a sample of 20000 after that gives (20000 + 60000) / 2 = 40000.
    if (rtt > mi->rtt_estimate_usec)
      mi->rtt_estimate_usec = uint32_t(rtt);
    else
      mi->rtt_estimate_usec = uint32_t((rtt + mi->rtt_estimate_usec) / 2);
  } else if (circ->state == CIRCUIT_STATE_OPEN) {
    if (!mi->rtt_estimate_usec && !mi->stop_rtt_update) {
      static ratelim_t back_to_back = ratelim_init(600);
      log_fn_ratelim(&back_to_back, LOG_NOTICE, LD_BUG,
                     "Circuit sent two cells back to back before estimating "
                     "RTT.");
    }
    // No receive time was pending, so two cells went out in a row and traffic is no longer strict
    // request and answer. With the flag set, circpad_cell_event_nonpadding_received starts no
    // further samples. Before the circuit is open, such pairs are tolerated.
    mi->stop_rtt_update = 1;
  }
}

// Starts a sample on the first received cell; a second one before any send ends the estimation
// once the circuit is open. The caller has already ruled out origin circuits and machines whose
// updates were stopped.
void estimate_circ_rtt_on_received(circuit_t *circ,
                                   circpad_machine_runtime_t *mi) {
  if (!mi->last_received_time_usec) {
    // The end state has no entry in the state array, so looking it up below would trip the BUG
    // check.
    if (mi->current_state == CIRCPAD_STATE_END)
      return;
    const circpad_state_t *state = circpad_machine_current_state(mi);
    if (BUG(!state))
      return;
    if (state->use_rtt_estimate)
      mi->last_received_time_usec = monotime_absolute_usec();
    else
      mi->stop_rtt_update = 1;
    return;
  }
  if (circ->state != CIRCUIT_STATE_OPEN)
    return;
  log_info(LD_CIRC,
           "Stopping padding RTT estimation on circuit (%lu, %d) after two "
           "back to back packets. Current RTT: %d",
           next_chan_id(circ), int(circ->n_circ_id),
           int(mi->rtt_estimate_usec));
  // The pending receive time is kept, so the next cell sent still yields a last sample, measured
  // from the first of the two cells.
  mi->stop_rtt_update = 1;
  if (!mi->rtt_estimate_usec) {
    static ratelim_t back_to_back = ratelim_init(600);
    log_fn_ratelim(&back_to_back, LOG_NOTICE, LD_BUG,
                   "Circuit got two cells back to back before estimating "
                   "RTT.");
  }
}

// The last microsecond of bin BIN.
circpad_delay_t bin_upper_usec(const circpad_machine_runtime_t *mi, int bin) {
  // For the last finite bin the next edge is infinite, so its upper end is CIRCPAD_DELAY_INFINITE
  // - 1.
  return circpad_histogram_bin_to_usec(mi, bin + 1) - 1;
}

// The first non-empty bin from CURRENT upwards that reaches TARGET, or -1.
int find_higher_bin(const circpad_machine_runtime_t *mi, int current,
                    circpad_delay_t target) {
  // Stops short of the infinity bin, whose tokens are not taken here. A negative CURRENT starts at
  // bin 0.
  for (int bin = std::max(current, 0); bin < mi->histogram_len - 1; ++bin) {
    if (mi->histogram[bin] && bin_upper_usec(mi, bin) >= target)
      return bin;
  }
  return -1;
}

// The first non-empty bin from CURRENT downwards that starts by TARGET, or
// -1.
int find_lower_bin(const circpad_machine_runtime_t *mi, int current,
                   circpad_delay_t target) {
  // A CURRENT in the infinity bin is pulled back to the last finite bin, at histogram_len - 2.
  for (int bin = std::min(current, mi->histogram_len - 2); bin >= 0; --bin) {
    if (mi->histogram[bin] &&
        circpad_histogram_bin_to_usec(mi, bin) <= target)
      return bin;
  }
  return -1;
}

// Halving the width instead of the sum of both ends keeps the 32-bit arithmetic from overflowing.
// A bin from 1000 up to 2000 ends at 1999, so its midpoint is 1000 + 999 / 2 = 1499.
circpad_delay_t bin_midpoint(const circpad_machine_runtime_t *mi, int bin) {
  const circpad_delay_t start = circpad_histogram_bin_to_usec(mi, bin);
  return start + (bin_upper_usec(mi, bin) - start) / 2;
}

// The bin the closest rule takes, or -1.
int find_closest_bin(const circpad_machine_runtime_t *mi, int current,
                     circpad_delay_t target, bool by_usec) {
  const int lower = find_lower_bin(mi, current, target);
  const int higher = find_higher_bin(mi, current, target);
  if (BUG(lower > current) || BUG(higher >= 0 && higher < current))
    return -1;
  // With tokens on one side only, that side wins; with none on either, the result is -1 and
  // remove_token_from does nothing.
  if (lower < 0 || higher < 0)
    return lower < 0 ? higher : lower;
  // Compares distances in bins, and a tie goes to the lower one. From bin 3, candidates 1 and 4
  // give 1 < 2, so bin 4 is taken.
  if (!by_usec)
    return higher - current < current - lower ? higher : lower;
  const circpad_delay_t lower_mid = bin_midpoint(mi, lower);
  const circpad_delay_t higher_mid = bin_midpoint(mi, higher);
  if (target < lower_mid)
    return lower;
  if (target > higher_mid)
    return higher;
  // TARGET lies between the midpoints here, so neither subtraction wraps. With midpoints 1499 and
  // 5999, a target of 4000 is 1999 from the higher and 2501 from the lower, so the higher bin is
  // taken; a tie takes the lower.
  return higher_mid - target < target - lower_mid ? higher : lower;
}

void remove_token_from(circpad_machine_runtime_t *mi, int bin) {
  if (bin < 0 || BUG(!mi->histogram[bin]))
    return;
  --mi->histogram[bin];
}

// Does the accounting for one real cell before raising its event, so that the counts, length and
// tokens are up to date when the transition is looked up.
void nonpadding_sent_on(circuit_t *circ, circpad_machine_runtime_t *mi) {
  mi->last_cell_time_sec = approx_time();
  if (!CIRCUIT_IS_ORIGIN(circ))
    estimate_circ_rtt_on_send(circ, mi);
  // Both counts are halved together before this one can wrap, which roughly keeps their ratio:
  // 65535 becomes 32767.
  if (++mi->nonpadding_sent == UINT16_MAX) {
    mi->nonpadding_sent = UINT16_MAX / 2;
    mi->padding_sent /= 2;
  }
  if (mi->current_state != CIRCPAD_STATE_END) {
    const circpad_state_t *state = circpad_machine_current_state(mi);
    // An unlimited length must not be counted down, and a length of 0 would wrap round to that
    // same unlimited value.
    if (state && state->length_includes_nonpadding &&
        mi->state_length != UINT64_MAX && mi->state_length > 0)
      --mi->state_length;
  }
  circpad_machine_remove_token(mi);
  // A state change here may have freed MI, and the cell has then had its effect on this machine,
  // so the sent event is skipped.
  if (circpad_check_machine_token_supply(mi))
    return;
  circpad_machine_spec_transition(mi, CIRCPAD_EVENT_NONPADDING_SENT);
}

}  // namespace

int circpad_check_machine_token_supply(circpad_machine_runtime_t *mi) {
  if (circpad_is_token_removal_supported(mi)) {
    // The infinity bin is left out: tokens there do not keep the state supplied.
    const bool empty = std::all_of(mi->histogram,
                                   mi->histogram + mi->histogram_len - 1,
                                   [](circpad_hist_token_t t) { return !t; });
    // Returning at once matters because MI may be gone. When the state did not change, the length
    // is still checked below.
    if (empty && circpad_internal_event_bins_empty(mi))
      return 1;
  }
  if (mi->state_length == 0)
    return circpad_internal_event_state_length_up(mi);
  return 0;
}

// Treats the real cell as if it were the pending padding: the timer is cancelled and a token is
// taken from a bin picked by the time elapsed since scheduling. States without a removal strategy
// keep their pending padding.
void circpad_machine_remove_token(circpad_machine_runtime_t *mi) {
  if (!mi->padding_scheduled_at_usec ||
      mi->current_state == CIRCPAD_STATE_END)
    return;
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (!state || state->token_removal == CIRCPAD_TOKEN_REMOVAL_NONE)
    return;
  const uint64_t elapsed =
      monotime_absolute_usec() - mi->padding_scheduled_at_usec;
  // Capped just below infinite, so the last finite bin still reaches TARGET in find_higher_bin
  // however long the wait was.
  const circpad_delay_t target =
      circpad_delay_t(std::min<uint64_t>(elapsed, CIRCPAD_DELAY_INFINITE - 1));
  // Marks the padding as no longer pending, so another real cell takes no token until padding is
  // scheduled again.
  mi->padding_scheduled_at_usec = 0;
  if (mi->is_padding_timer_scheduled) {
    timer_disable(mi->padding_timer);
    mi->is_padding_timer_scheduled = 0;
  }
  if (BUG(!circpad_is_token_removal_supported(mi)))
    return;
  const int current = circpad_histogram_usec_to_bin(mi, target);
  switch (state->token_removal) {
    case CIRCPAD_TOKEN_REMOVAL_HIGHER:
      remove_token_from(mi, find_higher_bin(mi, current, target));
      return;
    case CIRCPAD_TOKEN_REMOVAL_LOWER:
      remove_token_from(mi, find_lower_bin(mi, current, target));
      return;
    case CIRCPAD_TOKEN_REMOVAL_CLOSEST:
      remove_token_from(mi, find_closest_bin(mi, current, target, false));
      return;
    case CIRCPAD_TOKEN_REMOVAL_CLOSEST_USEC: {
      const int bin = find_closest_bin(mi, current, target, true);
      log_debug(LD_CIRC, "Removing token from bin %d", bin);
      remove_token_from(mi, bin);
      return;
    }
    // No neighbouring bin is tried: when the matching bin is empty, no token is removed.
    case CIRCPAD_TOKEN_REMOVAL_EXACT:
      if (current >= 0 && mi->histogram[current])
        --mi->histogram[current];
      return;
    case CIRCPAD_TOKEN_REMOVAL_NONE:
      break;
  }
  // Every known strategy has returned by now, and NONE was turned away before the switch, so only
  // an invalid value gets here.
  log_warn(LD_BUG, "Circpad: Unknown token removal strategy %d",
           int(state->token_removal));
  vek_assert_nonfatal_unreached();
}

void circpad_cell_event_nonpadding_sent(circuit_t *on_circ) {
  circpad_note_global_nonpadding_sent();
  for_each_machine(on_circ, [&](circpad_machine_runtime_t *mi) {
    nonpadding_sent_on(on_circ, mi);
  });
}

void circpad_cell_event_nonpadding_received(circuit_t *on_circ) {
  for_each_machine(on_circ, [&](circpad_machine_runtime_t *mi) {
    mi->last_cell_time_sec = approx_time();
    if (!CIRCUIT_IS_ORIGIN(on_circ) && !mi->stop_rtt_update)
      estimate_circ_rtt_on_received(on_circ, mi);
    circpad_machine_spec_transition(mi, CIRCPAD_EVENT_NONPADDING_RECV);
  });
}

void circpad_cell_event_padding_sent(circuit_t *on_circ) {
  for_each_machine(on_circ, [](circpad_machine_runtime_t *mi) {
    // The return leaves only this machine's callback; the other slots still get the event. The
    // supply check comes first because it may free MI, which the lines below use.
    if (circpad_check_machine_token_supply(mi))
      return;
    mi->last_cell_time_sec = approx_time();
    circpad_machine_spec_transition(mi, CIRCPAD_EVENT_PADDING_SENT);
  });
}

void circpad_cell_event_padding_received(circuit_t *on_circ) {
  for_each_machine(on_circ, [](circpad_machine_runtime_t *mi) {
    mi->last_cell_time_sec = approx_time();
    circpad_machine_spec_transition(mi, CIRCPAD_EVENT_PADDING_RECV);
  });
}

// Looks at the definitions, not the runtimes. A definition stays in its slot when only its runtime
// is freed, so padding that arrives late from that hop is still accepted.
bool circpad_padding_is_from_expected_hop(circuit_t *circ, crypt_path_t *hop) {
  if (!CIRCUIT_IS_ORIGIN(circ))
    return false;
  for (const circpad_machine_spec_t *machine : circ->padding_machine) {
    if (machine && hop &&
        circuit_get_cpath_hop(TO_ORIGIN_CIRCUIT(circ),
                              int(machine->target_hopnum)) == hop)
      return true;
  }
  return false;
}

void circpad_deliver_sent_relay_cell_events(circuit_t *circ,
                                            uint8_t relay_command) {
  // Negotiation messages count as non-padding here. A DROP raises no event; padding sent goes
  // through circpad_cell_event_padding_sent.
  if (relay_command != RELAY_COMMAND_DROP)
    circpad_cell_event_nonpadding_sent(circ);
}

void circpad_deliver_recognized_relay_cell_events(circuit_t *circ,
                                                  uint8_t relay_command,
                                                  crypt_path_t *layer_hint) {
  if (relay_command != RELAY_COMMAND_DROP) {
    circpad_cell_event_nonpadding_received(circ);
    return;
  }
  // Counted before the hop check, so padding from an unexpected hop is in the statistics even
  // though the machines never see it.
  rep_hist_padding_count_read(PADDING_TYPE_DROP);
  const bool origin = CIRCUIT_IS_ORIGIN(circ);
  if (origin) {
    if (!circpad_padding_is_from_expected_hop(circ, layer_hint))
      return;
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), 0);
  }
  circpad_cell_event_padding_received(circ);
  log_info(LD_CIRC, "Got padding cell on %s circuit %u.",
           origin ? "origin" : "non-origin", circpad_circuit_global_id(circ));
}

// A relay sees both directions from its own position: a cell travelling in, toward the client, is
// one it sends, and a cell travelling out is one it received from the client's side.
void circpad_deliver_unrecognized_cell_events(circuit_t *circ,
                                              cell_direction_t direction) {
  if (CIRCUIT_IS_ORIGIN(circ))
    return;
  if (direction == CELL_DIRECTION_IN)
    circpad_cell_event_nonpadding_sent(circ);
  else
    circpad_cell_event_nonpadding_received(circ);
}
