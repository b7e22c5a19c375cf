/*
 * Answers what stream and relay-cell code asks about a circuit, widening the answer to the whole
 * set when circ->conflux is non-null. Sending questions go through conflux_decide_next_circ, so
 * the result describes the leg picked next, which may not be the circuit passed in. Receiving
 * questions compare a hop with the last hops of the legs. Stream-list heads and usage fields are
 * held separately by each leg, so a change made on one has to be pushed to the others by the
 * update and sync helpers, and the validators compare those copies.
 */
#include "core/or/conflux/conflux_util.h"

#include <algorithm>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Whether HOP is the last hop of some leg of CFX.
bool is_last_hop_of_a_leg(const conflux_t *cfx, const crypt_path_t *hop) {
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    // The hop list is a ring: cpath is the first hop and its prev the last, so with hops A, B, C
    // the comparison is against C. Relay-side legs are passed over before the origin cast, which
    // would be wrong for them.
    if (CIRCUIT_IS_ORIGIN(leg->circ) &&
        CONST_TO_ORIGIN_CIRCUIT(leg->circ)->cpath->prev == hop)
      return true;
  }
  return false;
}

// Relay circuits pass unchecked. A wrong purpose on an origin circuit is reported nonfatally, and
// the caller carries on.
void check_linked_purpose(const circuit_t *circ) {
  if (CIRCUIT_IS_ORIGIN(circ))
    vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
}

// Calls SET on every leg of CIRC's set.
template <typename F>
void for_each_leg(circuit_t *circ, F set) {
  vek_assert(circ);
  // Without a set nothing is called, not even for CIRC, so a caller must set a lone circuit's
  // field itself. With a set, CIRC is visited along with its sibling legs.
  if (!circ->conflux)
    return;
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(circ->conflux->legs))
    set(leg->circ);
}

}  // namespace

int circuit_get_package_window(circuit_t *circ, crypt_path_t *cpath) {
  // Tested before the set is looked at: a closing leg gets 0 even when a sibling still has room.
  if (circ->marked_for_close)
    return 0;
  conflux_t *cfx = circ->conflux;
  if (!cfx)
    return congestion_control_get_package_window(circ, cpath);
  check_linked_purpose(circ);
  if (cfx->in_full_teardown)
    return 0;
  if (circuit_t *next = conflux_decide_next_circ(cfx)) {
    // CPATH belongs to the circuit the caller holds, while NEXT may be another leg with its own
    // hops. The window is therefore taken for the last hop of NEXT.
    if (CIRCUIT_IS_ORIGIN(next))
      return congestion_control_get_package_window(
          next, TO_ORIGIN_CIRCUIT(next)->cpath->prev);
    if (BUG(cpath))
      log_warn(LD_BUG, "cpath is not NULL for non-origin circuit");
    return congestion_control_get_package_window(next, nullptr);
  }
  // Having no next leg while curr_leg is set is an ordinary "not now" and stays silent; only a set
  // without a current leg is logged.
  if (!cfx->curr_leg)
    log_warn(LD_BUG, "Conflux has no circuit to send on. Circuit %p idx %d "
             "not marked for close.", static_cast<void *>(circ),
             circ->global_list_index);
  return 0;
}

bool conflux_can_send(conflux_t *cfx) {
  if (conflux_decide_next_circ(cfx))
    return true;
  // False is an expected answer during teardown, or when a current leg exists but the scheduler
  // picks none. Only the remaining case is reported.
  if (!cfx->in_full_teardown && !cfx->curr_leg) {
    vek_assert_nonfatal_unreached();
    log_warn(LD_BUG, "Conflux has no current circuit to send on. ");
  }
  return false;
}

crypt_path_t *conflux_get_destination_hop(circuit_t *circ) {
  if (BUG(!circ)) {
    log_warn(LD_BUG, "No circuit to send on for conflux");
    return nullptr;
  }
  if (!CIRCUIT_IS_ORIGIN(circ))
    return nullptr;
  return TO_ORIGIN_CIRCUIT(circ)->cpath->prev;
}

bool conflux_validate_source_hop(circuit_t *circ, crypt_path_t *cpath) {
  // A relay circuit's destination hop is null, so one comparison serves both sides: an origin
  // needs exactly its last hop, a relay needs null.
  if (cpath != conflux_get_destination_hop(circ)) {
    log_warn(LD_CIRC, "Got conflux command from incorrect hop");
    return false;
  }
  // A null CPATH that got this far means a relay circuit. An n_chan shows that the circuit
  // continues, so this relay is not its end.
  if (!cpath && circ->n_chan) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got conflux command on circuit with further hops");
    return false;
  }
  return true;
}

bool edge_uses_cpath(const edge_connection_t *conn,
                     const crypt_path_t *cpath) {
  const circuit_t *circ = conn->on_circuit;
  if (!circ)
    return false;
  if (!CIRCUIT_IS_ORIGIN(circ))
    return cpath == nullptr;
  // A lone circuit is matched by the stream's own hop. In a set cpath_layer is not consulted,
  // because a message for the stream can arrive over a leg other than the one that hop belongs to.
  if (!circ->conflux)
    return conn->cpath_layer == cpath;
  check_linked_purpose(circ);
  return is_last_hop_of_a_leg(circ->conflux, cpath);
}

bool relay_crypt_from_last_hop(const origin_circuit_t *circ,
                               const crypt_path_t *layer_hint) {
  vek_assert(circ);
  vek_assert(layer_hint);
  vek_assert(circ->cpath);
  bool ok;
  // With two legs ending in X and Y, a cell from Y is accepted even when CIRC is the leg ending in
  // X.
  if (circ->base_.conflux) {
    check_linked_purpose(&circ->base_);
    ok = is_last_hop_of_a_leg(circ->base_.conflux, layer_hint);
  } else {
    ok = layer_hint == circ->cpath->prev;
  }
  if (!ok)
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Got unexpected relay data from intermediate hop");
  return ok;
}

uint64_t edge_get_max_rtt(const edge_connection_t *stream) {
  const circuit_t *circ = stream->on_circuit;
  if (circ && circ->conflux) {
    check_linked_purpose(circ);
    uint64_t max = 0;
    // Legs at 80000 and 120000 microseconds give 120000, so a wait based on the result covers the
    // slowest leg. Each leg must have congestion-control state, since it is read without a test.
    for (const conflux_leg_t *leg :
         smartlist_items<conflux_leg_t>(circ->conflux->legs))
      max = std::max(max, circuit_ccontrol(leg->circ)->max_rtt_usec);
    return max;
  }
  if (circ && circ->ccontrol)
    return circ->ccontrol->max_rtt_usec;
  if (stream->cpath_layer && stream->cpath_layer->ccontrol)
    return stream->cpath_layer->ccontrol->max_rtt_usec;
  return 0;
}

void conflux_update_p_streams(origin_circuit_t *circ,
                              edge_connection_t *stream) {
  vek_assert(circ);
  if (circ->base_.conflux)
    check_linked_purpose(&circ->base_);
  // Each leg gets the same head pointer, not a copy of the list, so this must run again whenever
  // the head changes.
  for_each_leg(&circ->base_, [&](circuit_t *leg) {
    TO_ORIGIN_CIRCUIT(leg)->p_streams = stream;
  });
}

void conflux_update_half_streams(origin_circuit_t *circ,
                                 smartlist_t *half_streams) {
  vek_assert(circ);
  if (circ->base_.conflux)
    check_linked_purpose(&circ->base_);
  // All legs end up pointing at one list object. Freeing it through one leg without updating the
  // others would leave them dangling.
  for_each_leg(&circ->base_, [&](circuit_t *leg) {
    TO_ORIGIN_CIRCUIT(leg)->half_streams = half_streams;
  });
}

void conflux_update_n_streams(or_circuit_t *circ, edge_connection_t *stream) {
  vek_assert(circ);
  // The cast requires a set made up of relay circuits; origin legs keep their streams in p_streams
  // instead.
  for_each_leg(&circ->base_, [&](circuit_t *leg) {
    TO_OR_CIRCUIT(leg)->n_streams = stream;
  });
}

void conflux_update_resolving_streams(or_circuit_t *circ,
                                      edge_connection_t *stream) {
  vek_assert(circ);
  for_each_leg(&circ->base_, [&](circuit_t *leg) {
    TO_OR_CIRCUIT(leg)->resolving_streams = stream;
  });
}

void conflux_sync_circ_fields(conflux_t *cfx, const origin_circuit_t *circ) {
  vek_assert(cfx);
  vek_assert(circ);
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    // Skipping the source keeps circuit_copy_isolation from getting one circuit as both source and
    // destination.
    if (leg->circ == &circ->base_)
      continue;
    origin_circuit_t *dst = TO_ORIGIN_CIRCUIT(leg->circ);
    // Legs share their streams, so they must also agree on the next ID; a stale counter could hand
    // out one already in use.
    dst->next_stream_id = circ->next_stream_id;
    dst->base_.dirty_since = circ->base_.dirty_since;
    dst->idle_timeout = circ->idle_timeout;
    dst->unusable_for_new_streams = circ->unusable_for_new_streams;
    circuit_copy_isolation(dst, circ);
  }
}

void conflux_validate_stream_lists(const conflux_t *cfx) {
  // The first leg is the reference for the comparisons below, so an empty set is a fatal error
  // here.
  vek_assert(smartlist_len(cfx->legs) > 0);
  const circuit_t *first =
      static_cast<const conflux_leg_t *>(smartlist_get(cfx->legs, 0))->circ;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    const circuit_t *l = leg->circ;
    // FIRST is cast to the same kind as the current leg, so a set must not mix origin and relay
    // circuits. The checks compare pointers, not list contents.
    if (CIRCUIT_IS_ORIGIN(l)) {
      const origin_circuit_t *l_circ = CONST_TO_ORIGIN_CIRCUIT(l);
      const origin_circuit_t *f_circ = CONST_TO_ORIGIN_CIRCUIT(first);
      vek_assert_nonfatal(l_circ->p_streams == f_circ->p_streams);
      vek_assert_nonfatal(l_circ->half_streams == f_circ->half_streams);
      vek_assert_nonfatal(l_circ->next_stream_id == f_circ->next_stream_id);
    } else {
      const or_circuit_t *l_circ = CONST_TO_OR_CIRCUIT(l);
      const or_circuit_t *f_circ = CONST_TO_OR_CIRCUIT(first);
      vek_assert_nonfatal(l_circ->n_streams == f_circ->n_streams);
      vek_assert_nonfatal(l_circ->resolving_streams ==
                          f_circ->resolving_streams);
    }
  }
}

void conflux_validate_legs(const conflux_t *cfx) {
  int with_rtt = 0;
  bool is_client = false;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    const circuit_t *circ = leg->circ;
    if (CIRCUIT_IS_ORIGIN(circ)) {
      is_client = true;
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
    }
    // A leg in a linked set must have its set pointer and no pending nonce. One that breaks this
    // is logged and left out of the RTT count.
    if (BUG(circ->conflux_pending_nonce || !circ->conflux)) {
      conflux_log_set(LOG_WARN, cfx, is_client);
      continue;
    }
    // Zero means unknown and is not counted, but UINT64_MAX is: RTTs of 0, 50000 and UINT64_MAX
    // count as 2, which passes a maximum of 2.
    if (leg->rtt_usec)
      ++with_rtt;
  }
  const int max = conflux_params_get_num_legs_set();
  if (with_rtt > max) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Number of legs is above maximum of %d allowed: %d\n", max,
           smartlist_len(cfx->legs));
    conflux_log_set(get_protocol_warning_severity_level(), cfx, is_client);
  }
}

// The result is borrowed from the circuit or its set and must not be used after its owner frees
// it.
const uint8_t *conflux_get_nonce(const circuit_t *circ) {
  if (circ->conflux_pending_nonce)
    return circ->conflux_pending_nonce;
  if (circ->conflux)
    return circ->conflux->nonce;
  return nullptr;
}

uint64_t conflux_get_circ_rtt(const circuit_t *circ) {
  if (!circ->conflux)
    return 0;
  const conflux_leg_t *leg = conflux_get_leg(circ->conflux, circ);
  // A circuit that names a set but has no leg in it is reported, then gets the same 0 as an
  // unknown RTT.
  if (BUG(!leg))
    return 0;
  return leg->rtt_usec;
}
