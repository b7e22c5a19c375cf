// Module-wide padding state: the consensus switches and limits, the global
// padding counts, freeing a circuit's runtimes, and the rule that keeps a
// closing circuit open while a machine still pads.
#include "core/or/padding/circuitpadding.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Decides whether circuit padding may run, how much of it, and how long it may hold a circuit
// open. Switches and limits come from the consensus last handed to circpad_new_consensus_params,
// with local options added for the two switches, and the global counters grow through the note
// functions. circpad_global_limit_reached weighs those counters against the limits. When a circuit
// is to be closed, circpad_marked_circuit_for_padding lets a live machine in one of its slots take
// it over, and the free functions release what the slots hold.
struct consensus_params_t {
  bool padding_disabled = false;
  bool padding_reduced = false;
  int global_allowed_cells = 0;
  int global_max_padding_pct = 0;
  int max_circ_queued_cells = 1000;
};
consensus_params_t circpad_params;

uint64_t global_padding_sent = 0;
uint64_t global_nonpadding_sent = 0;

// A circuit whose machine saw no cell for this long is closed after all.
constexpr time_t kMaxKeepOpenSec = 4295;

uint32_t global_id_of(const circuit_t *circ) {
  // Circuits that did not start here have no global identifier and appear in the logs as 0.
  return CIRCUIT_IS_ORIGIN(circ)
             ? CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier
             : 0;
}

// Whether slot IDX of CIRC holds a live machine that manages its lifetime.
bool slot_keeps_circuit_open(const circuit_t *circ, int idx) {
  const circpad_machine_runtime_t *mi = circ->padding_info[idx];
  const circpad_machine_spec_t *machine = circ->padding_machine[idx];
  // A machine in its end state no longer holds the circuit, whatever its spec says about lifetime.
  if (!mi || !machine || mi->current_state == CIRCPAD_STATE_END)
    return false;
  if (BUG(mi->current_state >= machine->num_states))
    return false;
  return machine->manage_circ_lifetime;
}

}  // namespace

void circpad_new_consensus_params(const networkstatus_t *ns) {
  circpad_params.padding_disabled =
      networkstatus_get_param(ns, "circpad_padding_disabled", 0, 0, 1) != 0;
  circpad_params.padding_reduced =
      networkstatus_get_param(ns, "circpad_padding_reduced", 0, 0, 1) != 0;
  circpad_params.global_allowed_cells =
      networkstatus_get_param(ns, "circpad_global_allowed_cells", 0, 0, 65534);
  circpad_params.global_max_padding_pct =
      networkstatus_get_param(ns, "circpad_global_max_padding_pct", 0, 0, 100);
  circpad_params.max_circ_queued_cells = networkstatus_get_param(
      ns, "circpad_max_circ_queued_cells", 1000, 0, 50000);
}

bool circpad_is_padding_disabled(void) {
  // The consensus and the local option can each switch padding off, and neither can force it on
  // against the other.
  return circpad_params.padding_disabled || !get_options()->CircuitPadding;
}

bool circpad_is_padding_reduced(void) {
  return circpad_params.padding_reduced || get_options()->ReducedCircuitPadding;
}

uint64_t circpad_global_padding_sent(void) { return global_padding_sent; }
uint64_t circpad_global_nonpadding_sent(void) {
  return global_nonpadding_sent;
}
void circpad_note_global_padding_sent(void) { ++global_padding_sent; }
void circpad_note_global_nonpadding_sent(void) { ++global_nonpadding_sent; }
int circpad_max_circ_queued_cells(void) {
  return circpad_params.max_circ_queued_cells;
}

// With nothing counted yet the percentage is not reached.
bool circpad_global_limit_reached(void) {
  // A percentage of 0 turns the limit off. Below the allowed cell count the ratio is not looked
  // at, so early padding is not stopped by a small total.
  if (!circpad_params.global_max_padding_pct ||
      global_padding_sent < uint64_t(circpad_params.global_allowed_cells))
    return false;
  const uint64_t total = global_padding_sent + global_nonpadding_sent;
  if (total == 0)
    return false;
  // Division drops the fraction: with a maximum of 10, 109 padding cells out of 1000 give 10 and
  // stay within it, while 110 give 11 and reach the limit.
  return 100 * global_padding_sent / total >
         uint64_t(circpad_params.global_max_padding_pct);
}

void circpad_reset_global_counts_for_testing(void) {
  global_padding_sent = 0;
  global_nonpadding_sent = 0;
}

void circpad_circuit_machineinfo_free_idx(circuit_t *circ, int idx) {
  // Taken by reference, so that setting mi to null at the end empties the slot itself and a second
  // call does nothing.
  circpad_machine_runtime_t *&mi = circ->padding_info[idx];
  if (!mi)
    return;
  log_info(LD_CIRC, "Freeing padding info idx %d on circuit %u (%d)", idx,
           global_id_of(circ), circ->purpose);
  // The histogram and the timer are reached through the runtime, so they must go before it.
  vek_free(mi->histogram);
  timer_free(mi->padding_timer);
  vek_free(mi);
  mi = nullptr;
}

void circpad_circuit_free_all_machineinfos(circuit_t *circ) {
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i)
    circpad_circuit_machineinfo_free_idx(circ, i);
}

bool circpad_marked_circuit_for_padding(circuit_t *circ, int reason) {
  if (circ->purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT ||
      circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
    return false;
  // With other reasons than these three the circuit closes at once, even if a machine still pads.
  if (reason != END_CIRC_REASON_NONE && reason != END_CIRC_REASON_FINISHED &&
      reason != END_CIRC_REASON_IP_NOW_REDUNDANT)
    return false;
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    if (!slot_keeps_circuit_open(circ, i))
      continue;
    log_info(LD_CIRC,
             "Circuit %d is not marked for close because of a pending "
             "padding machine in index %d.",
             int(global_id_of(circ)), i);
    const time_t now = approx_time();
    // A last cell at second 10000 keeps the circuit open up to 14295; from 14296 on it may close.
    // This return also ends the search, so machines in later slots are not asked.
    if (circ->padding_info[i]->last_cell_time_sec + kMaxKeepOpenSec < now) {
      log_notice(LD_BUG,
                 "Circuit %d was not marked for close because of a pending "
                 "padding machine in index %d for over an hour. Circuit is "
                 "a %s",
                 int(global_id_of(circ)), i,
                 circuit_purpose_to_string(circ->purpose));
      return false;
    }
    // A dirty time already set is kept, so that padding does not make a used circuit look newer.
    if (!circ->dirty_since) {
      circ->dirty_since = now;
      // The legs of a multipath set share their dirty time.
      if (circ->conflux && CIRCUIT_IS_ORIGIN(circ))
        conflux_sync_circ_fields(circ->conflux, TO_ORIGIN_CIRCUIT(circ));
    }
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_CIRCUIT_PADDING);
    return true;
  }
  return false;
}
