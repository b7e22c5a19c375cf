// What happens to a multipath set when a leg closes, leaves multipath or
// is freed, and closing a whole set at once.
#include <cstring>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Takes CIRC out of its unlinked set. The last leg to go takes the set with it; otherwise a client
// launches a replacement, unless it is shutting down or short of memory.
void unlinked_circuit_closed(circuit_t *circ) {
  const bool is_client = conflux_circ_is_client(circ);
  uint8_t nonce[CONFLUX_NONCE_LEN];
  // Works on a copy, because circ->conflux_pending_nonce is freed below while the pool removal and
  // conflux_launch_leg still need the nonce.
  memcpy(nonce, circ->conflux_pending_nonce, sizeof(nonce));
  conflux_unlinked_t *unlinked = unlinked_pool_get(nonce, is_client);
  if (!unlinked)
    return;
  conflux_unlinked_leg_t *leg = unlinked_leg_find(unlinked, circ);
  // A circuit that closed while it was being launched never became a leg;
  // its launcher still holds the set.
  if (!leg)
    return;
  log_info(LD_CIRC, "Conflux unlinked circuit with nonce %s has closed",
           conflux_nonce_str(nonce));
  smartlist_remove_keeporder(unlinked->legs, leg);
  vek_free(circ->conflux_pending_nonce);
  circ->conflux_pending_nonce = nullptr;
  vek_free(leg->link);
  vek_free(leg);
  if (smartlist_len(unlinked->legs) == 0) {
    digest256map_remove(unlinked_pool(is_client), nonce);
    unlinked_free(unlinked);
  } else if (is_client && !conflux_pool_shutting_down() &&
             !have_been_under_memory_pressure()) {
    conflux_launch_leg(nonce);
  }
  validate_circ_has_no_streams(circ);
}

// Points the streams of CFX at its first remaining leg.
void linked_update_stream_backpointers(conflux_t *cfx) {
  // Needs at least one leg left. The legs share the same stream-list heads, so walking the first
  // leg's lists reaches the streams of the whole set. Client streams also need that leg's last
  // hop.
  circuit_t *first =
      static_cast<conflux_leg_t *>(smartlist_get(cfx->legs, 0))->circ;
  if (CIRCUIT_IS_ORIGIN(first)) {
    origin_circuit_t *o = TO_ORIGIN_CIRCUIT(first);
    for (edge_connection_t *s = o->p_streams; s; s = s->next_stream) {
      s->on_circuit = first;
      s->cpath_layer = o->cpath->prev;
    }
    return;
  }
  or_circuit_t *orc = TO_OR_CIRCUIT(first);
  for (edge_connection_t *s = orc->n_streams; s; s = s->next_stream)
    s->on_circuit = first;
  for (edge_connection_t *s = orc->resolving_streams; s; s = s->next_stream)
    s->on_circuit = first;
}

// Forgets CIRC's copies of its set's stream lists.
void clear_stream_lists(circuit_t *circ) {
  // The streams live on with the remaining legs, so only the list heads are dropped and nothing is
  // freed.
  if (CIRCUIT_IS_ORIGIN(circ)) {
    TO_ORIGIN_CIRCUIT(circ)->p_streams = nullptr;
    TO_ORIGIN_CIRCUIT(circ)->half_streams = nullptr;
  } else {
    TO_OR_CIRCUIT(circ)->n_streams = nullptr;
    TO_OR_CIRCUIT(circ)->resolving_streams = nullptr;
  }
}

// If legs remain, they take over the streams. If CIRC was the last leg and no unlinked set holds
// the conflux_t, circ->conflux stays set, and linked_circuit_free frees the set later, together
// with the circuit.
void linked_circuit_closed(circuit_t *circ) {
  conflux_t *cfx = circ->conflux;
  const bool is_client = conflux_circ_is_client(circ);
  if (is_client)
    vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
  const bool teardown = cfx_del_leg(cfx, circ);
  uint8_t nonce[CONFLUX_NONCE_LEN];
  memcpy(nonce, cfx->nonce, sizeof(nonce));
  if (smartlist_len(cfx->legs) > 0) {
    linked_update_stream_backpointers(cfx);
    clear_stream_lists(circ);
    circ->conflux = nullptr;
  } else {
    digest256map_remove(linked_pool(is_client), nonce);
    if (conflux_unlinked_t *u = unlinked_pool_get(nonce, is_client)) {
      if (u->cfx == cfx) {
        vek_assert_nonfatal(u->is_for_linked_set);
        u->is_for_linked_set = false;  // it owns the set now
        circ->conflux = nullptr;
      }
    }
  }
  if (teardown)
    conflux_mark_all_for_close(nonce, is_client, END_CIRC_REASON_FINISHED);
}

void linked_circuit_free(circuit_t *circ) {
  conflux_t *cfx = circ->conflux;
  const bool is_client = conflux_circ_is_client(circ);
  vek_assert(cfx->legs && cfx->ooo_q);
  if (is_client)
    vek_assert(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
  // A last leg that was closed earlier is already out of the set, so cfx_del_leg returns false
  // here and only the emptied set is left to free.
  if (cfx_del_leg(cfx, circ) && !cfx->in_full_teardown) {
    if (!conflux_pool_shutting_down()) {
      vek_assert_nonfatal_unreached();
      log_warn(LD_BUG, "Conflux circuit %p being freed without being marked "
               "for full teardown via close, with shutdown state %d. Please "
               "report this.", static_cast<void *>(circ),
               int(conflux_pool_shutting_down()));
      conflux_log_set(LOG_WARN, cfx, is_client);
    }
    cfx->in_full_teardown = true;
  }
  if (smartlist_len(cfx->legs) == 0) {
    digest256map_remove(linked_pool(is_client), cfx->nonce);
    conflux_unlinked_t *u = unlinked_pool_get(cfx->nonce, is_client);
    if (!u) {
      conflux_free_(cfx);
    } else {
      vek_assert(u->is_for_linked_set && u->cfx == cfx);
      u->is_for_linked_set = false;
    }
  } else {
    clear_stream_lists(circ);
  }
}

// Closes the legs of the unlinked set of NONCE (they leave it as they
// close).
void unlinked_close_all_legs(conflux_unlinked_t *unlinked) {
  const bool is_client = unlinked->is_client;
  // With no legs there is no closing circuit to trigger the free in unlinked_circuit_closed, so it
  // happens here.
  if (smartlist_len(unlinked->legs) == 0) {
    digest256map_remove(unlinked_pool(is_client), unlinked->cfx->nonce);
    unlinked_free(unlinked);
    return;
  }
  // Closing a circuit removes its leg from the list and can free UNLINKED, so the circuits are
  // gathered first and UNLINKED is not used once closing starts.
  smartlist_t *circs = smartlist_new();
  for (conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs))
    if (leg->circ)
      smartlist_add(circs, leg->circ);
  for (circuit_t *circ : smartlist_items<circuit_t>(circs)) {
    if (is_client)
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
  }
  smartlist_free(circs);
}

}  // namespace

// Removes and frees CIRC's leg and returns whether the rest of the set must be closed too: when
// data may be lost with the leg, or when it was the current one. Returns false, changing nothing,
// if CIRC is not a leg.
bool cfx_del_leg(conflux_t *cfx, const circuit_t *circ) {
  conflux_leg_t *leg = conflux_get_leg(cfx, circ);
  if (!leg)
    return false;
  bool teardown = false;
  const congestion_control_t *cc = circuit_ccontrol(circ);
  vek_assert(cc->sendme_inc);
  // Less than one sendme_inc in flight is tolerated: with sendme_inc at 31, an inflight of 30
  // passes and 31 tears the set down.
  if (cc->inflight >= cc->sendme_inc) {
    log_info(LD_CIRC, "Conflux current circuit has closed with data in "
             "flight, tearing down entire set.");
    teardown = true;
  }
  smartlist_remove_keeporder(cfx->legs, leg);
  // Compared after the removal, so the maxima cover only the remaining legs. If this leg had sent
  // up to 120 and the others at most 100, the top numbers travelled on it alone and the set is
  // torn down. Without remaining legs there is nothing to compare.
  if (smartlist_len(cfx->legs) > 0 &&
      (conflux_max_seq_sent(cfx) < leg->last_seq_sent ||
       conflux_max_seq_recv(cfx) < leg->last_seq_recv)) {
    log_info(LD_CIRC, "Conflux sequence number check failed, tearing down "
             "entire set.");
    teardown = true;
  }
  if (cfx->curr_leg == leg) {
    cfx->curr_leg = nullptr;
    log_info(LD_CIRC, "Conflux current circuit has closed, tearing down "
             "entire set.");
    teardown = true;
  }
  // Losing the previous leg needs no teardown by itself, but the pointer must be cleared before
  // the leg is freed.
  if (cfx->prev_leg == leg)
    cfx->prev_leg = nullptr;
  vek_free(leg);
  return teardown;
}

void conflux_circuit_has_closed(circuit_t *circ) {
  if (circ->conflux_pending_nonce)
    unlinked_circuit_closed(circ);
  else if (circ->conflux)
    linked_circuit_closed(circ);
}

// A leg still being linked stays in its unlinked set with a null circ, so that later code does not
// follow a freed circuit. Both pointers of CIRC are cleared in every case, since what they point
// at may be gone.
void conflux_circuit_about_to_free(circuit_t *circ) {
  if (circ->conflux) {
    linked_circuit_free(circ);
  } else if (circ->conflux_pending_nonce) {
    const bool is_client = conflux_circ_is_client(circ);
    if (is_client)
      vek_assert(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
    if (conflux_unlinked_t *u =
            unlinked_pool_get(circ->conflux_pending_nonce, is_client)) {
      if (conflux_unlinked_leg_t *leg = unlinked_leg_find(u, circ))
        leg->circ = nullptr;
    }
    vek_free(circ->conflux_pending_nonce);
  }
  circ->conflux = nullptr;
  circ->conflux_pending_nonce = nullptr;
}

void conflux_mark_all_for_close(const uint8_t *nonce_in, bool is_client,
                                int reason) {
  // NONCE_IN may live in a set that closing the legs frees.
  uint8_t nonce[CONFLUX_NONCE_LEN];
  memcpy(nonce, nonce_in, sizeof(nonce));
  if (conflux_unlinked_t *u = unlinked_pool_get(nonce, is_client))
    unlinked_close_all_legs(u);
  conflux_t *cfx = linked_pool_get(nonce, is_client);
  if (!cfx || cfx->in_full_teardown)
    return;
  // Set before any leg is closed: a closing leg can ask for teardown and call this function again,
  // and the flag makes that call return early.
  cfx->in_full_teardown = true;
  // linked_circuit_closed shortens cfx->legs as circuits close, so the closing loop runs over a
  // separate list.
  smartlist_t *circs = smartlist_new();
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
    smartlist_add(circs, leg->circ);
  for (circuit_t *circ : smartlist_items<circuit_t>(circs))
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, reason);
  smartlist_free(circs);
}
