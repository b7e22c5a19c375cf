// Finding circuits: by identifier, stream, purpose, pending channel, and
// the open general circuit that can be cannibalized for another purpose.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/entrynodes.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// The first circuit after START (from the beginning when null) that PRED
// accepts.
template <typename Pred>
origin_circuit_t *next_origin_after(const origin_circuit_t *start,
                                    Pred pred) {
  // Searches the global list and the pending lists. next_origin_after is the shared walk behind
  // the circuit_get_next_ functions: a caller passes null first and then the last result, until
  // null comes back. circuit_find_to_cannibalize filters circuits through cannibalize_candidate,
  // then checks the path hop by hop and keeps the best match. Circuits found stay owned by the
  // global list, while a returned smartlist belongs to the caller.
  smartlist_t *list = circuit_get_global_list();
  // Resumes one past START by its stored index: a START at index 4 makes the walk begin at 5.
  // START must still be on the list for this to hold.
  const int first = start ? start->base_.global_list_index + 1 : 0;
  for (int i = first; i < smartlist_len(list); ++i) {
    circuit_t *circ = static_cast<circuit_t *>(smartlist_get(list, i));
    // PRED must accept only origin circuits, because the kind is not tested here before the
    // conversion.
    if (!circ->marked_for_close && pred(circ))
      return TO_ORIGIN_CIRCUIT(circ);
  }
  return nullptr;
}

}  // namespace

origin_circuit_t *circuit_get_by_global_id(uint32_t id) {
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    // The first circuit with this id decides: if it is marked for close the result is null, and no
    // other is tried.
    if (CIRCUIT_IS_ORIGIN(circ) &&
        TO_ORIGIN_CIRCUIT(circ)->global_identifier == id)
      return circ->marked_for_close ? nullptr : TO_ORIGIN_CIRCUIT(circ);
  }
  return nullptr;
}

circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn) {
  circuit_t *circ = conn->on_circuit;
  if (circ) {
    vek_assert(CIRCUIT_IS_ORIGIN(circ) ? circ->magic == ORIGIN_CIRCUIT_MAGIC
                                       : circ->magic == OR_CIRCUIT_MAGIC);
  }
  return circ;
}

origin_circuit_t *circuit_get_next_by_purpose(origin_circuit_t *start,
                                              uint8_t purpose) {
  vek_assert(((purpose)>4));
  return next_origin_after(start, [purpose](const circuit_t *c) {
    return c->purpose == purpose;
  });
}

origin_circuit_t *circuit_get_next_intro_circ(const origin_circuit_t *start,
                                              bool want_client_circ) {
  return next_origin_after(start, [want_client_circ](const circuit_t *c) {
    // The client side matches on purpose alone, in whatever state; the service side also needs the
    // circuit to be open.
    if (want_client_circ)
      return c->purpose == CIRCUIT_PURPOSE_C_INTRODUCING ||
             c->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
             c->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACKED;
    return c->state == CIRCUIT_STATE_OPEN &&
           (c->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
            c->purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN);
  });
}

origin_circuit_t *circuit_get_next_service_rp_circ(origin_circuit_t *start) {
  return next_origin_after(start, [](const circuit_t *c) {
    return c->state == CIRCUIT_STATE_OPEN &&
           (c->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT ||
            c->purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE);
  });
}

void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan) {
  vek_assert(out);
  vek_assert(chan);
  // The list is created on first use, so null means nothing is waiting. OUT is appended to and not
  // emptied first.
  if (!circuits_pending_chans)
    return;
  for (circuit_t *circ : smartlist_items<circuit_t>(circuits_pending_chans)) {
    if (circ->marked_for_close || !circ->n_hop)
      continue;
    vek_assert(circ->state == 2);
    bool matches;
    // A zero digest leaves no identity to compare, so channel_matches_extend_info decides;
    // otherwise all 20 bytes must agree.
    if (vek_digest_is_zero(circ->n_hop->identity_digest))
      matches = channel_matches_extend_info(chan, circ->n_hop);
    else
      matches = vek_memeq(chan->identity_digest,
                          circ->n_hop->identity_digest, 20);
    if (matches)
      smartlist_add(out, circ);
  }
}

int circuit_count_pending_on_channel(channel_t *chan) {
  vek_assert(chan);
  smartlist_t *sl = smartlist_new();
  circuit_get_all_pending_on_channel(sl, chan);
  const int cnt = smartlist_len(sl);
  smartlist_free(sl);
  log_debug(LD_CIRC, "or_conn to %s, %d pending circs",
            channel_describe_peer(chan), cnt);
  return cnt;
}

namespace {

// Whether some hop of CIRC is EXIT's relay or in its family.
bool path_contains_exit_or_family(const origin_circuit_t *circ,
                                  const extend_info_t *exit) {
  // Can be null for a relay the node list does not know; the family test is then skipped and only
  // an equal digest counts.
  const node_t *ei_node = node_get_by_id(exit->identity_digest);
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return false;
  // The hops form a ring, so the walk ends on coming back to the head: A, B, C, then A again. The
  // null check above is needed because the body runs before the test.
  do {
    const char *digest = hop->extend_info->identity_digest;
    if (vek_memeq(digest, exit->identity_digest, 20))
      return true;
    const node_t *hop_node = node_get_by_id(digest);
    if (ei_node && hop_node && nodes_in_same_family(ei_node, hop_node))
      return true;
    hop = hop->next;
  } while (hop != circ->cpath);
  return false;
}

bool path_touches_set(const origin_circuit_t *circ, const routerset_t *set) {
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return false;
  do {
    if (routerset_contains_extendinfo(set, hop->extend_info))
      return true;
    hop = hop->next;
  } while (hop != circ->cpath);
  return false;
}

// Whether CIRC, of PURPOSE, fits a request for FLAGS.
bool cannibalize_candidate(const circuit_t *circ, uint8_t purpose, int flags) {
  if (!CIRCUIT_IS_ORIGIN(circ) || circ->state != CIRCUIT_STATE_OPEN ||
      circ->purpose != purpose || circ->marked_for_close || circ->dirty_since)
    return false;
  const origin_circuit_t *oc = CONST_TO_ORIGIN_CIRCUIT(circ);
  const cpath_build_state_t *bs = oc->build_state;
  // The planned length is compared with that of the purpose searched for, not of the purpose to be
  // produced.
  if (!bs || bs->desired_path_len != route_len_for_purpose(purpose, nullptr) ||
      !entry_guard_could_succeed(oc->guard_state))
    return false;
  // Uptime and capacity are minimums: a circuit built for them also serves a request without the
  // flag. The internal flag below must match both ways, so an internal circuit is refused for a
  // request that is not internal.
  if ((flags & LAUNCH_NEED_UPTIME) && !bs->need_uptime)
    return false;
  if ((flags & LAUNCH_NEED_CAPACITY) && !bs->need_capacity)
    return false;
  // Both sides become bool first: a mask yields the flag's own bit, say 4, which would not equal a
  // field holding 1.
  if (bool(flags & LAUNCH_IS_INTERNAL) != bool(bs->is_internal))
    return false;
  // Reuse extends the circuit, and the cells that extend it have to travel as RELAY_EARLY, so a
  // circuit with none left cannot serve.
  return !bs->onehop_tunnel && !oc->unusable_for_new_streams &&
         oc->relay_early_left != 0 && !oc->isolation_values_set;
}

}  // namespace

origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose_to_produce,
                                              extend_info_t *extend_info,
                                              int flags) {
  vek_assert(!(flags & (1<<0)));
  uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL;
  // The purpose to produce picks the pool to search: one that calls for vanguards takes only
  // circuits of the vanguards purpose, and the rest take general ones.
  if (circuit_should_use_vanguards(purpose_to_produce)) {
    purpose = CIRCUIT_PURPOSE_HS_VANGUARDS;
  } else {
    vek_assert_nonfatal(
        purpose_to_produce != CIRCUIT_PURPOSE_CONFLUX_UNLINKED &&
        purpose_to_produce != CIRCUIT_PURPOSE_CONFLUX_LINKED);
  }
  vek_assert_nonfatal(purpose_to_produce != CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  const bool need_uptime = flags & LAUNCH_NEED_UPTIME;
  log_debug(LD_CIRC,
            "Hunting for a circ to cannibalize: purpose %d, uptime %d, "
            "capacity %d, internal %d",
            purpose_to_produce, need_uptime,
            bool(flags & LAUNCH_NEED_CAPACITY),
            bool(flags & LAUNCH_IS_INTERNAL));
  const routerset_t *exclude = get_options()->ExcludeNodes;
  origin_circuit_t *best = nullptr;
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (!cannibalize_candidate(circ, purpose, flags))
      continue;
    origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
    // The circuit is to be extended to this relay, which must not repeat a hop already in the path
    // or share a family with one.
    if (extend_info && path_contains_exit_or_family(oc, extend_info))
      continue;
    if (exclude && path_touches_set(oc, exclude))
      continue;
    // Spares uptime circuits when the request does not need them. With candidates U1, U2, N1, N2,
    // where only the U ones have need_uptime, the choice goes U1, U2, N1 and stays there. If
    // uptime is needed, the first candidate is kept.
    if (!best || (best->build_state->need_uptime && !need_uptime))
      best = oc;
  }
  return best;
}

smartlist_t *circuit_find_circuits_to_upgrade_from_guard_wait(void) {
  if (!circuits_pending_other_guards ||
      smartlist_len(circuits_pending_other_guards) == 0 ||
      !global_origin_circuit_list)
    return nullptr;
  smartlist_t *result = smartlist_new();
  // The list is handed over only with at least one circuit in it; otherwise it is freed here and
  // the caller gets null, not an empty list.
  if (entry_guards_upgrade_waiting_circuits(get_guard_selection_info(),
                                            global_origin_circuit_list,
                                            result) &&
      smartlist_len(result) > 0)
    return result;
  smartlist_free(result);
  return nullptr;
}

// Logs one line for a stream CONN found on CIRC.
static void circuit_dump_conn_line(const circuit_t *circ, connection_t *conn,
                                   int severity, const char *type,
                                   uint32_t this_circid, uint32_t other_circid) {
  log_fn(severity, LD_CIRC,
         "Conn %d has %s circuit: circID %u (other side %u), state %d (%s), "
         "born %ld:",
         conn->conn_array_index, type, this_circid, other_circid, circ->state,
         circuit_state_to_string(circ->state), (long)circ->created_at.tv_sec);
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_log_path(severity, LD_CIRC, CONST_TO_ORIGIN_CIRCUIT(circ));
}

void circuit_dump_by_conn(connection_t *conn, int severity) {
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (circ->marked_for_close)
      continue;
    if (CIRCUIT_IS_ORIGIN(circ)) {
      for (edge_connection_t *tmp = TO_ORIGIN_CIRCUIT(circ)->p_streams; tmp;
           tmp = tmp->next_stream) {
        // Compares the address of the embedded base, so CONN may be a connection of another type;
        // it then simply matches nothing. The walk goes on after a match.
        if (&tmp->base_ == conn)
          circuit_dump_conn_line(circ, conn, severity, "App-ward", 0,
                                 circ->n_circ_id);
      }
    } else {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      for (edge_connection_t *tmp = or_circ->n_streams; tmp;
           tmp = tmp->next_stream) {
        // Relay circuits are searched through n_streams alone, so a stream on resolving_streams
        // gives no line. The id towards the next hop is logged first, then the one towards the
        // previous hop.
        if (&tmp->base_ == conn)
          circuit_dump_conn_line(circ, conn, severity, "Exit-ward",
                                 circ->n_circ_id, or_circ->p_circ_id);
      }
    }
  }
}
