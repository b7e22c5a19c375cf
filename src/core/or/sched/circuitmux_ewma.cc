/*
 * Chooses which circuit of a channel sends next by giving each circuit record a count of sent
 * cells that decays with time. The multiplexer calls in through the ewma_policy table: a record
 * enters its multiplexer's heap when the circuit turns active, gains weight as cells go out and
 * leaves when the circuit goes quiet. The top of the heap answers a pick, and the tops of two
 * heaps order two multiplexers. Counts in one heap share one tick and so compare directly; a
 * record outside is rescaled on its return. Tick start, tick length and scale factor are shared by
 * the whole process.
 */
#include "core/or/sched/circuitmux_ewma.h"

#include <cmath>
#include <cstddef>

#include "app/config/or_options_st.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/ewma_heap.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

// Tags written when a record is allocated and checked on each cast back from the opaque policy
// types, so a pointer of the wrong kind stops at an assertion.
constexpr uint32_t EWMA_POL_DATA_MAGIC = 0x2fd8b16au;
constexpr uint32_t EWMA_POL_CIRC_DATA_MAGIC = 0x761e7747u;

constexpr double EPSILON = 0.00001;
// Natural logarithm of 0.5, from which cmux_ewma_set_options derives the per-tick factor.
constexpr double LOG_ONEHALF = -0.69314718055994529;
constexpr double CMUX_PRIORITY_HALFLIFE_SECS_DFLT = 30.0;

struct ewma_policy_data_t {
  uint32_t magic;
  ewma_heap *active_circuit_pqueue;  // owned: cell_ewma_t of active circuits
  // The tick that the counts in the heap are scaled to. It moves when cells are sent, not with the
  // clock, so it may lag behind the current tick.
  uint32_t active_circuit_pqueue_last_recalibrated;
};

struct ewma_policy_circ_data_t {
  uint32_t magic;
  cell_ewma_t cell_ewma;
  circuit_t *circ;  // borrowed: the circuit this record belongs to
  circuitmux_entry_t *entry;  // borrowed: the multiplexer's, for the pick
};

ewma_policy_data_t *TO_EWMA_POL_DATA(circuitmux_policy_data_t *pol) {
  vek_assert(pol);
  auto *data = reinterpret_cast<ewma_policy_data_t *>(pol);
  vek_assertf(data->magic == EWMA_POL_DATA_MAGIC, "Mismatch: %u != %u",
              data->magic, EWMA_POL_DATA_MAGIC);
  return data;
}

ewma_policy_circ_data_t *TO_EWMA_POL_CIRC_DATA(
    circuitmux_policy_circ_data_t *pol) {
  vek_assert(pol);
  auto *data = reinterpret_cast<ewma_policy_circ_data_t *>(pol);
  vek_assertf(data->magic == EWMA_POL_CIRC_DATA_MAGIC, "Mismatch: %u != %u",
              data->magic, EWMA_POL_CIRC_DATA_MAGIC);
  return data;
}

// The const is cast away just to reuse the checks above; the result is const again.
const ewma_policy_circ_data_t *TO_EWMA_POL_CIRC_DATA(
    const circuitmux_policy_circ_data_t *pol) {
  return TO_EWMA_POL_CIRC_DATA(const_cast<circuitmux_policy_circ_data_t *>(pol));
}

// Steps back from the embedded cell_ewma to the record around it, since the heap stores pointers
// to the member. EWMA must therefore lie inside an ewma_policy_circ_data_t; no tag is checked
// here.
ewma_policy_circ_data_t *circ_data_of(cell_ewma_t *ewma) {
  return reinterpret_cast<ewma_policy_circ_data_t *>(
      reinterpret_cast<char *>(ewma) -
      offsetof(ewma_policy_circ_data_t, cell_ewma));
}

// The process-wide tick state.
int ewma_tick_len = 10;          // seconds
double ewma_scale_factor = 0.1;  // weight of a cell after one tick
uint64_t start_of_current_tick_msec;  // coarse monotonic milliseconds
uint32_t current_tick_num;
bool ewma_ticks_initialized = false;

// Later calls return at once, so each entry point may call this. The tick number starts at a
// random value, which is why ticks are compared by wrapped difference and not by size.
void cell_ewma_initialize_ticks(void) {
  if (ewma_ticks_initialized)
    return;
  start_of_current_tick_msec = monotime_coarse_absolute_msec();
  crypto_rand(reinterpret_cast<char *>(&current_tick_num),
              sizeof current_tick_num);
  ewma_ticks_initialized = true;
}

uint64_t tick_len_msec(void) {
  return static_cast<uint64_t>(ewma_tick_len) * 1000;
}

// The current tick without moving the tick start. The elapsed time is
// taken in 64 bits, so a channel idle for weeks still gets the right tick.
uint32_t cell_ewma_get_tick(void) {
  cell_ewma_initialize_ticks();
  const uint64_t msec_diff =
      monotime_coarse_absolute_msec() - start_of_current_tick_msec;
  // Unsigned addition wraps past the largest tick number, which scale_between_ticks allows for.
  return current_tick_num + static_cast<uint32_t>(msec_diff / tick_len_msec());
}

// The current tick, moving the tick start up to it; *REMAINDER_OUT is the
// elapsed fraction of the tick.
uint32_t cell_ewma_get_current_tick_and_fraction(double *remainder_out) {
  // Allocating a multiplexer's data has normally started the ticks already; without a start the
  // subtraction below would use a meaningless base.
  if (BUG(!ewma_ticks_initialized))
    cell_ewma_initialize_ticks();
  uint64_t msec_diff =
      monotime_coarse_absolute_msec() - start_of_current_tick_msec;
  // With 10-second ticks and 25300 ms elapsed, the start moves by 20000 ms, the tick by 2, and
  // 5300 ms remain, a fraction of 0.53. Moving the start by whole ticks keeps that remainder. At
  // exactly 10000 ms nothing moves and the fraction is 1.0.
  if (msec_diff > tick_len_msec()) {
    const uint64_t ticks_advanced = msec_diff / tick_len_msec();
    start_of_current_tick_msec += ticks_advanced * tick_len_msec();
    current_tick_num += static_cast<uint32_t>(ticks_advanced);
    msec_diff %= tick_len_msec();
  }
  *remainder_out = static_cast<double>(msec_diff) /
                   (static_cast<double>(ewma_tick_len) * 1000.0);
  return current_tick_num;
}

int compare_cell_ewma_counts(const cell_ewma_t *e1, const cell_ewma_t *e2) {
  if (e1->weighted_count < e2->weighted_count)
    return -1;
  if (e1->weighted_count > e2->weighted_count)
    return 1;
  return 0;
}

// Scale factor for the ticks from FROM to TO (a signed 32-bit difference).
double scale_between_ticks(uint32_t from, uint32_t to) {
  // The subtraction wraps, so from 0xffffffff to 1 is 2 ticks, a factor of 0.01 at scale 0.1. The
  // difference can be negative: at exactly one elapsed tick cell_ewma_get_tick is already one
  // ahead of cell_ewma_get_current_tick_and_fraction. Going back one tick then multiplies by 10.
  const int32_t diff = static_cast<int32_t>(to - from);
  return std::pow(ewma_scale_factor, diff);
}

// The weight of a cell sent FRACTIONAL_TICK into the current tick, as if
// the tick began then: ewma_scale_factor ^ -FRACTIONAL_TICK. The fraction
// moves in steps of the coarse clock (milliseconds or more), so every cell
// of a flush has the one of the cell before: that result is kept rather
// than a pow() per cell.
double weight_of_cell_sent_at(double fractional_tick) {
  // No real fraction is negative, so the first call computes. The scale factor is part of the key
  // because cmux_ewma_set_options can change it between two cells with the same fraction.
  static double last_fraction = -1.0;
  static double last_scale_factor = 0.0;
  static double last_weight = 0.0;
  if (fractional_tick != last_fraction ||
      ewma_scale_factor != last_scale_factor) {
    // Half way through a tick at scale 0.1, a cell weighs 0.1 ^ -0.5, about 3.16. At the next tick
    // this becomes 0.316, the decay of half a tick.
    last_weight = std::pow(ewma_scale_factor, -fractional_tick);
    last_fraction = fractional_tick;
    last_scale_factor = ewma_scale_factor;
  }
  return last_weight;
}

// Brings every count in POL's heap to tick CUR; the order is unchanged.
void scale_active_circuits(ewma_policy_data_t *pol, uint32_t cur) {
  // One factor serves the whole heap because its records share the tick of the last recalibration.
  const double factor =
      scale_between_ticks(pol->active_circuit_pqueue_last_recalibrated, cur);
  pol->active_circuit_pqueue->scale(factor, cur);
  pol->active_circuit_pqueue_last_recalibrated = cur;
}

// The record was not scaled while it was out of the heap, so it catches up here, to the heap's
// tick and not the clock's. A count of 1000 left three ticks behind at scale 0.1 enters as 1.
// Scaling has to come before the add, which copies the count into the heap's slot.
void add_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma) {
  vek_assert(ewma->heap_index == -1);
  const uint32_t r = pol->active_circuit_pqueue_last_recalibrated;
  ewma->weighted_count *= scale_between_ticks(ewma->last_adjusted_tick, r);
  ewma->last_adjusted_tick = r;
  pol->active_circuit_pqueue->add(ewma);
}

// The count and its tick stay in the record, so a circuit that returns still carries its decayed
// past.
void remove_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma) {
  vek_assert(ewma->heap_index != -1);
  pol->active_circuit_pqueue->remove(ewma);
}

cell_ewma_t *first_cell_ewma(ewma_policy_data_t *pol) {
  return pol->active_circuit_pqueue->first();
}

circuitmux_policy_data_t *ewma_alloc_cmux_data(circuitmux_t *cmux,
                                               const circuitmux_policy_t *) {
  vek_assert(cmux);
  auto *pol = static_cast<ewma_policy_data_t *>(
      vek_malloc_zero(sizeof(ewma_policy_data_t)));
  pol->magic = EWMA_POL_DATA_MAGIC;
  pol->active_circuit_pqueue = new ewma_heap;
  // Also starts the process-wide ticks if this is their first use.
  pol->active_circuit_pqueue_last_recalibrated = cell_ewma_get_tick();
  return reinterpret_cast<circuitmux_policy_data_t *>(pol);
}

void ewma_free_cmux_data(circuitmux_t *cmux, circuitmux_policy_data_t *data) {
  vek_assert(cmux);
  if (!data)
    return;
  ewma_policy_data_t *pol = TO_EWMA_POL_DATA(data);
  // The heap was made with new inside a malloc'd struct, so it is deleted separately, before the
  // wipe overwrites its pointer. The circuit records it points to are not freed here.
  delete pol->active_circuit_pqueue;
  memwipe(pol, 0xDA, sizeof *pol);
  vek_free(pol);
}

circuitmux_policy_circ_data_t *ewma_alloc_circ_data(
    circuitmux_t *cmux, circuitmux_policy_data_t *pol_data, circuit_t *circ,
    cell_direction_t direction, unsigned, circuitmux_entry_t *entry) {
  vek_assert(cmux);
  vek_assert(pol_data);
  vek_assert(circ);
  vek_assert(direction == CELL_DIRECTION_OUT ||
             direction == CELL_DIRECTION_IN);
  auto *cdata = static_cast<ewma_policy_circ_data_t *>(
      vek_malloc_zero(sizeof(ewma_policy_circ_data_t)));
  cdata->magic = EWMA_POL_CIRC_DATA_MAGIC;
  cdata->circ = circ;
  cdata->entry = entry;
  cdata->cell_ewma.last_adjusted_tick = cell_ewma_get_tick();
  cdata->cell_ewma.weighted_count = 0.0;
  cdata->cell_ewma.for_prev_hop = direction == CELL_DIRECTION_IN;
  // Zero is a valid heap slot, so the zeroed allocation is not enough to mark the record as
  // outside the heap.
  cdata->cell_ewma.heap_index = -1;
  return reinterpret_cast<circuitmux_policy_circ_data_t *>(cdata);
}

// The record must have left the heap first: nothing here takes it out, and the heap would keep a
// pointer to freed memory.
void ewma_free_circ_data(circuitmux_t *cmux, circuitmux_policy_data_t *,
                         circuit_t *,
                         circuitmux_policy_circ_data_t *pol_circ_data) {
  vek_assert(cmux);
  if (!pol_circ_data)
    return;
  ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);
  memwipe(cdata, 0xDC, sizeof *cdata);
  vek_free(cdata);
}

void ewma_notify_circ_active(circuitmux_t *cmux,
                             circuitmux_policy_data_t *pol_data,
                             circuit_t *circ,
                             circuitmux_policy_circ_data_t *pol_circ_data) {
  vek_assert(cmux);
  vek_assert(circ);
  // Calling this twice without a notify_circ_inactive between fails the heap_index assertion in
  // add_cell_ewma.
  add_cell_ewma(TO_EWMA_POL_DATA(pol_data),
                &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma);
}

// CIRC may be null: a vanished circuit leaves the heap through its record.
void ewma_notify_circ_inactive(circuitmux_t *cmux,
                               circuitmux_policy_data_t *pol_data,
                               circuit_t *,
                               circuitmux_policy_circ_data_t *pol_circ_data) {
  vek_assert(cmux);
  remove_cell_ewma(TO_EWMA_POL_DATA(pol_data),
                   &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma);
}

// Charges N_CELLS to the circuit that just sent. The heap is brought to the current tick before
// the charge, because the weight is relative to that tick. The circuit must still be active and
// first in the heap, so this has to be called before the multiplexer marks it inactive.
void ewma_notify_xmit_cells(circuitmux_t *cmux,
                            circuitmux_policy_data_t *pol_data,
                            circuit_t *circ,
                            circuitmux_policy_circ_data_t *pol_circ_data,
                            unsigned n_cells) {
  vek_assert(cmux);
  vek_assert(circ);
  vek_assert(n_cells > 0);
  ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
  cell_ewma_t *cell_ewma = &TO_EWMA_POL_CIRC_DATA(pol_circ_data)->cell_ewma;

  double fractional_tick;
  const uint32_t tick = cell_ewma_get_current_tick_and_fraction(&fractional_tick);
  if (tick != pol->active_circuit_pqueue_last_recalibrated)
    scale_active_circuits(pol, tick);

  // A cell sent late in a tick weighs more, as if the tick began now.
  const double ewma_increment =
      static_cast<double>(n_cells) * weight_of_cell_sent_at(fractional_tick);
  // From here until requeue_first the record and the count copied in its heap slot differ, so the
  // heap must not be reordered in between.
  cell_ewma->weighted_count += ewma_increment;

  // The sender is the first circuit; its count only grew, and it is
  // already scaled to the heap's tick.
  vek_assert(first_cell_ewma(pol) == cell_ewma);
  // Takes the new count from the record and lets the circuit sink below those that have sent less.
  pol->active_circuit_pqueue->requeue_first();
}

// Leaves the heap unchanged, so repeated picks give the same circuit until cells are charged or
// the active set changes. *ENTRY_OUT is not written when no circuit is active.
circuit_t *ewma_pick_active_circuit(circuitmux_t *cmux,
                                    circuitmux_policy_data_t *pol_data,
                                    circuitmux_entry_t **entry_out) {
  vek_assert(cmux);
  cell_ewma_t *first = first_cell_ewma(TO_EWMA_POL_DATA(pol_data));
  if (!first)
    return nullptr;
  const ewma_policy_circ_data_t *cdata = circ_data_of(first);
  *entry_out = cdata->entry;
  return cdata->circ;
}

// Negative when CMUX_1 should go first. The top counts are compared as they stand, without
// bringing the two heaps to a common tick. A multiplexer with an active circuit goes before one
// without, and two idle ones are equal.
int ewma_cmp_cmux(circuitmux_t *cmux_1, circuitmux_policy_data_t *pol_data_1,
                  circuitmux_t *cmux_2, circuitmux_policy_data_t *pol_data_2) {
  vek_assert(cmux_1);
  vek_assert(cmux_2);
  ewma_policy_data_t *p1 = TO_EWMA_POL_DATA(pol_data_1);
  ewma_policy_data_t *p2 = TO_EWMA_POL_DATA(pol_data_2);
  if (p1 == p2)
    return 0;
  cell_ewma_t *ce1 = first_cell_ewma(p1);
  cell_ewma_t *ce2 = first_cell_ewma(p2);
  if (ce1 && ce2)
    return compare_cell_ewma_counts(ce1, ce2);
  if (ce1)
    return -1;
  if (ce2)
    return 1;
  return 0;
}

}  // namespace

// The initializers are positional, so their order must follow the fields of circuitmux_policy_t.
// The null entry is a hook this policy does not provide.
const circuitmux_policy_t ewma_policy = {
    ewma_alloc_cmux_data,     ewma_free_cmux_data,
    ewma_alloc_circ_data,     ewma_free_circ_data,
    ewma_notify_circ_active,  ewma_notify_circ_inactive,
    nullptr,                  ewma_notify_xmit_cells,
    ewma_pick_active_circuit, ewma_cmp_cmux,
};

// The half-life in seconds and where it came from.
static double get_circuit_priority_halflife(const or_options_t *options,
                                            const networkstatus_t *consensus,
                                            const char **source_msg) {
  // The small tolerance lets a configured zero count as set; a clearly negative value falls
  // through to the consensus parameter, which is in milliseconds and defaults to 30000.
  if (options && options->CircuitPriorityHalflife >= -EPSILON) {
    *source_msg = "CircuitPriorityHalflife in configuration";
    return options->CircuitPriorityHalflife;
  }
  *source_msg = "CircuitPriorityHalflifeMsec in consensus";
  return networkstatus_get_param(consensus, "CircuitPriorityHalflifeMsec",
                                 30000, 1, INT32_MAX) /
         1000.0;
}

void cmux_ewma_set_options(const or_options_t *options,
                           const networkstatus_t *consensus) {
  cell_ewma_initialize_ticks();
  const char *source = nullptr;
  double halflife = get_circuit_priority_halflife(options, consensus, &source);
  // Keeps a zero half-life out of the division below by using 30 seconds instead.
  if (halflife < EPSILON) {
    log_warn(LD_CONFIG,
             "CircuitPriorityHalflife is too small (%f). Adjusting to the "
             "smallest value allowed: %f.",
             halflife, CMUX_PRIORITY_HALFLIFE_SECS_DFLT);
    halflife = CMUX_PRIORITY_HALFLIFE_SECS_DFLT;
  }
  ewma_tick_len =
      networkstatus_get_param(consensus, "CircuitPriorityTickSecs", 10, 1, 600);
  // This is 0.5 ^ (tick length / half-life): 10-second ticks and a 30-second half-life give about
  // 0.794, and three such ticks halve a count. Counts already stored are not converted; the new
  // factor applies from their next scaling.
  ewma_scale_factor = std::exp(LOG_ONEHALF / (halflife / ewma_tick_len));
  log_info(LD_OR,
           "Enabled cell_ewma algorithm because of value in %s; scale factor "
           "is %f per %d seconds",
           source, ewma_scale_factor, ewma_tick_len);
}

// The next start draws a new random tick number, so ticks from before and after are unrelated.
void circuitmux_ewma_free_all(void) { ewma_ticks_initialized = false; }

double cell_ewma_get_scale_factor(void) { return ewma_scale_factor; }

int cell_ewma_get_tick_length(void) { return ewma_tick_len; }

uint32_t cell_ewma_get_current_tick(void) { return cell_ewma_get_tick(); }

double cell_ewma_get_weighted_count(
    const circuitmux_policy_circ_data_t *data) {
  return TO_EWMA_POL_CIRC_DATA(data)->cell_ewma.weighted_count;
}

uint32_t cell_ewma_get_last_adjusted_tick(
    const circuitmux_policy_circ_data_t *data) {
  return TO_EWMA_POL_CIRC_DATA(data)->cell_ewma.last_adjusted_tick;
}

// Equal sizes together with every heap member being active show that no active circuit is absent
// from the heap.
void circuitmux_ewma_assert_okay(circuitmux_t *cmux) {
  ewma_policy_data_t *pol = TO_EWMA_POL_DATA(circuitmux_get_policy_data(cmux));
  const ewma_heap &heap = *pol->active_circuit_pqueue;
  vek_assert(heap.is_consistent());
  vek_assert(static_cast<unsigned>(heap.size()) ==
             circuitmux_num_active_circuits(cmux));
  for (int i = 0; i < heap.size(); ++i) {
    cell_ewma_t *e = heap.at(i);
    vek_assert(e->last_adjusted_tick ==
               pol->active_circuit_pqueue_last_recalibrated);
    vek_assert(circuitmux_is_circuit_active(cmux, circ_data_of(e)->circ));
  }
}
