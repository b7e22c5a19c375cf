// The two machine lists, the validation of definitions, which origin
// machines a circuit gets and when they go, and setting a machine up on a
// circuit.
#include <memory>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/padding/circuitpadding_internal.h"
#include "core/or/padding/circuitpadding_machines.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

using machine_list_t = std::vector<circpad_machine_spec_t *>;

// Each list owns its definitions; null before start-up and after exit.
machine_list_t *origin_padding_machines = nullptr;
machine_list_t *relay_padding_machines = nullptr;

machine_list_t *machine_list_of(bool origin) {
  return origin ? origin_padding_machines : relay_padding_machines;
}

// The parameter refers to the global pointer itself, so the list is null afterwards and a second
// call does nothing. The states are a separate block and must go before the machine that points to
// them.
void free_machine_list(machine_list_t *&list) {
  if (!list)
    return;
  for (circpad_machine_spec_t *machine : *list) {
    vek_free(machine->states);
    vek_free(machine);
  }
  delete list;
  list = nullptr;
}

// Checks the histogram of one state; a state without bins passes. Otherwise two bins are the
// minimum, because the last one stands for an infinite delay and at least one finite bin must come
// before it.
bool padding_machine_state_is_valid(const circpad_state_t *state) {
  const int len = state->histogram_len;
  if (len == 0)
    return true;
  if (len < 2) {
    log_warn(LD_CIRC, "You can't have a histogram with less than 2 bins");
    return false;
  }
  if (len > CIRCPAD_MAX_HISTOGRAM_LEN) {
    log_warn(LD_CIRC, "A histogram has at most %d bins, not %d",
             CIRCPAD_MAX_HISTOGRAM_LEN, len);
    return false;
  }
  // Edges must rise strictly, since a bin runs from its own edge up to the next one. Edges 0, 100,
  // 100 fail at b = 2, as the bin between the equal edges would have no width.
  for (int b = 1; b < len; ++b) {
    if (state->histogram_edges[b] <= state->histogram_edges[b - 1]) {
      log_warn(LD_CIRC, "Histogram edges are not increasing [%u/%u]",
               state->histogram_edges[b - 1], state->histogram_edges[b]);
      return false;
    }
  }
  // sample_from_histogram draws a number below histogram_total_tokens and walks the bins with it,
  // so a total above the real sum could lead past the last bin. Bins 1, 2, 0 need a total of 3.
  uint64_t tokens = 0;
  for (int b = 0; b < len; ++b) tokens += state->histogram[b];
  if (tokens != state->histogram_total_tokens) {
    log_warn(LD_CIRC, "Histogram token count is wrong [%u/%u]",
             unsigned(tokens), state->histogram_total_tokens);
    return false;
  }
  return true;
}

bool padding_machine_is_valid(const circpad_machine_spec_t *machine) {
  for (int s = 0; s < machine->num_states; ++s) {
    if (!padding_machine_state_is_valid(&machine->states[s]))
      return false;
  }
  return true;
}

bool vanguards_configured(void) {
  const or_options_t *options = get_options();
  return options->HSLayer2Nodes || options->HSLayer3Nodes;
}

// Whether MACHINE may be added to CIRC now.
bool machine_conditions_apply(const origin_circuit_t *circ,
                              const circpad_machine_spec_t *machine) {
  // While padding is disabled no machine may be added, whatever its masks say.
  if (circpad_is_padding_disabled())
    return false;
  if (circpad_is_padding_reduced() && !machine->reduced_padding_ok)
    return false;
  if (!(circpad_circ_purpose_to_mask(circ->base_.purpose) &
        machine->apply_purpose_mask))
    return false;
  if (machine->requires_vanguards && !vanguards_configured())
    return false;
  // One shared bit is enough. circpad_circuit_state reports one property from each of its pairs,
  // so a mask with both halves of a pair accepts either kind of circuit, and a mask with bits from
  // two pairs accepts a circuit that has just one of them.
  if (!(circpad_circuit_state(circ) & machine->apply_state_mask))
    return false;
  // Only opened hops count, so a machine waits until enough of the path can receive cells.
  return circuit_get_cpath_opened_len(circ) >= int(machine->min_hops);
}

// A match in either mask is enough to keep a running machine, which lets it outlive the conditions
// under which it was added.
bool machine_keeps_circuit(const origin_circuit_t *circ,
                           const circpad_machine_spec_t *machine) {
  return (circpad_circ_purpose_to_mask(circ->base_.purpose) &
          machine->keep_purpose_mask) ||
         (circpad_circuit_state(circ) & machine->keep_state_mask);
}

// Stops the machines of CIRC whose conditions no longer hold and that
// nothing keeps; each definition stays until the stop is answered.
void shutdown_nonmatching_machines(origin_circuit_t *circ) {
  circuit_t *base = &circ->base_;
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    const circpad_machine_spec_t *machine = base->padding_machine[i];
    circpad_machine_runtime_t *mi = base->padding_info[i];
    // A slot with a definition but no runtime data has been stopped before, so it is skipped and
    // no second stop is sent.
    if (!mi || !machine || machine_conditions_apply(circ, machine) ||
        machine_keeps_circuit(circ, machine))
      continue;
    // The counter is read first because the next call frees MI, and the stop must name the
    // instance it ends. The definition belongs to the registry and stays valid.
    const uint32_t machine_ctr = mi->machine_ctr;
    circpad_circuit_machineinfo_free_idx(base, i);
    circpad_negotiate_padding(circ, machine->machine_num,
                              uint8_t(machine->target_hopnum),
                              CIRCPAD_COMMAND_STOP, machine_ctr);
  }
}

// Sets up the newest matching machine for slot IDX and negotiates it;
// whether the slot was filled.
bool add_machine_to_slot(origin_circuit_t *circ, int idx) {
  circuit_t *base = &circ->base_;
  // The walk goes backwards, so that a machine registered later wins over an earlier one for the
  // same slot. The list must exist, which circpad_add_matching_machines checks.
  for (auto it = origin_padding_machines->rbegin();
       it != origin_padding_machines->rend(); ++it) {
    const circpad_machine_spec_t *machine = *it;
    if (int(machine->machine_index) != idx ||
        !machine_conditions_apply(circ, machine))
      continue;
    if (const circpad_machine_spec_t *pending = base->padding_machine[idx]) {
      // A stop awaits its answer: only the same hop may take the slot.
      if (pending->target_hopnum != machine->target_hopnum)
        continue;
      // circpad_setup_machine_on_circ refuses an occupied slot, so the old definition goes first.
      // If the answer to the old stop arrives later, its counter differs from the new machine's
      // and it clears nothing.
      base->padding_machine[idx] = nullptr;
    }
    if (circpad_setup_machine_on_circ(base, machine) < 0)
      continue;
    // The request follows the setup because it carries the counter that the setup has just
    // assigned.
    if (circpad_negotiate_padding(circ, machine->machine_num,
                                  uint8_t(machine->target_hopnum),
                                  CIRCPAD_COMMAND_START,
                                  base->padding_machine_counter) == 0)
      return true;
    log_info(LD_CIRC, "Padding not negotiated. Cleaning machine from "
             "circuit %u", circ->global_identifier);
    // Undoes both parts of the setup, which leaves the slot free for an older candidate. The loop
    // goes on in spite of the flag; the flag only stops later calls of
    // circpad_add_matching_machines.
    circpad_circuit_machineinfo_free_idx(base, idx);
    base->padding_machine[idx] = nullptr;
    circ->padding_negotiation_failed = 1;
  }
  return false;
}

// Stopping comes first, so that a slot given up by one machine can be taken by another in the same
// pass.
void update_machines(origin_circuit_t *circ) {
  shutdown_nonmatching_machines(circ);
  circpad_add_matching_machines(circ);
}

}  // namespace

// Both lists must exist before the four calls, because registration fails without them. A repeated
// call with the lists still in place is reported and changes nothing.
void circpad_machines_init(void) {
  if (BUG(origin_padding_machines != nullptr) ||
      BUG(relay_padding_machines != nullptr))
    return;
  origin_padding_machines = new machine_list_t;
  relay_padding_machines = new machine_list_t;
  circpad_machine_client_hide_intro_circuits();
  circpad_machine_relay_hide_intro_circuits();
  circpad_machine_client_hide_rend_circuits();
  circpad_machine_relay_hide_rend_circuits();
}

void circpad_machines_free(void) {
  free_machine_list(origin_padding_machines);
  free_machine_list(relay_padding_machines);
}

void circpad_free_all(void) { circpad_machines_free(); }

// Gives MACHINE a zeroed array of states and releases an earlier one. Too large a count is
// reported and cut to the maximum, so a caller must stay within machine->num_states when it fills
// them in.
void circpad_machine_states_init(circpad_machine_spec_t *machine,
                                 circpad_statenum_t num_states) {
  if (BUG(num_states > CIRCPAD_MAX_MACHINE_STATES))
    num_states = CIRCPAD_MAX_MACHINE_STATES;
  vek_free(machine->states);
  machine->states = static_cast<circpad_state_t *>(
      vek_calloc(num_states, sizeof(circpad_state_t)));
  machine->num_states = num_states;
  // State numbers are indexes into states, so a zeroed entry could be taken for a move to the
  // first state. With IGNORE as the default, a definition names only the events it reacts to.
  for (int s = 0; s < num_states; ++s) {
    for (circpad_statenum_t &next : machine->states[s].next_state)
      next = CIRCPAD_STATE_IGNORE;
  }
}

// On success the list owns MACHINE until circpad_machines_free; on -1 it is not stored. The states
// must be complete before the call, as the validation reads them.
int circpad_register_padding_machine(circpad_machine_spec_t *machine,
                                     bool origin) {
  machine_list_t *list = machine_list_of(origin);
  if (BUG(!list))
    return -1;
  if (!padding_machine_is_valid(machine)) {
    log_warn(LD_CIRC, "Machine #%u is invalid. Ignoring.",
             unsigned(machine->machine_num));
    return -1;
  }
  list->push_back(machine);
  return 0;
}

int circpad_machine_list_len(bool origin) {
  const machine_list_t *list = machine_list_of(origin);
  return list ? int(list->size()) : 0;
}

const circpad_machine_spec_t *circpad_machine_list_get(bool origin, int i) {
  const machine_list_t *list = machine_list_of(origin);
  if (!list || i < 0 || i >= int(list->size()))
    return nullptr;
  return (*list)[size_t(i)];
}

// Finds the machine for a number sent by a client. The first match wins, so a second relay machine
// with the same number would never be found.
const circpad_machine_spec_t *circpad_relay_machine_by_num(unsigned num) {
  if (!relay_padding_machines)
    return nullptr;
  for (const circpad_machine_spec_t *machine : *relay_padding_machines) {
    if (machine->machine_num == num)
      return machine;
  }
  return nullptr;
}

// Maps an origin circuit's purpose to one bit, counted from CIRCUIT_PURPOSE_C_GENERAL: a purpose
// three above it gives 1 << 3, which is 8. Relay purposes are reported and give 0, which matches
// no mask.
uint32_t circpad_circ_purpose_to_mask(uint8_t circ_purpose) {
  if (BUG(circ_purpose <= CIRCUIT_PURPOSE_OR_MAX_))
    return 0;
  const int bit = circ_purpose - CIRCUIT_PURPOSE_C_GENERAL;
  // Shifting a 32-bit value by 32 or more is undefined, so a purpose beyond the mask sets every
  // bit instead and matches any mask that is not zero.
  if (bit >= 32) {
    vek_assert_nonfatal(circ_purpose <= 37);
    return UINT32_MAX;
  }
  return uint32_t(1) << bit;
}

uint32_t circpad_circuit_state(const origin_circuit_t *circ) {
  uint32_t bits = circ->base_.state == CIRCUIT_STATE_OPEN
                      ? CIRCPAD_CIRC_OPENED
                      : CIRCPAD_CIRC_BUILDING;
  bits |= circ->p_streams ? CIRCPAD_CIRC_STREAMS : CIRCPAD_CIRC_NO_STREAMS;
  bits |= circ->relay_early_left ? CIRCPAD_CIRC_HAS_RELAY_EARLY
                                 : CIRCPAD_CIRC_HAS_NO_RELAY_EARLY;
  return bits;
}

// Puts a new instance of MACHINE in its slot, in the start state. It neither schedules padding nor
// negotiates; both are left to others. Returns -1 if the machine is for the other side or if
// either array already has something in the slot.
int circpad_setup_machine_on_circ(circuit_t *circ,
                                  const circpad_machine_spec_t *machine) {
  const bool origin = CIRCUIT_IS_ORIGIN(circ);
  if (machine->is_origin_side && !origin) {
    log_warn(LD_BUG, "Can't set up origin machine on non-origin circuit!");
    return -1;
  }
  if (!machine->is_origin_side && origin) {
    log_warn(LD_BUG, "Can't set up non-origin machine on origin circuit!");
    return -1;
  }
  const int idx = machine->machine_index;
  IF_BUG_ONCE(circ->padding_machine[idx] != nullptr) { return -1; }
  IF_BUG_ONCE(circ->padding_info[idx] != nullptr) { return -1; }
  if (origin) {
    log_info(LD_CIRC, "Registering machine %s to origin circ %u (%d)",
             machine->name, TO_ORIGIN_CIRCUIT(circ)->global_identifier,
             circ->purpose);
  } else {
    log_info(LD_CIRC, "Registering machine %s to non-origin circ (%d)",
             machine->name, circ->purpose);
  }
  // The counter skips 0 when it wraps, so 1 follows UINT32_MAX:
  // free_circ_machineinfos_with_machine_num takes 0 to mean any instance.
  if (++circ->padding_machine_counter == 0)
    circ->padding_machine_counter = 1;
  // The zeroed memory matters: a null histogram means that no tokens are tracked yet, and a null
  // padding_timer makes the first schedule create one.
  auto *mi = static_cast<circpad_machine_runtime_t *>(
      vek_malloc_zero(sizeof(circpad_machine_runtime_t)));
  mi->machine_index = machine->machine_index;
  mi->on_circ = circ;
  mi->last_cell_time_sec = approx_time();
  mi->machine_ctr = circ->padding_machine_counter;
  mi->current_state = CIRCPAD_STATE_START;
  circ->padding_info[idx] = mi;
  circ->padding_machine[idx] = machine;
  return 0;
}

void circpad_add_matching_machines(origin_circuit_t *on_circ) {
  if (on_circ->padding_negotiation_failed || !origin_padding_machines)
    return;
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    // A slot that still awaits the answer to a stop has no runtime data and so counts as open
    // here; add_machine_to_slot decides whether it may be reused.
    if (!on_circ->base_.padding_info[i])
      add_machine_to_slot(on_circ, i);
  }
}

// A longer path can newly satisfy min_hops but never break it, so machines are only added here and
// none are stopped.
void circpad_machine_event_circ_added_hop(origin_circuit_t *circ) {
  circpad_add_matching_machines(circ);
}

void circpad_machine_event_circ_built(origin_circuit_t *circ) {
  update_machines(circ);
}

void circpad_machine_event_circ_purpose_changed(origin_circuit_t *circ) {
  update_machines(circ);
}

void circpad_machine_event_circ_has_no_relay_early(origin_circuit_t *circ) {
  update_machines(circ);
}

void circpad_machine_event_circ_has_streams(origin_circuit_t *circ) {
  update_machines(circ);
}

void circpad_machine_event_circ_has_no_streams(origin_circuit_t *circ) {
  update_machines(circ);
}
