// The circuit lists, the constructors, states, small queries on circuits
// and their invariants.
#include "core/or/circuit/circuitlist.h"

#include "app/config/config.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

// Keeps the process-wide circuit lists and builds, tracks and checks the circuits on them. A
// constructor fills in the fields of its own kind, then the shared part appends the circuit to the
// global list and stores its position, which later makes removal possible without a search. State
// changes go through one setter that keeps the two waiting lists in step with the state field, and
// the invariant checks rely on that. The remaining functions walk the lists or a circuit's ring of
// hops to answer queries or apply a bulk change.
smartlist_t *global_circuitlist = nullptr;
smartlist_t *global_origin_circuit_list = nullptr;
smartlist_t *circuits_pending_chans = nullptr;
smartlist_t *circuits_pending_other_guards = nullptr;
smartlist_t *circuits_pending_close = nullptr;
uint64_t n_or_circuits_allocated = 0;

namespace {
// The process-wide counter behind origin circuits' global identifiers.
uint32_t n_circuits_allocated = 1;
// The answer of the last circuit_any_opened_circuits.
int any_opened_circs_cached_val = 0;
}  // namespace

// Takes the address of the list variable so that a list made on first use is stored in the global
// itself; callers therefore need no null check.
smartlist_t *circuit_list_get(smartlist_t **list) {
  if (!*list)
    *list = smartlist_new();
  return *list;
}

smartlist_t *circuit_get_global_list(void) {
  return circuit_list_get(&global_circuitlist);
}

smartlist_t *circuit_get_global_origin_circuit_list(void) {
  return circuit_list_get(&global_origin_circuit_list);
}

void circuit_remove_from_global_list(circuit_t *circ) {
  smartlist_t *list = circuit_get_global_list();
  const int idx = circ->global_list_index;
  // Removing a circuit twice is fatal, since the first removal leaves the index at -1.
  vek_assert(idx >= 0 && idx < smartlist_len(list));
  circuit_t *c2 = static_cast<circuit_t *>(smartlist_get(list, idx));
  vek_assert(c2 == circ);
  smartlist_del(list, idx);
  // Deletion fills the gap with the last element, whose stored index must follow. Removing B from
  // A, B, C, D puts D at index 1, so D gets index 1. If the removed circuit was last, idx equals
  // the new length and nothing moved.
  if (idx < smartlist_len(list))
    static_cast<circuit_t *>(smartlist_get(list, idx))->global_list_index = idx;
  circ->global_list_index = -1;
}

void circuit_remove_from_origin_circuit_list(origin_circuit_t *origin_circ) {
  const int origin_idx = origin_circ->origin_list_index;
  // Unlike the global list, a circuit that is not on this list is accepted and ignored.
  if (origin_idx < 0)
    return;
  smartlist_t *list = circuit_get_global_origin_circuit_list();
  vek_assert(origin_idx <= ((global_origin_circuit_list)->num_used));
  origin_circuit_t *c2 =
      static_cast<origin_circuit_t *>(smartlist_get(list, origin_idx));
  vek_assert(origin_circ == c2);
  smartlist_del(list, origin_idx);
  if (origin_idx < smartlist_len(list)) {
    static_cast<origin_circuit_t *>(smartlist_get(list, origin_idx))
        ->origin_list_index = origin_idx;
  }
  origin_circ->origin_list_index = -1;
}

int32_t circuit_initial_package_window(void) {
  const int32_t num =
      networkstatus_get_param(nullptr, "circwindow", 1000, 100, 1000);
  return num < 0 ? 1000 : num;
}

// The part of construction both kinds share, after their own fields.
static void circuit_base_init(circuit_t *circ) {
  vek_gettimeofday(&circ->created_at);
  circ->created_stamp = monotime_coarse_get_stamp();
  // The build clock starts at the creation time; the two are separate fields so that one can
  // change without the other.
  circ->build_began_at = circ->created_at;
  circ->package_window = circuit_initial_package_window();
  circ->deliver_window = 1000;
  circuit_reset_sendme_randomness(circ);
  cell_queue_init(&circ->n_chan_cells);
  smartlist_t *list = circuit_get_global_list();
  smartlist_add(list, circ);
  // The index must match the slot just filled, because circuit_remove_from_global_list looks there
  // and asserts that it finds this circuit.
  circ->global_list_index = smartlist_len(list) - 1;
}

// The idle timeout of a new origin circuit.
static void origin_circuit_choose_idle_timeout(origin_circuit_t *circ) {
  const int32_t learn = circuit_build_times_learning_idle_timeout();
  // While build times are still being learned, the learning timeout applies and the prediction of
  // port use is not consulted.
  if (!circuit_build_times_disabled(get_options()) &&
      circuit_build_times_needs_circuits(get_circuit_build_times())) {
    circ->idle_timeout = learn;
    return;
  }
  const int prediction_time_remaining =
      predicted_ports_prediction_time_remaining(time(nullptr));
  // The circuit outlives the remaining prediction time by at least a second, plus a random share
  // of up to about 5%. With 3600 seconds left, the random part is 0 to 180, giving a timeout of
  // 3601 to 3781.
  circ->idle_timeout =
      prediction_time_remaining + 1 +
      crypto_rand_int(unsigned(1 + prediction_time_remaining / 20));
  // A zero or negative result, as a negative remaining time could give, is replaced with the
  // learning timeout so the field stays usable.
  if (circ->idle_timeout <= 0) {
    log_warn(LD_BUG,
             "Circuit chose a negative idle timeout of %d based on "
             "%d seconds of predictive building remaining.",
             circ->idle_timeout, prediction_time_remaining);
    circ->idle_timeout = learn;
  }
  log_info(LD_CIRC,
           "Circuit %u chose an idle timeout of %d based on "
           "%d seconds of predictive building remaining.",
           circ->global_identifier, circ->idle_timeout,
           prediction_time_remaining);
}

origin_circuit_t *origin_circuit_new(void) {
  // Zeroed memory gives the fields not set below their starting values, such as a null cpath, a
  // null build_state and a dirty_since of 0.
  auto *circ =
      static_cast<origin_circuit_t *>(vek_calloc(1, sizeof(origin_circuit_t)));
  circ->base_.magic = ORIGIN_CIRCUIT_MAGIC;
  circ->next_stream_id = uint16_t(crypto_rand_int(1 << 16));
  circ->global_identifier = n_circuits_allocated++;
  // The random term is 0 or 1, so the circuit starts with 8 or 7, while a relay circuit gets a
  // fixed 8.
  circ->relay_early_left = 8 - crypto_rand_int(2);
  circ->session_group = -1;
  circuit_base_init(&circ->base_);
  smartlist_t *origin_list = circuit_get_global_origin_circuit_list();
  smartlist_add(origin_list, circ);
  circ->origin_list_index = smartlist_len(origin_list) - 1;
  circuit_build_times_update_last_circ(get_circuit_build_times_mutable());
  // Comes after the identifier is assigned, because the choice is logged under it.
  origin_circuit_choose_idle_timeout(circ);
  return circ;
}

or_circuit_t *or_circuit_new(uint32_t p_circ_id, channel_t *p_chan) {
  auto *circ = static_cast<or_circuit_t *>(vek_calloc(1, sizeof(or_circuit_t)));
  circ->base_.magic = OR_CIRCUIT_MAGIC;
  // The circuit may enter the identifier map before circuit_base_init lists it. Until then -1 says
  // it has no slot, whereas the zero left by the allocation would name the first one.
  circ->base_.global_list_index = -1;
  ++n_or_circuits_allocated;
  if (p_chan)
    circuit_set_p_circid_chan(circ, p_circ_id, p_chan);
  circ->relay_early_left = 8;
  cell_queue_init(&circ->p_chan_cells);
  circuit_base_init(&circ->base_);
  dos_stream_init_circ_tbf(circ);
  dos_begindir_init_circ_tbf(circ);
  return circ;
}

// Publishes an origin circuit's new state to the "ocirc" channel.
static void circuit_state_publish(const circuit_t *circ) {
  const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
  auto *msg = static_cast<ocirc_state_msg_t *>(
      vek_calloc(1, sizeof(ocirc_state_msg_t)));
  msg->gid = ocirc->global_identifier;
  msg->state = circ->state;
  // A circuit without a build state is reported as not one-hop.
  msg->onehop = ocirc->build_state && ocirc->build_state->onehop_tunnel;
  ocirc_state_publish(msg);
}

void circuit_set_state(circuit_t *circ, uint8_t state) {
  vek_assert(circ);
  // Setting the same state again does nothing, which keeps a circuit from being added twice to a
  // waiting list and avoids a repeated state message.
  if (state == circ->state)
    return;
  // Leaving and entering are handled separately for each list, so a move from CHAN_WAIT to
  // GUARD_WAIT takes the circuit off one and puts it on the other. These tests need the old state,
  // so circ->state may only be assigned after them.
  if (circ->state == CIRCUIT_STATE_CHAN_WAIT)
    smartlist_remove(circuit_list_get(&circuits_pending_chans), circ);
  if (state == CIRCUIT_STATE_CHAN_WAIT)
    smartlist_add(circuit_list_get(&circuits_pending_chans), circ);
  if (circ->state == CIRCUIT_STATE_GUARD_WAIT)
    smartlist_remove(circuit_list_get(&circuits_pending_other_guards), circ);
  if (state == CIRCUIT_STATE_GUARD_WAIT)
    smartlist_add(circuit_list_get(&circuits_pending_other_guards), circ);
  // A create cell still held for the next hop means the first hop was never asked for, so such a
  // circuit cannot be waiting for a guard or open.
  if (state == CIRCUIT_STATE_GUARD_WAIT || state == CIRCUIT_STATE_OPEN)
    vek_assert(!circ->n_chan_create_cell);
  circ->state = state;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    vek_assert(circ->state != 1);
    circuit_state_publish(circ);
  }
}

// The event goes out twice: as a message to subscribers, and directly to the control code along
// with the circuit itself.
void circuit_event_status(origin_circuit_t *circ, int event, int reason) {
  auto *msg = static_cast<ocirc_cevent_msg_t *>(
      vek_calloc(1, sizeof(ocirc_cevent_msg_t)));
  msg->gid = circ->global_identifier;
  msg->evtype = event;
  msg->reason = reason;
  msg->onehop = circ->build_state && circ->build_state->onehop_tunnel;
  ocirc_cevent_publish(msg);
  control_event_circuit_status(circ, circuit_status_event_t(event), reason);
}

int circuit_get_cpath_len(const origin_circuit_t *circ) {
  if (!circ || !circ->cpath)
    return 0;
  int n = 0;
  const crypt_path_t *cp = circ->cpath;
  do {
    ++n;
    cp = cp->next;
  } while (cp != circ->cpath);
  return n;
}

// Counts the unbroken run of open hops from the start. Open, open, waiting gives 2; nothing after
// the first unopened hop is counted.
int circuit_get_cpath_opened_len(const origin_circuit_t *circ) {
  if (!circ || !circ->cpath)
    return 0;
  int n = 0;
  const crypt_path_t *cp = circ->cpath;
  do {
    if (cp->state != CPATH_STATE_OPEN)
      break;
    ++n;
    cp = cp->next;
  } while (cp != circ->cpath);
  return n;
}

// Hop numbers start at 1. On a three-hop circuit, 3 gives the last hop, while 0 or 4 gives null,
// since the walk stops after one round of the ring.
crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum) {
  if (!circ || !circ->cpath || hopnum < 1)
    return nullptr;
  crypt_path_t *cp = circ->cpath;
  do {
    if (--hopnum == 0)
      return cp;
    cp = cp->next;
  } while (cp != circ->cpath);
  return nullptr;
}

int circuit_any_opened_circuits(void) {
  for (const origin_circuit_t *oc : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    // Only ordinary evidence counts: the circuit must be open now and planned with exactly three
    // hops, so one-hop and longer circuits are passed over, as are those kept for timing.
    if (!oc->base_.marked_for_close && oc->opened_once &&
        oc->base_.state == CIRCUIT_STATE_OPEN &&
        oc->base_.purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
        oc->build_state && oc->build_state->desired_path_len == 3) {
      circuit_cache_opened_circuit_state(1);
      return 1;
    }
  }
  // Both outcomes refresh the cached answer, so the cached query returns the result of the latest
  // full scan, or 0 before the first one, unless it has been set directly.
  circuit_cache_opened_circuit_state(0);
  return 0;
}

int circuit_any_opened_circuits_cached(void) {
  return any_opened_circs_cached_val;
}

void circuit_cache_opened_circuit_state(int circuits_are_opened) {
  any_opened_circs_cached_val = circuits_are_opened;
}

bool circuit_is_queue_full(const circuit_t *circ, int direction) {
  // A direction other than OUT reads the previous-hop queue, which only relay circuits have, so an
  // origin circuit may be asked about OUT only.
  const cell_queue_t *queue = direction == CELL_DIRECTION_OUT
                                  ? &circ->n_chan_cells
                                  : &CONST_TO_OR_CIRCUIT(circ)->p_chan_cells;
  return queue->n >= cell_queue_highwatermark;
}

void circuit_mark_all_unused_circs(void) {
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    // Marking does not take a circuit off the global list; that waits for
    // circuit_close_all_marked, so the walk can mark as it goes.
    if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close &&
        !circ->dirty_since)
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  }
}

void circuit_mark_all_dirty_circs_as_unusable(void) {
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close &&
        circ->dirty_since)
      mark_circuit_unusable_for_new_conns(TO_ORIGIN_CIRCUIT(circ));
  }
}

void circuit_clear_cpath(origin_circuit_t *circ) {
  crypt_path_t *head = circ->cpath;
  if (head) {
    // The head is the loop's stop value and is freed last. Each next pointer is read before its
    // hop is freed.
    crypt_path_t *cp = head->next;
    while (cp != head) {
      crypt_path_t *next = cp->next;
      cpath_free(cp);
      cp = next;
    }
    cpath_free(head);
  }
  circ->cpath = nullptr;
  // This may point at one of the hops just freed, so it must be dropped along with them.
  circ->base_.sendme_digest_hop = nullptr;
}

void circuit_clear_testing_cell_stats(circuit_t *circ) {
  if (!circ->cell_stat_entries)
    return;
  smartlist_free_all(circ->cell_stat_entries);
}

namespace {
using circuit_handles = handle_impl<circuit_t, &circuit_t::handle_head>;
}  // namespace

circuit_handle_t *circuit_handle_new(circuit_t *circ) {
  return circuit_handles::handle_new(circ);
}

circuit_t *circuit_handle_get(const circuit_handle_t *handle) {
  return circuit_handles::get(handle);
}

void circuit_handle_free_(circuit_handle_t *handle) {
  circuit_handles::handle_free_(handle);
}

void circuit_handles_clear(circuit_t *circ) { circuit_handles::clear(circ); }

// The map must lead (CHAN, ID) back to CIRC.
static void assert_end_maps_back(const circuit_t *c, uint32_t id,
                                 channel_t *chan) {
  if (!chan || !id)
    return;
  // A marked circuit keeps its identifiers until it is torn down, so the lookup has to find marked
  // circuits too.
  const circuit_t *c2 = circuit_get_by_circid_channel_even_if_marked(id, chan);
  vek_assert(c == c2);
}

static void assert_or_circuit_ok(const circuit_t *c) {
  const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(c);
  assert_end_maps_back(c, or_circ->p_circ_id, or_circ->p_chan);
  for (const edge_connection_t *conn = or_circ->n_streams; conn;
       conn = conn->next_stream)
    vek_assert(conn->base_.type == 5);
  if (c->state == CIRCUIT_STATE_GUARD_WAIT || c->state == CIRCUIT_STATE_OPEN)
    relay_crypto_assert_ok(&or_circ->crypto);
  // Joined circuits must point at each other. A marked one is exempt, because
  // circuit_mark_for_close_ clears its link before the circuit is freed.
  if (c->purpose == CIRCUIT_PURPOSE_REND_POINT_JOINED && !c->marked_for_close) {
    vek_assert(or_circ->rend_splice);
    vek_assert(or_circ->rend_splice->rend_splice == or_circ);
  }
  if (c->purpose == CIRCUIT_PURPOSE_REND_POINT_JOINED)
    vek_assert(or_circ->rend_splice != or_circ);
  else
    vek_assert(!or_circ->rend_splice);
}

void assert_circuit_ok(const circuit_t *c) {
  vek_assert(c);
  vek_assert(c->magic == ORIGIN_CIRCUIT_MAGIC || c->magic == OR_CIRCUIT_MAGIC);
  vek_assert(c->purpose >= 1 && c->purpose <= 26);
  // The pending next-hop description and an attached channel exclude each other: once n_chan is
  // set, n_hop must be gone.
  if (c->n_chan)
    vek_assert(!c->n_hop);
  assert_end_maps_back(c, c->n_circ_id, c->n_chan);
  vek_assert(c->deliver_window >= 0);
  vek_assert(c->package_window >= 0);
  if (c->state == CIRCUIT_STATE_GUARD_WAIT || c->state == CIRCUIT_STATE_OPEN)
    vek_assert(!c->n_chan_create_cell);
  const bool pending = circuits_pending_chans &&
                       smartlist_contains(circuits_pending_chans, c);
  // A circuit is on the waiting list exactly when it is in CHAN_WAIT and unmarked. Marking removes
  // it from the list but leaves the state alone, hence the second condition.
  if (c->state == CIRCUIT_STATE_CHAN_WAIT && !c->marked_for_close)
    vek_assert(pending);
  else
    vek_assert(!pending);
  if (CIRCUIT_IS_ORIGIN(c)) {
    const origin_circuit_t *origin = CONST_TO_ORIGIN_CIRCUIT(c);
    if (origin->cpath)
      cpath_assert_ok(origin->cpath);
  } else {
    assert_or_circuit_ok(c);
  }
}
