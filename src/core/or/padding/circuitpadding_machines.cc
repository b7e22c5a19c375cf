// The built-in padding machines. The intro pair pads a client circuit to
// an introduction point with 7 to 9 cells from the middle relay and keeps
// it open meanwhile; the rendezvous pair adds one padding cell each way.
#include "core/or/padding/circuitpadding_machines.h"

#include "core/or/circuit/circuit_st.h"
#include "core/or/padding/circuitpadding.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr circpad_statenum_t kPaddingState = 1;

// A zeroed definition with a start and a padding state; state 0 moves to
// the padding state on the first non-padding cell sent.
circpad_machine_spec_t *new_two_state_machine(const char *name,
                                              bool origin) {
  auto *machine = static_cast<circpad_machine_spec_t *>(
      vek_malloc_zero(sizeof(circpad_machine_spec_t)));
  machine->name = name;
  machine->is_origin_side = origin;
  machine->machine_index = 0;
  circpad_machine_states_init(machine, 2);
  machine->states[CIRCPAD_STATE_START]
      .next_state[CIRCPAD_EVENT_NONPADDING_SENT] = kPaddingState;
  machine->machine_num =
      circpad_machine_num_t(circpad_machine_list_len(origin));
  return machine;
}

// One delay bin [START_USEC, END_USEC) with every token, then an empty
// infinity bin.
void set_single_bin(circpad_state_t *state, circpad_delay_t start_usec,
                    circpad_delay_t end_usec, uint32_t tokens) {
  state->histogram_len = 2;
  state->histogram_edges[0] = start_usec;
  state->histogram_edges[1] = end_usec;
  state->histogram[0] = tokens;
  state->histogram[1] = 0;
  state->histogram_total_tokens = tokens;
}

void set_uniform_length(circpad_state_t *state, double low, double high) {
  state->length_dist.type = CIRCPAD_DIST_UNIFORM;
  state->length_dist.param1 = low;
  state->length_dist.param2 = high;
}

// Registers MACHINE and logs FORMAT with its number; frees it when it is
// refused.
void register_machine(circpad_machine_spec_t *machine, bool origin,
                      const char *what) {
  const unsigned num = machine->machine_num;
  if (circpad_register_padding_machine(machine, origin) < 0) {
    vek_free(machine->states);
    vek_free(machine);
    return;
  }
  log_info(LD_CIRC, "Registered %s padding machine (%u)", what, num);
}

// The rendezvous pair's padding state: one cell after 0 to 999
// microseconds, a length of 1.
void set_rend_padding_state(circpad_state_t *state) {
  set_single_bin(state, 0, 1000, 1);
  set_uniform_length(state, 1.0, 2.0);
  state->next_state[CIRCPAD_EVENT_LENGTH_COUNT] = CIRCPAD_STATE_END;
}

}  // namespace

void circpad_machine_client_hide_intro_circuits(void) {
  circpad_machine_spec_t *m = new_two_state_machine("client_ip_circ", true);
  m->target_hopnum = 2;
  m->manage_circ_lifetime = 1;
  m->apply_state_mask = CIRCPAD_CIRC_OPENED;
  m->apply_purpose_mask =
      circpad_circ_purpose_to_mask(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  m->keep_purpose_mask =
      circpad_circ_purpose_to_mask(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED) |
      circpad_circ_purpose_to_mask(CIRCUIT_PURPOSE_C_CIRCUIT_PADDING);
  m->allowed_padding_count = 10;
  m->max_padding_percent = 1;
  // The padding state has no bins and no distribution: it never pads, it
  // only keeps the circuit open.
  register_machine(m, true, "client intro point hiding");
}

void circpad_machine_relay_hide_intro_circuits(void) {
  circpad_machine_spec_t *m = new_two_state_machine("relay_ip_circ", false);
  m->should_negotiate_end = 1;
  m->allowed_padding_count = 10;
  m->max_padding_percent = 1;
  circpad_state_t *padding = &m->states[kPaddingState];
  padding->next_state[CIRCPAD_EVENT_NONPADDING_SENT] = kPaddingState;
  padding->next_state[CIRCPAD_EVENT_PADDING_SENT] = kPaddingState;
  padding->next_state[CIRCPAD_EVENT_LENGTH_COUNT] = CIRCPAD_STATE_END;
  set_single_bin(padding, 1000, 10000, 1000);
  set_uniform_length(padding, 7.0, 10.0);
  register_machine(m, false, "relay intro circuit hiding");
}

void circpad_machine_client_hide_rend_circuits(void) {
  circpad_machine_spec_t *m = new_two_state_machine("client_rp_circ", true);
  m->target_hopnum = 2;
  m->apply_state_mask = CIRCPAD_CIRC_OPENED;
  m->apply_purpose_mask =
      circpad_circ_purpose_to_mask(CIRCUIT_PURPOSE_C_REND_READY) |
      circpad_circ_purpose_to_mask(
          CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED) |
      circpad_circ_purpose_to_mask(CIRCUIT_PURPOSE_C_REND_ACTIVE);
  m->allowed_padding_count = 1;
  m->max_padding_percent = 1;
  circpad_state_t *padding = &m->states[kPaddingState];
  set_rend_padding_state(padding);
  padding->next_state[CIRCPAD_EVENT_PADDING_RECV] = CIRCPAD_STATE_END;
  register_machine(m, true, "client rendezvous circuit hiding");
}

void circpad_machine_relay_hide_rend_circuits(void) {
  circpad_machine_spec_t *m = new_two_state_machine("relay_rp_circ", false);
  m->allowed_padding_count = 1;
  m->max_padding_percent = 1;
  circpad_state_t *padding = &m->states[kPaddingState];
  set_rend_padding_state(padding);
  padding->next_state[CIRCPAD_EVENT_PADDING_SENT] = CIRCPAD_STATE_END;
  register_machine(m, false, "relay rendezvous circuit hiding");
}
