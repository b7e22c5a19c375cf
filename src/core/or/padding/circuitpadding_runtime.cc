// A padding machine running on a circuit: its transitions, the delays it
// draws from histograms or distributions, its limits, and the timer that
// sends its padding cells.
#include <algorithm>
#include <cmath>

#include "core/mainloop/netstatus.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/padding/circuitpadding_internal.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/math/prob_distr.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Disarms the timer but keeps the object, which the next schedule uses again.
void cancel_padding_timer(circpad_machine_runtime_t *mi) {
  if (mi->is_padding_timer_scheduled) {
    timer_disable(mi->padding_timer);
    mi->is_padding_timer_scheduled = 0;
  }
}

// Gives MI a running copy of its state's bins when the state removes
// tokens; frees it otherwise.
void setup_tokens(circpad_machine_runtime_t *mi) {
  const circpad_state_t *state = circpad_machine_current_state(mi);
  // The null state includes the end state, so entering it releases the bins as well.
  if (!state || state->token_removal == CIRCPAD_TOKEN_REMOVAL_NONE ||
      state->histogram_len <= 0) {
    vek_free(mi->histogram);
    mi->histogram = nullptr;
    mi->histogram_len = 0;
    return;
  }
  // The block is used again when the new state has as many bins; another length needs a new block,
  // since the copy below fills histogram_len entries.
  if (!mi->histogram || mi->histogram_len != state->histogram_len) {
    vek_free(mi->histogram);
    mi->histogram = static_cast<circpad_hist_token_t *>(
        vek_calloc(size_t(state->histogram_len), sizeof(*mi->histogram)));
  }
  mi->histogram_len = state->histogram_len;
  // Copying on each call restores the full token counts, which is how
  // circpad_internal_event_bins_empty refills a state.
  std::copy_n(state->histogram, state->histogram_len, mi->histogram);
}

// Draws how many padding cells may be sent in the state just entered. UINT64_MAX stands for no
// limit, and count_padding_sent does not lower it.
void choose_state_length(circpad_machine_runtime_t *mi) {
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (!state || state->length_dist.type == CIRCPAD_DIST_NONE) {
    mi->state_length = UINT64_MAX;
    return;
  }
  // A negative sample is raised to 0, start_length is added, and a nonzero max_length caps the
  // sum. With start_length 5 and max_length 8, a sample of -2.0 gives 5, 1.7 gives 6 (6.7 without
  // its fraction) and 9.0 gives 8.
  double length = std::max(0.0, circpad_distribution_sample(
                                    state->length_dist));
  length += double(state->start_length);
  if (state->max_length)
    length = std::min(length, double(state->max_length));
  length = std::min(length, double(INT64_MAX));
  mi->state_length = uint64_t(int64_t(length));
  log_info(LD_CIRC, "State length sampled to %lu for circuit %u",
           static_cast<unsigned long>(mi->state_length),
           circpad_circuit_global_id(mi->on_circ));
}

// The machine reached its end state; one that negotiates its end tells
// the other side and gives up its slot. MI is freed then.
void transitioned_to_end(circpad_machine_runtime_t *mi) {
  // Everything needed later is copied out of MI before the slot's runtime data is freed, because
  // that data is MI itself.
  circuit_t *circ = mi->on_circ;
  const int idx = mi->machine_index;
  const circpad_machine_spec_t *machine = circ->padding_machine[idx];
  log_info(LD_CIRC, "Padding machine in end state on circuit %u (%d)",
           circpad_circuit_global_id(circ), circ->purpose);
  if (!machine->should_negotiate_end)
    return;
  const uint32_t machine_ctr = mi->machine_ctr;
  circpad_circuit_machineinfo_free_idx(circ, idx);
  if (machine->is_origin_side) {
    circpad_negotiate_padding(TO_ORIGIN_CIRCUIT(circ), machine->machine_num,
                              uint8_t(machine->target_hopnum),
                              CIRCPAD_COMMAND_STOP, machine_ctr);
  } else {
    // The relay announces its end in an answer that nobody asked for and clears the definition at
    // once, as it expects no reply. The origin side leaves its definition in place for the relay's
    // confirmation.
    circpad_padding_negotiated(circ, machine->machine_num,
                               CIRCPAD_COMMAND_STOP, CIRCPAD_RESPONSE_OK,
                               machine_ctr);
    circ->padding_machine[idx] = nullptr;
  }
}

// The machine's own percentage limit; nothing counted yet is below it.
bool machine_limit_reached(const circpad_machine_runtime_t *mi) {
  const circpad_machine_spec_t *machine = circpad_machine_of(mi);
  // A limit of 0 means no limit, and the percentage is not looked at until allowed_padding_count
  // cells have been sent.
  if (!machine->max_padding_percent ||
      mi->padding_sent < machine->allowed_padding_count)
    return false;
  const unsigned total = unsigned(mi->padding_sent) + mi->nonpadding_sent;
  if (total == 0)
    return false;
  // The division rounds down and only a value above the limit counts: 1 padding cell out of 3
  // gives 33, which a limit of 33 still allows, while 2 out of 5 gives 40 and exceeds it.
  return 100u * mi->padding_sent / total > machine->max_padding_percent;
}

// Decides whether circpad_machine_schedule_padding may go on. A refusal leaves a timer that is
// already armed alone.
bool padding_allowed_now(circpad_machine_runtime_t *mi) {
  circuit_t *circ = mi->on_circ;
  const bool origin = CIRCUIT_IS_ORIGIN(circ);
  const unsigned long chan_id =
      circ->n_chan ? static_cast<unsigned long>(circ->n_chan->global_identifier)
                   : 0;
  if (circpad_is_padding_disabled()) {
    static ratelim_t disabled_limit = ratelim_init(600);
    log_fn_ratelim(&disabled_limit, LOG_INFO, LD_CIRC,
                   "Padding has been disabled, but machine still on circuit "
                   "%lu, %d",
                   chan_id, int(circ->n_circ_id));
    return false;
  }
  if (!is_participating_on_network()) {
    log_info(LD_CIRC, "Not scheduling padding because we are dormant.");
    return false;
  }
  if (mi->current_state == CIRCPAD_STATE_END) {
    log_info(LD_CIRC, "Padding end state on circuit %u",
             circpad_circuit_global_id(circ));
    return false;
  }
  if (machine_limit_reached(mi) || circpad_global_limit_reached()) {
    if (origin) {
      log_info(LD_CIRC, "Padding machine has reached padding limit on "
               "circuit %u", circpad_circuit_global_id(circ));
    } else {
      static ratelim_t limit_limit = ratelim_init(600);
      log_fn_ratelim(&limit_limit, LOG_INFO, LD_CIRC,
                     "Padding machine has reached padding limit on circuit "
                     "%lu, %d",
                     chan_id, int(circ->n_circ_id));
    }
    return false;
  }
  return true;
}

// ARG is the instance that armed the timer, so an instance must not be freed while its timer is
// still pending.
void send_padding_callback(vek_timer_t *, void *arg, const monotime_t *) {
  auto *mi = static_cast<circpad_machine_runtime_t *>(arg);
  if (!mi->on_circ) {
    log_warn(LD_CIRC, "Circuit closed while waiting for padding timer.");
    vek_assert_nonfatal_once(mi->on_circ);
    return;
  }
  assert_circuit_ok(mi->on_circ);
  circpad_send_padding_cell_for_callback(mi);
}

// Counts one padding cell of MI as sent.
void count_padding_sent(circpad_machine_runtime_t *mi) {
  if (mi->state_length != UINT64_MAX) {
    if (!BUG(mi->state_length == 0))
      --mi->state_length;
  }
  // Halving both counts together keeps their ratio for machine_limit_reached and stops the 16-bit
  // count from wrapping: on reaching 65535, padding_sent goes back to 32767.
  if (++mi->padding_sent == UINT16_MAX) {
    mi->padding_sent = UINT16_MAX / 2;
    mi->nonpadding_sent /= 2;
  }
  circpad_note_global_padding_sent();
  if (!circpad_is_token_removal_supported(mi))
    return;
  // The token is taken from the bin chosen when the delay was drawn. An empty or out-of-range bin
  // is reported and left alone, so a count cannot wrap below 0.
  const int bin = mi->chosen_bin;
  if (BUG(bin < 0 || bin >= mi->histogram_len) || BUG(!mi->histogram[bin]))
    return;
  --mi->histogram[bin];
}

void send_drop_from_relay(circpad_machine_runtime_t *mi) {
  circuit_t *circ = mi->on_circ;
  // No padding is added to a queue towards the client that is already too long. The cell has been
  // counted by then and the padding-sent event still follows, so the machine moves on as if it had
  // gone out.
  const int queued = TO_OR_CIRCUIT(circ)->p_chan_cells.n;
  if (queued > circpad_max_circ_queued_cells()) {
    static ratelim_t queue_limit = ratelim_init(600);
    log_fn_ratelim(&queue_limit, LOG_NOTICE, LD_CIRC,
                   "Too many cells (%d) in circ queue to send padding.",
                   queued);
    return;
  }
  log_info(LD_CIRC, "Callback: Sending padding to circuit (%d) [length: %lu]",
           circ->purpose, static_cast<unsigned long>(mi->state_length));
  relay_send_command_from_edge(0, circ, RELAY_COMMAND_DROP, nullptr, 0,
                               nullptr);
  rep_hist_padding_count_write(PADDING_TYPE_DROP);
}

void send_drop_from_origin(circpad_machine_runtime_t *mi) {
  circuit_t *circ = mi->on_circ;
  const circpad_machine_spec_t *machine = circpad_machine_of(mi);
  log_info(LD_CIRC,
           "Callback: Sending padding to origin circuit %u (%d) "
           "[length: %lu]",
           circpad_circuit_global_id(circ), circ->purpose,
           static_cast<unsigned long>(mi->state_length));
  circpad_send_command_to_hop(TO_ORIGIN_CIRCUIT(circ),
                              uint8_t(machine->target_hopnum),
                              RELAY_COMMAND_DROP, nullptr, 0);
}

// The start of bin BIN of MI's state in microseconds (with the RTT
// estimate when the state uses it, saturating); bins at or past the end
// start at infinity.
circpad_delay_t bin_start_usec(const circpad_machine_runtime_t *mi,
                               const circpad_state_t *state, int bin) {
  if (bin < 0 || bin >= state->histogram_len)
    return CIRCPAD_DELAY_INFINITE;
  // The sum is 64 bits wide, so an edge plus the RTT cannot wrap before it is cut to
  // CIRCPAD_DELAY_INFINITE. An edge of 1000 with an estimate of 250 starts at 1250.
  uint64_t start = state->histogram_edges[bin];
  if (state->use_rtt_estimate)
    start += mi->rtt_estimate_usec;
  return circpad_delay_t(std::min<uint64_t>(start, CIRCPAD_DELAY_INFINITE));
}

circpad_delay_t sample_from_distribution(const circpad_machine_runtime_t *mi,
                                         const circpad_state_t *state) {
  // Only the sample is capped by dist_max_sample_usec; the shift and the RTT come on top. A sample
  // of 1500 with a cap of 1000 and a shift of 200 gives a delay of 1200.
  double shift = state->dist_added_shift_usec;
  if (state->use_rtt_estimate)
    shift += mi->rtt_estimate_usec;
  double sample = circpad_distribution_sample(state->iat_dist);
  sample = std::min(std::max(0.0, sample),
                    double(state->dist_max_sample_usec));
  const double delay = std::nearbyint(shift + sample);
  // Tested before the conversion, because turning a double that does not fit into an integer type
  // is undefined.
  if (!(delay < double(CIRCPAD_DELAY_INFINITE)))
    return CIRCPAD_DELAY_INFINITE;
  return circpad_delay_t(delay);
}

// Picks a bin with a chance in proportion to its tokens, then a uniform delay within it. In a
// state that removes tokens the running copy is used, so spent tokens lower a bin's chance. No
// tokens at all, or the last bin, means an infinite delay.
circpad_delay_t sample_from_histogram(circpad_machine_runtime_t *mi,
                                      const circpad_state_t *state) {
  const bool running = circpad_is_token_removal_supported(mi);
  const circpad_hist_token_t *bins =
      running ? mi->histogram : state->histogram;
  const int len = running ? mi->histogram_len : state->histogram_len;
  uint64_t total = running ? 0 : state->histogram_total_tokens;
  // The total is added up anew because histogram_total_tokens describes the full state, not the
  // copy from which tokens have been taken.
  if (running)
    for (int b = 0; b < len; ++b) total += bins[b];
  if (total == 0)
    return CIRCPAD_DELAY_INFINITE;

  // r lies between 0 and total - 1, and the walk stops at the first bin whose running sum exceeds
  // it. With bins 2, 0, 3, 1 (total 6), r = 1 picks bin 0, r = 2 passes the empty bin 1 and picks
  // bin 2, and r = 5 picks bin 3, the infinity bin.
  const uint64_t r = crypto_fast_rng_get_uint64(get_thread_fast_rng(), total);
  int bin = 0;
  while (bin < len && bins[bin] == 0) ++bin;
  if (BUG(bin >= len))
    return CIRCPAD_DELAY_INFINITE;
  uint64_t weight = bins[bin];
  while (weight <= r) {
    if (BUG(++bin >= len))
      return CIRCPAD_DELAY_INFINITE;
    weight += bins[bin];
  }
  const bool removes = state->token_removal != CIRCPAD_TOKEN_REMOVAL_NONE;
  if (removes)
    mi->chosen_bin = circpad_hist_index_t(bin);
  // The last bin means that no padding is sent. Its token is taken here, because no cell will
  // follow for which count_padding_sent could take it.
  if (bin == len - 1) {
    if (removes && running && mi->histogram[bin])
      --mi->histogram[bin];
    return CIRCPAD_DELAY_INFINITE;
  }
  const circpad_delay_t start = bin_start_usec(mi, state, bin);
  const circpad_delay_t end = bin_start_usec(mi, state, bin + 1);
  if (BUG(end <= start))
    return start;
  // The upper end is excluded, so with edges 100 and 300 the delay is 100 to 299 and stays within
  // its bin.
  return circpad_delay_t(
      crypto_fast_rng_uint64_range(get_thread_fast_rng(), start, end));
}

}  // namespace

uint32_t circpad_circuit_global_id(const circuit_t *circ) {
  return CIRCUIT_IS_ORIGIN(circ)
             ? CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier
             : 0;
}

const circpad_machine_spec_t *circpad_machine_of(
    const circpad_machine_runtime_t *mi) {
  return mi->on_circ->padding_machine[mi->machine_index];
}

// Returns null in the end state, which has no entry in states, and when the slot has no
// definition, so callers must test the result. A number out of range is reported and treated the
// same way.
const circpad_state_t *circpad_machine_current_state(
    const circpad_machine_runtime_t *mi) {
  const circpad_machine_spec_t *machine = circpad_machine_of(mi);
  if (!machine || !machine->states || mi->current_state == CIRCPAD_STATE_END)
    return nullptr;
  if (mi->current_state >= machine->num_states) {
    log_warn(LD_CIRC, "Invalid circuit padding state %d",
             int(mi->current_state));
    vek_assert_nonfatal_unreached();
    return nullptr;
  }
  return &machine->states[mi->current_state];
}

// setup_tokens keeps a running copy only while the current state removes tokens, so the pointer
// itself is the answer.
bool circpad_is_token_removal_supported(const circpad_machine_runtime_t *mi) {
  return mi->histogram != nullptr;
}

// Each case builds its distribution object on the stack and draws through the shared base. Callers
// must handle CIRCPAD_DIST_NONE themselves; here it is reported and gives 0.
double circpad_distribution_sample(circpad_distribution_t dist) {
  log_debug(LD_CIRC, "Sampling delay with distribution %d", int(dist.type));
  switch (dist.type) {
    case CIRCPAD_DIST_UNIFORM: {
      const uniform_t d = {{&uniform_ops}, dist.param1, dist.param2};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_LOGISTIC: {
      const logistic_t d = {{&logistic_ops}, dist.param1, dist.param2};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_LOG_LOGISTIC: {
      const log_logistic_t d = {{&log_logistic_ops}, dist.param1,
                                dist.param2};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_GEOMETRIC: {
      const geometric_t d = {{&geometric_ops}, dist.param1};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_WEIBULL: {
      // The fields are filled by position: param2 comes before param1, the reverse of the other
      // cases with two parameters.
      const weibull_t d = {{&weibull_ops}, dist.param2, dist.param1};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_PARETO: {
      const genpareto_t d = {{&genpareto_ops}, 0.0, dist.param1, dist.param2};
      return dist_sample(&d.base);
    }
    case CIRCPAD_DIST_NONE:
      break;
  }
  vek_assert_nonfatal_unreached();
  return 0.0;
}

// A distribution takes precedence over a histogram if a state has both.
circpad_delay_t circpad_machine_sample_delay(circpad_machine_runtime_t *mi) {
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (BUG(!state))
    return CIRCPAD_DELAY_INFINITE;
  if (state->iat_dist.type != CIRCPAD_DIST_NONE)
    return sample_from_distribution(mi, state);
  return sample_from_histogram(mi, state);
}

circpad_delay_t circpad_histogram_bin_to_usec(
    const circpad_machine_runtime_t *mi, int bin) {
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (BUG(!state))
    return CIRCPAD_DELAY_INFINITE;
  return bin_start_usec(mi, state, bin);
}

// Finds the bin whose range holds USEC, leaving out the infinity bin. With edges 0, 100, 300, a
// USEC of 150 lies beyond bin 0, which ends at 99, but within bin 1, which ends at 299. The state
// must have a histogram.
circpad_hist_index_t circpad_histogram_usec_to_bin(
    const circpad_machine_runtime_t *mi, circpad_delay_t usec) {
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (BUG(!state))
    return 0;
  // The start of each bin already holds the RTT estimate.
  for (int bin = 0; bin < state->histogram_len - 1; ++bin) {
    const circpad_delay_t upper = bin_start_usec(mi, state, bin + 1) - 1;
    if (upper >= usec)
      return circpad_hist_index_t(bin);
  }
  // A delay past the finite bins is put in the last of them: with the three edges 0, 100, 300, a
  // USEC of 5000 gives bin 3 - 2 = 1.
  return circpad_hist_index_t(state->histogram_len - 2);
}

// Applies EVENT to the machine. A result of 1 tells the caller that the state has changed and that
// MI may have been freed, so MI must not be used afterwards.
int circpad_machine_spec_transition(circpad_machine_runtime_t *mi,
                                    circpad_event_t event) {
  if (mi->current_state == CIRCPAD_STATE_END)
    return 0;
  const circpad_state_t *state = circpad_machine_current_state(mi);
  if (!state)
    return 0;
  const circpad_statenum_t next = state->next_state[event];
  if (next == CIRCPAD_STATE_IGNORE)
    return 0;
  // CANCEL drops the pending padding but stays in the state, with its tokens and length untouched.
  if (next == CIRCPAD_STATE_CANCEL) {
    mi->padding_scheduled_at_usec = 0;
    cancel_padding_timer(mi);
    return 0;
  }
  log_info(LD_CIRC, "Circuit %u circpad machine %d transitioning from %u to %u",
           circpad_circuit_global_id(mi->on_circ), int(mi->machine_index),
           unsigned(mi->current_state), unsigned(next));
  // A move to the same state only schedules again; the tokens and length that remain carry over.
  if (next == mi->current_state)
    return circpad_machine_schedule_padding(mi);
  mi->current_state = next;
  // Must follow the change of current_state, because it copies the bins of whatever state is
  // current.
  setup_tokens(mi);
  if (next == CIRCPAD_STATE_END) {
    mi->state_length = UINT64_MAX;
    transitioned_to_end(mi);
    return 1;
  }
  choose_state_length(mi);
  // The result is ignored because the state has already changed, so 1 is right either way. MI may
  // be gone after this call, as an infinite delay can lead straight into another transition.
  circpad_machine_schedule_padding(mi);
  return 1;
}

int circpad_machine_schedule_padding(circpad_machine_runtime_t *mi) {
  if (!padding_allowed_now(mi))
    return 0;
  // Disarming the old timer first keeps each instance to one pending padding cell.
  cancel_padding_timer(mi);
  const circpad_delay_t delay = circpad_machine_sample_delay(mi);
  // The clock is read only when tokens are removed. Otherwise 1 just marks padding as scheduled,
  // since 0 stands for none.
  mi->padding_scheduled_at_usec =
      circpad_is_token_removal_supported(mi) ? monotime_absolute_usec() : 1;
  log_info(LD_CIRC, "\tPadding in %u usec on circuit %u", delay,
           circpad_circuit_global_id(mi->on_circ));
  // Tested before the length, so a state that has used up its cells can still be left through the
  // infinity event.
  if (delay == CIRCPAD_DELAY_INFINITE)
    return circpad_internal_event_infinity(mi);
  if (mi->state_length == 0)
    return 0;
  // A zero delay needs no timer. Sending at once can change the state or free MI, so nothing may
  // use MI after this call.
  if (delay == 0)
    return circpad_send_padding_cell_for_callback(mi);
  timeval tv;
  // A delay of 2500000 becomes 2 seconds and 500000 microseconds.
  tv.tv_sec = time_t(delay / 1000000);
  tv.tv_usec = suseconds_t(delay % 1000000);
  log_info(LD_CIRC, "\tPadding circuit %u in %u sec, %u usec",
           circpad_circuit_global_id(mi->on_circ), unsigned(tv.tv_sec),
           unsigned(tv.tv_usec));
  if (!mi->padding_timer)
    mi->padding_timer = timer_new(send_padding_callback, mi);
  timer_schedule(mi->padding_timer, &tv);
  mi->is_padding_timer_scheduled = 1;
  return 0;
}

int circpad_send_padding_cell_for_callback(circpad_machine_runtime_t *mi) {
  circuit_t *circ = mi->on_circ;
  // The slot and state are saved because the event below can free MI; the check after it compares
  // the slot first and reads MI only if it is still there.
  const int idx = mi->machine_index;
  const circpad_statenum_t state = mi->current_state;
  mi->padding_scheduled_at_usec = 0;
  mi->is_padding_timer_scheduled = 0;
  if (circ->marked_for_close) {
    log_info(LD_CIRC,
             "Padding callback on circuit marked for close (%u). Ignoring.",
             circpad_circuit_global_id(circ));
    return 1;
  }
  // Counting comes first, so that the totals, the remaining length and the tokens already include
  // this cell when the padding-sent event runs.
  count_padding_sent(mi);
  if (CIRCUIT_IS_ORIGIN(circ))
    send_drop_from_origin(mi);
  else
    send_drop_from_relay(mi);
  circpad_cell_event_padding_sent(circ);
  // The machine may have ended (and been freed) in the event.
  if (circ->padding_info[idx] != mi || mi->current_state != state)
    return 1;
  return circpad_check_machine_token_supply(mi);
}

int circpad_internal_event_infinity(circpad_machine_runtime_t *mi) {
  return circpad_machine_spec_transition(mi, CIRCPAD_EVENT_INFINITY);
}

// If the event causes no transition, the bins are filled up again, so the state can go on padding.
// After a transition MI is left alone, as it may be freed.
int circpad_internal_event_bins_empty(circpad_machine_runtime_t *mi) {
  if (circpad_machine_spec_transition(mi, CIRCPAD_EVENT_BINS_EMPTY))
    return 1;
  setup_tokens(mi);
  return 0;
}

// Nothing is reset here: without a transition state_length stays at 0, and
// circpad_machine_schedule_padding then arms no timer for a finite delay.
int circpad_internal_event_state_length_up(circpad_machine_runtime_t *mi) {
  return circpad_machine_spec_transition(mi, CIRCPAD_EVENT_LENGTH_COUNT);
}
