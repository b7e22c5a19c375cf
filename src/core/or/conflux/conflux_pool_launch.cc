// Client side of multipath sets before they link: keeping sets ready,
// launching legs, sending LINK when a leg opens, keeping sister legs on
// distinct guards and middles, and offering linked sets to streams.
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"

namespace {

// The client keeps sets in stock by drawing a random nonce for each missing set and launching legs
// under it. A launched leg waits in the unlinked pool until its circuit opens, sends the LINK
// prepared at launch, and moves to the linked pool once the handshake completes. Streams are then
// offered the first leg of a linked set. The nonce ties these steps together: it finds the set in
// either pool, the exit its legs share, and the sisters whose guards and middles a new leg has to
// avoid.
constexpr int CONFLUX_LAUNCH_FLAGS =
    LAUNCH_NEED_UPTIME | LAUNCH_NEED_CAPACITY | LAUNCH_NEED_MULTIPATH;

// Linked client sets whose first leg no stream has used yet.
int count_client_usable_sets(void) {
  int count = 0;
  // The predicate returns false on each path, so the search runs through the whole pool and serves
  // as a plain loop; its result is ignored.
  linked_pool_find(true, [&](const conflux_t *cfx) {
    const conflux_leg_t *leg =
        smartlist_len(cfx->legs)
            ? static_cast<const conflux_leg_t *>(smartlist_get(cfx->legs, 0))
            : nullptr;
    if (BUG(!leg || !leg->circ)) {
      log_warn(LD_BUG, "Client conflux linked set leg without a circuit");
      return false;
    }
    const origin_circuit_t *circ = CONST_TO_ORIGIN_CIRCUIT(leg->circ);
    // A set failing one of these tests drops out of the count, which makes conflux_predict_new
    // launch a replacement as far as its limits allow.
    if (!circ->unusable_for_new_streams && !circ->isolation_values_set &&
        circ->base_.dirty_since == 0)
      ++count;
    return false;
  });
  return count;
}

// num_leg_launch counts attempts, failed ones included, and goes back to 0 when the set links.
// With 2 legs per set and 3 retries, launches are allowed at counts 0 to 4 and refused at 5.
bool launch_leg_is_allowed(const conflux_unlinked_t *unlinked) {
  const unsigned max = unsigned(conflux_params_get_num_legs_set()) +
                       conflux_params_get_max_unlinked_leg_retry();
  if (unlinked->cfx->num_leg_launch == max)
    log_info(LD_CIRC, "Maximum number of leg launch reached for nonce %s",
             conflux_nonce_str(unlinked->cfx->nonce));
  return unlinked->cfx->num_leg_launch < max;
}

// The path is a ring, so the hop before the head is the last one, the exit. The result is borrowed
// from the circuit's path.
const extend_info_t *exit_of(const circuit_t *circ) {
  vek_assert(circ);
  const origin_circuit_t *o = CONST_TO_ORIGIN_CIRCUIT(circ);
  vek_assert(o->cpath);
  vek_assert(o->cpath->prev);
  vek_assert(o->cpath->prev->extend_info);
  return o->cpath->prev->extend_info;
}

// The exit the legs of NONCE already use, or null for a new set.
const extend_info_t *get_exit_for_nonce(const uint8_t *nonce,
                                        const conflux_unlinked_t *unlinked) {
  // The linked set is asked first because an unlinked entry made to add legs to it starts out with
  // no legs of its own.
  if (const conflux_t *cfx = linked_pool_get(nonce, true)) {
    vek_assert(smartlist_len(cfx->legs) > 0);
    return exit_of(
        static_cast<const conflux_leg_t *>(smartlist_get(cfx->legs, 0))->circ);
  }
  if (smartlist_len(unlinked->legs) > 0)
    return exit_of(static_cast<const conflux_unlinked_leg_t *>(
                       smartlist_get(unlinked->legs, 0))
                       ->circ);
  return nullptr;
}

// Calls VISIT(circ) for every leg circuit of CIRC's client sets.
template <typename F>
void for_each_sister_leg(const origin_circuit_t *circ, F visit) {
  // CIRC must carry a pending nonce; both callers check that through is_leg_being_built. CIRC
  // itself is visited too once unlinked_leg_add has listed it.
  const uint8_t *nonce = circ->base_.conflux_pending_nonce;
  if (const conflux_t *cfx = linked_pool_get(nonce, true)) {
    for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
      if (leg->circ)
        visit(CONST_TO_ORIGIN_CIRCUIT(leg->circ));
  }
  // A linked set that is gaining legs has its old ones in the linked pool and the new ones here,
  // so both pools are walked.
  if (const conflux_unlinked_t *u = unlinked_pool_get(nonce, true)) {
    vek_assert(u->is_client);
    for (const conflux_unlinked_leg_t *leg :
         smartlist_items<conflux_unlinked_leg_t>(u->legs))
      if (leg->circ)
        visit(CONST_TO_ORIGIN_CIRCUIT(leg->circ));
  }
}

// Whether CIRC, a client leg being built, has sister legs to avoid.
bool is_leg_being_built(const origin_circuit_t *circ) {
  const circuit_t *base = &circ->base_;
  if (!base->conflux_pending_nonce && !base->conflux)
    return false;
  vek_assert(!base->conflux);
  return !BUG(!base->conflux_pending_nonce);
}

}  // namespace

// The LINK is built at launch and stays on the leg until the circuit opens. The zeroed memory
// matters: linked starts false, and a link_sent_usec of 0 means that no LINK has gone out.
void unlinked_leg_add(conflux_unlinked_t *unlinked, circuit_t *circ) {
  auto *leg = static_cast<conflux_unlinked_leg_t *>(
      vek_malloc_zero(sizeof(conflux_unlinked_leg_t)));
  leg->circ = circ;
  leg->link = conflux_cell_new_link(
      unlinked->cfx->nonce, conflux_max_seq_sent(unlinked->cfx),
      unlinked->cfx->last_seq_delivered,
      uint8_t(get_options()->ConfluxClientUX_));
  smartlist_add(unlinked->legs, leg);
}

void conflux_predict_new(time_t) {
  // Sets are kept ready for a client's streams. A relay's own circuits
  // (self-tests, directory fetches) never need one, and on a small
  // network a relay, which may not be a hop of its own legs, would fail
  // every attempt.
  if (server_mode(get_options()) || !conflux_is_enabled(nullptr) ||
      router_have_consensus_path() != CONSENSUS_PATH_EXIT)
    return;
  conflux_pool_init();
  if (digest256map_size(linked_pool(true)) >=
      int(conflux_params_get_max_linked_set()))
    return;
  const int usable = count_client_usable_sets();
  const int unlinked = digest256map_size(unlinked_pool(true));
  const int target = conflux_params_get_max_prebuilt();
  if (usable + unlinked >= target)
    return;
  log_info(LD_CIRC,
           "Preemptively launching new conflux circuit set(s). We have %d "
           "linked and %d unlinked.",
           usable, unlinked);
  // Both counts were taken before the loop, so the sets added here don't shift its bound. With a
  // target of 3, 1 usable and 1 unlinked set, one set is launched.
  for (int i = 0; i < target - usable - unlinked; ++i) {
    uint8_t nonce[CONFLUX_NONCE_LEN];
    crypto_rand(reinterpret_cast<char *>(nonce), sizeof(nonce));
    for (int leg = 0; leg < conflux_params_get_num_legs_set(); ++leg) {
      // A failed launch ends the whole round; legs already launched stay in the unlinked pool, and
      // their set counts toward the target next time.
      if (!conflux_launch_leg(nonce))
        return;
    }
  }
}

bool conflux_launch_leg(const uint8_t *nonce) {
  conflux_unlinked_t *unlinked = unlinked_get_or_create(nonce, true);
  if (!launch_leg_is_allowed(unlinked))
    return false;
  const extend_info_t *exit = get_exit_for_nonce(nonce, unlinked);
  if (exit)
    log_info(LD_CIRC, "Launching conflux leg for nonce %s.",
             conflux_nonce_str(nonce));
  else
    log_info(LD_CIRC, "Launching new conflux set for nonce %s.",
             conflux_nonce_str(nonce));
  // Counted before the attempt, so that launches failing at once also use up the allowance and
  // retries come to an end.
  ++unlinked->cfx->num_leg_launch;
  extend_info_t *exit_copy = exit ? extend_info_dup(exit) : nullptr;
  origin_circuit_t *circ = circuit_establish_circuit_conflux(
      nonce, CIRCUIT_PURPOSE_CONFLUX_UNLINKED, exit_copy, CONFLUX_LAUNCH_FLAGS);
  extend_info_free(exit_copy);
  if (!circ || circ->base_.marked_for_close) {
    // A set whose first leg failed at once holds nothing: drop it rather
    // than keep an empty set counted as being linked.
    if (smartlist_len(unlinked->legs) == 0) {
      digest256map_remove(unlinked_pool(true), nonce);
      unlinked_free(unlinked);
    }
    return false;
  }
  if (BUG(!circ->base_.conflux_pending_nonce || !unlinked->cfx))
    return false;
  // The leg is listed only after the launch has returned, so path choices made during the launch
  // see just the earlier sisters.
  unlinked_leg_add(unlinked, &circ->base_);
  return true;
}

void conflux_circuit_has_opened(origin_circuit_t *circ) {
  if (!conflux_is_enabled(&circ->base_)) {
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
    static ratelim_t limit = ratelim_init(600);
    log_fn_ratelim(&limit, LOG_NOTICE, LD_CIRC,
                   "Conflux circuit opened without negotiating congestion "
                   "control");
    return;
  }
  if (const uint8_t *nonce = circ->base_.conflux_pending_nonce) {
    log_info(LD_CIRC, "Conflux circuit has opened with nonce %s",
             conflux_nonce_str(nonce));
    conflux_unlinked_t *unlinked = unlinked_pool_get(nonce, true);
    conflux_unlinked_leg_t *leg =
        unlinked ? unlinked_leg_find(unlinked, &circ->base_) : nullptr;
    if (BUG(!leg)) {
      log_warn(LD_CIRC, "Unable to find conflux leg in unlinked set.");
    } else if (conflux_cell_send_link(leg->link, circ)) {
      // The RTT of the leg is counted from here, and a failed send leaves the time at 0.
      leg->link_sent_usec = monotime_absolute_usec();
    }
  }
  validate_circ_has_no_streams(&circ->base_);
}

origin_circuit_t *conflux_get_circ_for_conn(const entry_connection_t *conn,
                                            time_t now, int need_internal) {
  origin_circuit_t *chosen = nullptr;
  linked_pool_find(true, [&](const conflux_t *cfx) {
    vek_assert(smartlist_len(cfx->legs) > 0);
    circuit_t *first =
        static_cast<conflux_leg_t *>(smartlist_get(cfx->legs, 0))->circ;
    vek_assert(first);
    if (BUG(first->purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED))
      return false;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(first);
    if (!circuit_is_acceptable(circ, conn, 1, CIRCUIT_PURPOSE_CONFLUX_LINKED,
                               1, need_internal, now))
      return false;
    chosen = circ;
    return true;
  });
  return chosen;
}

void conflux_add_guards_to_exclude_list(const origin_circuit_t *circ,
                                        smartlist_t *excluded) {
  if (!is_leg_being_built(circ))
    return;
  if (get_options()->UseBridges && !conflux_can_exclude_used_bridges())
    return;
  for_each_sister_leg(circ, [&](const origin_circuit_t *leg) {
    // The head of the path is the guard. The list gets its own copy of the digest, which stays
    // valid if the sister circuit is freed.
    if (leg->cpath && leg->cpath->extend_info)
      smartlist_add(excluded, vek_memdup(leg->cpath->extend_info->identity_digest,
                                         DIGEST_LEN));
  });
}

void conflux_add_middles_to_exclude_list(const origin_circuit_t *circ,
                                         smartlist_t *excluded) {
  if (!is_leg_being_built(circ))
    return;
  for_each_sister_leg(circ, [&](const origin_circuit_t *leg) {
    const crypt_path_t *middle = leg->cpath ? leg->cpath->next : nullptr;
    // In a one-hop path the ring leads back to the head, so there is no middle to exclude.
    if (!middle || middle == leg->cpath || !middle->extend_info)
      return;
    // Unlike the guard list, this one holds borrowed node pointers, and a hop the node list
    // doesn't know is passed over.
    if (node_t *node = node_get_mutable_by_id(middle->extend_info->identity_digest))
      smartlist_add(excluded, node);
  });
}
