// The link handshake of multipath sets: the exit's LINK and LINKED_ACK
// handlers, the client's LINKED handler, the RTT measured on the way, and
// moving linked legs into their set.
#include <algorithm>
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/container/map.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"

namespace {

// Results of linking a leg.
enum link_circ_t : int {
  // Also returned while the set still waits for other legs, so a caller that needs to know whether
  // the circuit joined looks at circ->conflux.
  LINK_CIRC_OK = 0,
  LINK_CIRC_NO_LEG = 2,
  LINK_CIRC_NO_SET = 3,
  // Covers a set with too many legs, where the circuit is left for the caller to close, and legs
  // that fail validation, where closing the whole set has already been requested.
  LINK_CIRC_INVALID_SET = 4,
};

int protocol_warn(void) { return get_protocol_warning_severity_level(); }

// Logs MSG at the protocol-warning level and closes CIRC with
// VEKPROTOCOL.
void refuse(circuit_t *circ, const char *msg) {
  log_fn(protocol_warn(), LD_CIRC, "%s", msg);
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
}

uint8_t alg_for_ux(uint8_t desired_ux) {
  switch (desired_ux) {
    case CONFLUX_UX_NO_OPINION:
    case CONFLUX_UX_HIGH_THROUGHPUT:
      return CONFLUX_ALG_LOWRTT;
    case CONFLUX_UX_MIN_LATENCY:
    case CONFLUX_UX_LOW_MEM_LATENCY:
    case CONFLUX_UX_LOW_MEM_THROUGHPUT:
      return CONFLUX_ALG_MINRTT;
    default:
      vek_assert_nonfatal_unreached();
      return CONFLUX_ALG_LOWRTT;
  }
}

// Whether every unlinked leg agrees with the first and with the set.
bool validate_unlinked_legs(conflux_unlinked_t *unlinked) {
  const int severity = unlinked->is_client ? LOG_NOTICE : protocol_warn();
  const conflux_cell_link_t *ref = nullptr;
  bool valid = true;
  for (conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs)) {
    if (!ref) {
      ref = leg->link;
    } else if (leg->link->version != ref->version ||
               vek_memneq(leg->link->nonce, ref->nonce, CONFLUX_NONCE_LEN)) {
      valid = false;
    }
    // In a peer's cell, last_seqno_sent is how far the peer has sent. If it says 120 and only 100
    // was delivered here, 101 to 120 are missing and the streams can't continue in order.
    if (leg->link->last_seqno_sent > unlinked->cfx->last_seq_delivered) {
      log_fn(severity, LD_CIRC,
             "Data loss detected while trying to add a conflux leg.");
      valid = false;
    }
    if (leg->link->last_seqno_recv > conflux_max_seq_sent(unlinked->cfx)) {
      log_fn(severity, LD_CIRC,
             "Conflux leg claims to have received more than we sent.");
      valid = false;
    }
    if (leg->circ)
      validate_circ_has_no_streams(leg->circ);
  }
  return valid;
}

// Moves linked LEG (of UNLINKED) into its set.
void cfx_add_leg(conflux_t *cfx, conflux_unlinked_leg_t *leg) {
  circuit_t *circ = leg->circ;
  vek_assert(circ);
  vek_assert(memcmp(leg->link->nonce, cfx->nonce, CONFLUX_NONCE_LEN) == 0);
  auto *cleg = static_cast<conflux_leg_t *>(
      vek_malloc_zero(sizeof(conflux_leg_t)));
  cleg->circ = circ;
  // The peer's view is mirrored: what it sent is what this side counts as received, and the other
  // way round. validate_unlinked_legs has already refused claims above the set's highest sent
  // number, so the minimum below restates that bound.
  cleg->last_seq_recv = leg->link->last_seqno_sent;
  cleg->last_seq_sent =
      std::min(leg->link->last_seqno_recv, conflux_max_seq_sent(cfx));
  cleg->rtt_usec = leg->rtt_usec;
  // On the exit this is when the LINK was accepted, the start of the RTT that record_rtt_exit
  // takes at the LINKED_ACK.
  cleg->linked_sent_usec = leg->link_sent_usec;
  if (leg->link->desired_ux > CONFLUX_UX_LOW_MEM_THROUGHPUT) {
    vek_assert_nonfatal_unreached();
    cfx->alg = CONFLUX_ALG_LOWRTT;
  } else {
    // The peer's wish picks the algorithm, and each added leg sets it again, so the leg added last
    // decides for the set.
    cfx->alg = alg_for_ux(leg->link->desired_ux);
  }
  const conflux_leg_t *first =
      smartlist_len(cfx->legs)
          ? static_cast<const conflux_leg_t *>(smartlist_get(cfx->legs, 0))
          : nullptr;
  smartlist_add(cfx->legs, cleg);
  validate_circ_has_no_streams(circ);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *o = TO_ORIGIN_CIRCUIT(circ);
    if (first) {
      const origin_circuit_t *f = CONST_TO_ORIGIN_CIRCUIT(first->circ);
      // The legs share their stream lists: a joining leg takes over the list heads of the first
      // one, so the set's streams can be reached from either leg.
      o->p_streams = f->p_streams;
      o->half_streams = f->half_streams;
    }
    vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_CONFLUX_LINKED);
    if (first)
      conflux_sync_circ_fields(cfx, CONST_TO_ORIGIN_CIRCUIT(first->circ));
  } else if (first) {
    or_circuit_t *orc = TO_OR_CIRCUIT(circ);
    const or_circuit_t *f = CONST_TO_OR_CIRCUIT(first->circ);
    orc->n_streams = f->n_streams;
    orc->resolving_streams = f->resolving_streams;
  }
  conflux_validate_stream_lists(cfx);
  // Membership switches over here: a leg being linked carries a pending nonce, a linked one
  // carries conflux. Pointers to the old nonce are dead after this.
  circ->conflux = cfx;
  vek_free(circ->conflux_pending_nonce);
  circ->conflux_pending_nonce = nullptr;
  leg->circ = nullptr;
  vek_free(leg->link);
  vek_free(leg);
}

// Called whenever a leg becomes linked. Legs move into the set only when all the unlinked ones are
// ready; until then nothing changes. Once they have moved, UNLINKED and its legs are freed, so the
// caller must not use them again.
int try_finalize_set(conflux_unlinked_t *unlinked) {
  conflux_t *cfx = unlinked->cfx;
  const bool is_client = unlinked->is_client;
  // The joining leg is already in the unlinked list and so is part of the sum: with 2 linked legs
  // and a maximum of 2, a third is refused here, and the linked ones are left alone.
  if (smartlist_len(unlinked->legs) + smartlist_len(cfx->legs) >
      int(conflux_params_get_max_legs_set())) {
    log_fn(protocol_warn(), LD_CIRC,
           "Conflux set has too many legs to link. Rejecting this circuit.");
    conflux_log_set(protocol_warn(), cfx, is_client);
    return LINK_CIRC_INVALID_SET;
  }
  if (!validate_unlinked_legs(unlinked)) {
    log_fn(protocol_warn(), LD_CIRC,
           "Conflux unlinked set legs are not validating. Tearing it down.");
    conflux_mark_all_for_close(cfx->nonce, is_client,
                               END_CIRC_REASON_VEKPROTOCOL);
    return LINK_CIRC_INVALID_SET;
  }
  // A client lists its legs at launch, so the first LINKED can wait here for the sisters. On the
  // exit a leg is listed and marked linked in one go, so a set there can form with the first LINK
  // and grow with later ones.
  for (const conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs)) {
    if (!leg->linked) {
      log_info(LD_CIRC, "Can't finalize conflux set, still waiting on at "
               "least one leg to link up.");
      return LINK_CIRC_OK;
    }
  }
  for (conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs))
    cfx_add_leg(cfx, leg);
  // cfx_add_leg freed the legs, so the list is emptied before unlinked_free could free them again.
  smartlist_clear(unlinked->legs);
  digest256map_set(linked_pool(is_client), cfx->nonce, cfx);
  digest256map_remove(unlinked_pool(is_client), cfx->nonce);
  // The attempts spent on linking are forgotten, so legs launched later for this set get the full
  // allowance.
  cfx->num_leg_launch = 0;
  unlinked->is_for_linked_set = true;  // the linked pool owns cfx now
  unlinked_free(unlinked);
  log_info(LD_CIRC, "Successfully linked a conflux %s set which is now "
           "usable.", is_client ? "client" : "relay");
  return LINK_CIRC_OK;
}

// The lookup goes through the pending nonce, which must be set beforehand. Afterwards the unlinked
// set, the leg and that nonce may be gone, so callers copy what they still need first.
int link_circuit(circuit_t *circ) {
  const bool is_client = conflux_circ_is_client(circ);
  if (is_client)
    vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  const uint8_t *nonce = circ->conflux_pending_nonce;
  conflux_unlinked_t *unlinked = unlinked_pool_get(nonce, is_client);
  if (BUG(!unlinked)) {
    log_warn(LD_BUG, "Failed to find the unlinked set %s when linking. "
             "Closing circuit.", conflux_nonce_str(nonce));
    return LINK_CIRC_NO_SET;
  }
  conflux_unlinked_leg_t *leg = unlinked_leg_find(unlinked, circ);
  if (BUG(!leg)) {
    log_warn(LD_BUG, "Failed to find leg for the unlinked set %s when "
             "linking. Closing circuit.", conflux_nonce_str(nonce));
    return LINK_CIRC_NO_LEG;
  }
  leg->linked = true;
  return try_finalize_set(unlinked);
}

// Measures the client leg's RTT at LINKED; false when the leg is unusable
// (no timestamp, or slower than the circuit build timeout).
bool record_rtt_client(conflux_unlinked_leg_t *leg) {
  if (BUG(leg->link_sent_usec == 0)) {
    log_warn(LD_BUG, "Conflux: Trying to record client RTT without a "
             "timestamp");
    leg->rtt_usec = UINT64_MAX;
    return false;
  }
  const uint64_t now = monotime_absolute_usec();
  vek_assert_nonfatal(now >= leg->link_sent_usec);
  // A clock that stepped back gives 0, which is only warned about; the leg is still accepted.
  leg->rtt_usec = now >= leg->link_sent_usec ? now - leg->link_sent_usec : 0;
  if (leg->rtt_usec == 0)
    log_warn(LD_CIRC, "Clock appears stalled for conflux.");
  const double timeout_ms = get_circuit_build_timeout_ms();
  // The timeout is in milliseconds and the RTT in microseconds: at a timeout of 1500 ms, an RTT of
  // 1500000 is already refused.
  if (double(leg->rtt_usec) >= timeout_ms * 1000) {
    log_info(LD_CIRC, "Conflux leg RTT is above circuit build time out "
             "currently at %f msec. Relaunching.", timeout_ms);
    return false;
  }
  return true;
}

// CIRC must be in a linked set. The time runs from accepting the LINK to the LINKED_ACK, one round
// trip to the client and back.
void record_rtt_exit(circuit_t *circ) {
  conflux_leg_t *leg = conflux_get_leg(circ->conflux, circ);
  if (BUG(!leg))
    return;
  if (BUG(leg->linked_sent_usec == 0)) {
    log_warn(LD_BUG, "Conflux: Trying to record exit RTT without a "
             "timestamp");
    leg->rtt_usec = UINT64_MAX;
    return;
  }
  const uint64_t now = monotime_absolute_usec();
  leg->rtt_usec = now > leg->linked_sent_usec ? now - leg->linked_sent_usec : 0;
  if (leg->rtt_usec == 0) {
    log_warn(LD_CIRC, "Clock appears stalled for conflux.");
    // An RTT of 0 would look like the fastest leg there is, so an unmeasured leg is given the
    // slowest value instead.
    leg->rtt_usec = UINT64_MAX;
  }
}

// The exit's checks on a LINK before parsing it; false after closing.
bool link_is_acceptable(circuit_t *circ) {
  if (!conflux_is_enabled(circ)) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  if (CIRCUIT_IS_ORIGIN(circ)) {
    refuse(circ, "Got a CONFLUX_LINK cell on an origin circuit. Closing "
           "circuit.");
    return false;
  }
  if (circ->purpose != CIRCUIT_PURPOSE_OR_RELAY) {
    log_fn(protocol_warn(), LD_CIRC, "Got a CONFLUX_LINK cell on a circuit "
           "with purpose %s. Closing circuit.",
           circuit_purpose_to_string(circ->purpose));
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  const or_circuit_t *orc = CONST_TO_OR_CIRCUIT(circ);
  // The first reason found is the one logged. Attached streams rule a circuit out because
  // cfx_add_leg overwrites its stream lists with those of the set's first leg, which would lose
  // them.
  const char *refusal = nullptr;
  if (!conflux_validate_source_hop(circ, nullptr))
    refusal = "Got a CONFLUX_LINK with further hops. Closing circuit.";
  else if (circ->conflux_pending_nonce)
    refusal = "Got a CONFLUX_LINK on a circuit with a pending nonce. "
              "Closing circuit.";
  else if (circ->conflux)
    refusal = "Got a CONFLUX_LINK on an already linked circuit Closing "
              "circuit.";
  else if (orc->n_streams || orc->resolving_streams)
    refusal = "Got a CONFLUX_LINK on a circuit with attached streams. "
              "Closing circuit.";
  if (refusal) {
    refuse(circ, refusal);
    return false;
  }
  return true;
}

// The client's checks on a LINKED before parsing it; false after closing.
bool linked_is_acceptable(circuit_t *circ, crypt_path_t *layer_hint) {
  if (!conflux_is_enabled(circ)) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  // conflux_process_linked reads the pending nonce without a null check and relies on the test
  // here.
  const char *refusal = nullptr;
  if (!CIRCUIT_IS_ORIGIN(circ))
    refusal = "Received CONFLUX_LINKED cell on a non origin circuit.";
  else if (!circ->conflux_pending_nonce)
    refusal = "Received a CONFLUX_LINKED cell without having sent a "
              "CONFLUX_LINK cell. Closing circuit.";
  else if (circ->conflux)
    refusal = "Received a CONFLUX_LINKED cell on a circuit that is already "
              "linked. Closing circuit.";
  else if (!conflux_validate_source_hop(circ, layer_hint))
    refusal = "Got a CONFLUX_LINKED from wrong hop on circuit. Closing "
              "circuit.";
  if (refusal) {
    refuse(circ, refusal);
    return false;
  }
  vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  return true;
}

}  // namespace

void conflux_process_link(circuit_t *circ, const relay_msg_t *msg) {
  if (!link_is_acceptable(circ))
    return;
  conflux_cell_link_t *link = conflux_cell_parse_link(msg);
  if (!link) {
    refuse(circ, "Unable to parse CONFLUX_LINK cell. Closing circuit.");
    return;
  }
  log_info(LD_CIRC, "Processing a CONFLUX_LINK for set %s",
           conflux_nonce_str(link->nonce));
  conflux_unlinked_t *unlinked = unlinked_get_or_create(link->nonce, false);
  auto *leg = static_cast<conflux_unlinked_leg_t *>(
      vek_malloc_zero(sizeof(conflux_unlinked_leg_t)));
  leg->circ = circ;
  leg->link = link;
  leg->link_sent_usec = monotime_absolute_usec();
  smartlist_add(unlinked->legs, leg);
  // link_circuit finds the set through this nonce, so it has to be in place before the call.
  circ->conflux_pending_nonce =
      static_cast<uint8_t *>(vek_memdup(link->nonce, CONFLUX_NONCE_LEN));
  conflux_t *cfx = unlinked->cfx;
  // Read before linking, so that the LINKED tells the client how far the set had come without this
  // leg.
  const uint64_t last_seq_sent = conflux_max_seq_sent(cfx);
  const uint64_t last_seq_recv = cfx->last_seq_delivered;
  // Linking may free the unlinked set and the leg: keep the nonce.
  uint8_t nonce[CONFLUX_NONCE_LEN];
  memcpy(nonce, link->nonce, sizeof(nonce));
  if (link_circuit(circ) == LINK_CIRC_OK) {
    conflux_cell_link_t *linked = conflux_cell_new_link(
        nonce, last_seq_sent, last_seq_recv, CONFLUX_UX_MIN_LATENCY);
    conflux_cell_send_linked(linked, TO_OR_CIRCUIT(circ));
    vek_free(linked);
  } else if (!circ->marked_for_close) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
  }
}

void conflux_process_linked(circuit_t *circ, crypt_path_t *layer_hint,
                            const relay_msg_t *msg) {
  if (!linked_is_acceptable(circ, layer_hint))
    return;
  conflux_cell_link_t *link = conflux_cell_parse_linked(msg);
  if (!link) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  log_info(LD_CIRC, "Processing a CONFLUX_LINKED for set %s",
           conflux_nonce_str(link->nonce));
  if (vek_memneq(link->nonce, circ->conflux_pending_nonce, CONFLUX_NONCE_LEN)) {
    // Until the leg takes over the parsed cell below, each early return has to free it.
    vek_free(link);
    refuse(circ, "Received CONFLUX_LINKED but circuit nonce doesn't match "
           "cell nonce. Closing circuit.");
    return;
  }
  conflux_unlinked_t *unlinked =
      unlinked_pool_get(circ->conflux_pending_nonce, true);
  conflux_unlinked_leg_t *leg =
      unlinked ? unlinked_leg_find(unlinked, circ) : nullptr;
  if (BUG(!leg)) {
    vek_free(link);
    log_warn(LD_CIRC, "Received CONFLUX_LINKED but can't find associated "
             "leg. Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  log_info(LD_CIRC, "Successfully processed a CONFLUX_LINKED cell.");
  // The leg's own LINK has served its purpose. For this leg, validation and cfx_add_leg need the
  // sequence numbers from the peer's point of view, which the LINKED provides.
  vek_free(leg->link);
  leg->link = link;
  // The RTT comes before linking because cfx_add_leg copies it into the set and frees the leg.
  if (!record_rtt_client(leg)) {
    // The leg is relaunched as it closes.
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    return;
  }
  if (link_circuit(circ) != LINK_CIRC_OK) {
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  // The ACK goes out for each linked leg, even while the set waits for others: the exit times each
  // leg separately, and its side of the handshake doesn't wait for the sisters.
  if (!conflux_cell_send_linked_ack(ocirc))
    return;
  // Waiting streams are offered the set only once it is complete; while sisters are missing,
  // conflux is still null.
  if (circ->conflux)
    connection_ap_attach_pending(1);
  // Credited last, so a cell that fails a check or gets its circuit closed above doesn't count as
  // valid data.
  circuit_read_valid_data(ocirc, msg->length);
}

void conflux_process_linked_ack(circuit_t *circ) {
  if (!conflux_is_enabled(circ)) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  if (CIRCUIT_IS_ORIGIN(circ)) {
    refuse(circ, "Received CONFLUX_LINKED_ACK cell on an origin circuit. "
           "Closing.");
    return;
  }
  if (!conflux_validate_source_hop(circ, nullptr)) {
    refuse(circ, "Got a CONFLUX_LINKED_ACK with further hops. Closing "
           "circuit.");
    return;
  }
  // The exit links a leg while handling its LINK, so a peer that keeps to the order finds conflux
  // set by now.
  if (!circ->conflux) {
    // Peer input: a protocol warning, never a bug report.
    refuse(circ, "Received a CONFLUX_LINKED_ACK cell on a circuit that is "
           "notlinked. Closing circuit.");
    return;
  }
  log_info(LD_CIRC, "Processing a CONFLUX_LINKED_ACK for set %s",
           conflux_nonce_str(circ->conflux->nonce));
  record_rtt_exit(circ);
}
