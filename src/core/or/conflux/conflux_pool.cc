// The four pools of multipath sets and the objects in them: creating,
// finding and freeing sets, and the checks and dump shared by the pool
// files.
#include "core/or/conflux/conflux_pool.h"

#include <algorithm>
#include <cstring>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Each pool maps a nonce to a set. The linked pools hold conflux_t, the unlinked ones
// conflux_unlinked_t, and one nonce can be in both pools of a side while more legs join a linked
// set. All four are null until conflux_pool_init.
digest256map_t *client_linked_pool, *server_linked_pool;
digest256map_t *client_unlinked_pool, *server_unlinked_pool;
bool shutting_down;

// Only builds the set and leaves storing it to the caller. Both lists must exist, since
// conflux_free_ asserts them.
conflux_t *conflux_new(const uint8_t *nonce) {
  auto *cfx = static_cast<conflux_t *>(vek_malloc_zero(sizeof(conflux_t)));
  cfx->legs = smartlist_new();
  cfx->ooo_q = smartlist_new();
  memcpy(cfx->nonce, nonce, CONFLUX_NONCE_LEN);
  return cfx;
}

// Also takes the pending nonce off the circuit, so the circuit no longer counts as a leg being
// linked. leg->circ is null once the circuit has been freed, because conflux_circuit_about_to_free
// clears it.
void unlinked_leg_free(conflux_unlinked_leg_t *leg) {
  if (leg->circ) {
    vek_free(leg->circ->conflux_pending_nonce);
    leg->circ->conflux_pending_nonce = nullptr;
  }
  vek_free(leg->link);
  vek_free(leg);
}

void linked_pool_free_set(void *cfx) {
  conflux_free_(static_cast<conflux_t *>(cfx));
}
void unlinked_pool_free_set(void *unlinked) {
  unlinked_free(static_cast<conflux_unlinked_t *>(unlinked));
}

// Frees the linked sets that no unlinked set holds, then every unlinked
// set (which frees the sets it owns), so nothing is freed twice.
void free_side(digest256map_t *&linked, digest256map_t *&unlinked) {
  if (linked && unlinked) {
    for (digest256map_iter_t *it = digest256map_iter_init(unlinked);
         !digest256map_iter_done(it);
         it = digest256map_iter_next(unlinked, it)) {
      const uint8_t *key;
      void *val;
      digest256map_iter_get(it, &key, &val);
      auto *u = static_cast<conflux_unlinked_t *>(val);
      if (u->is_for_linked_set) {
        // The unlinked set takes the linked set over.
        digest256map_remove(linked, u->cfx->nonce);
        // With the flag off, unlinked_free frees the set. Left on, the set would be in neither
        // pool's care and leak.
        u->is_for_linked_set = false;
      }
    }
  }
  digest256map_free(linked, linked_pool_free_set);
  digest256map_free(unlinked, unlinked_pool_free_set);
}

// The two values labelled "sent" differ: the first is linked_sent_usec, a time, and the second a
// sequence number. Congestion control is read from the last hop on an origin circuit and from the
// circuit itself otherwise, with 0 in flight when there is none.
void log_leg(int severity, int idx, const conflux_leg_t *leg) {
  const circuit_t *circ = leg->circ;
  const congestion_control_t *cc = nullptr;
  if (circ && CIRCUIT_IS_ORIGIN(circ)) {
    const origin_circuit_t *o = CONST_TO_ORIGIN_CIRCUIT(circ);
    if (o->cpath && o->cpath->prev)
      cc = o->cpath->prev->ccontrol;
  } else if (circ) {
    cc = circ->ccontrol;
  }
  log_fn(severity, LD_CIRC,
         " - Leg %d: purpose=%d; RTT %lu, sent: %lu; sent: %lu, recv: %lu, "
         "infl: %lu, ptr: %p, idx: %d, marked: %s:%d",
         idx, circ ? int(circ->purpose) : -1, (unsigned long)leg->rtt_usec,
         (unsigned long)leg->linked_sent_usec,
         (unsigned long)leg->last_seq_sent, (unsigned long)leg->last_seq_recv,
         (unsigned long)(cc ? cc->inflight : 0), static_cast<const void *>(circ),
         circ ? circ->global_list_index : -1,
         circ && circ->mark_file ? circ->mark_file : "",
         circ ? int(circ->marked_for_close) : 0);
}

}  // namespace

digest256map_t *linked_pool(bool is_client) {
  return is_client ? client_linked_pool : server_linked_pool;
}
digest256map_t *unlinked_pool(bool is_client) {
  return is_client ? client_unlinked_pool : server_unlinked_pool;
}
// Null both for an unknown nonce and before the pools exist.
conflux_t *linked_pool_get(const uint8_t *nonce, bool is_client) {
  digest256map_t *pool = linked_pool(is_client);
  return pool ? static_cast<conflux_t *>(digest256map_get(pool, nonce))
              : nullptr;
}
conflux_unlinked_t *unlinked_pool_get(const uint8_t *nonce, bool is_client) {
  digest256map_t *pool = unlinked_pool(is_client);
  return pool ? static_cast<conflux_unlinked_t *>(digest256map_get(pool, nonce))
              : nullptr;
}
bool conflux_pool_shutting_down(void) { return shutting_down; }

// Fills in only the pools that are null, so sets already stored survive a repeated call.
// unlinked_get_or_create relies on this, since it calls here each time.
void conflux_pool_init(void) {
  for (digest256map_t **pool : {&client_linked_pool, &server_linked_pool,
                                &client_unlinked_pool, &server_unlinked_pool}) {
    if (!*pool)
      *pool = digest256map_new();
  }
  shutting_down = false;
}

void conflux_notify_shutdown(void) { shutting_down = true; }

void conflux_pool_free_all(void) {
  free_side(client_linked_pool, client_unlinked_pool);
  free_side(server_linked_pool, server_unlinked_pool);
}

// A new unlinked set either borrows the linked set with the same nonce, which can then gain
// further legs, or owns a fresh conflux_t. is_for_linked_set records which, and it decides who
// frees the conflux_t later.
conflux_unlinked_t *unlinked_get_or_create(const uint8_t *nonce,
                                           bool is_client) {
  conflux_pool_init();
  if (conflux_unlinked_t *found = unlinked_pool_get(nonce, is_client))
    return found;
  auto *unlinked = static_cast<conflux_unlinked_t *>(
      vek_malloc_zero(sizeof(conflux_unlinked_t)));
  unlinked->is_client = is_client;
  unlinked->legs = smartlist_new();
  if (conflux_t *linked = linked_pool_get(nonce, is_client)) {
    unlinked->cfx = linked;
    unlinked->is_for_linked_set = true;
  } else {
    unlinked->cfx = conflux_new(nonce);
  }
  digest256map_set(unlinked_pool(is_client), unlinked->cfx->nonce, unlinked);
  return unlinked;
}

// Does not touch the pool, so the caller removes the entry first or is freeing the pool itself;
// otherwise the pool would keep a dangling pointer. A borrowed conflux_t stays with the linked
// pool.
void unlinked_free(conflux_unlinked_t *unlinked) {
  if (!unlinked)
    return;
  vek_assert(unlinked->legs);
  if (!unlinked->is_for_linked_set)
    conflux_free_(unlinked->cfx);
  smartlist_free_each(unlinked->legs, unlinked_leg_free);
  vek_free(unlinked);
}

// Frees the leg records but not their circuits, and does not clear circ->conflux, so no circuit
// may use the set afterwards. Its pool entry must be gone by then too.
void conflux_free_(conflux_t *cfx) {
  if (!cfx)
    return;
  vek_assert(cfx->legs);
  vek_assert(cfx->ooo_q);
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
    vek_free(leg);
  smartlist_free(cfx->legs);
  // Runs while ooo_q still exists, because it walks the list to free the messages and to take
  // their bytes off the global total.
  conflux_clear_ooo_q(cfx);
  smartlist_free(cfx->ooo_q);
  memwipe(cfx->nonce, 0, sizeof(cfx->nonce));
  vek_free(cfx);
}

conflux_unlinked_leg_t *unlinked_leg_find(const conflux_unlinked_t *unlinked,
                                          const circuit_t *circ) {
  for (conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs)) {
    if (leg->circ == circ)
      return leg;
  }
  return nullptr;
}

// Gives 0 for a set without legs. cfx_del_leg calls this after taking a leg out, to learn whether
// the remaining legs have reached that leg's number.
uint64_t conflux_max_seq_sent(const conflux_t *cfx) {
  uint64_t max = 0;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
    max = std::max(max, leg->last_seq_sent);
  return max;
}

uint64_t conflux_max_seq_recv(const conflux_t *cfx) {
  uint64_t max = 0;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
    max = std::max(max, leg->last_seq_recv);
  return max;
}

// A leg that is not linked yet must carry no streams. A list found here is logged and its head
// dropped, without freeing the streams.
void validate_circ_has_no_streams(circuit_t *circ) {
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *o = TO_ORIGIN_CIRCUIT(circ);
    if (BUG(o->p_streams)) {
      log_warn(LD_BUG, "Unlinked Conflux circuit %u has attached streams.",
               o->global_identifier);
      o->p_streams = nullptr;
    }
    if (BUG(o->half_streams)) {
      log_warn(LD_BUG, "Unlinked conflux circ %u has half streams.",
               o->global_identifier);
      o->half_streams = nullptr;
    }
    return;
  }
  or_circuit_t *orc = TO_OR_CIRCUIT(circ);
  if (BUG(orc->n_streams)) {
    log_warn(LD_BUG, "Unlinked conflux circuit has attached streams.");
    orc->n_streams = nullptr;
  }
  if (BUG(orc->resolving_streams)) {
    log_warn(LD_BUG, "Unlinked conflux circuit has resolving streams.");
    orc->resolving_streams = nullptr;
  }
}

// Shortens the nonce for logs to its first 8 bytes, which are 16 hex digits.
const char *conflux_nonce_str(const uint8_t *nonce) {
  return hex_str(nonce, 8);
}

bool conflux_circ_is_client(const circuit_t *circ) {
  return CIRCUIT_IS_ORIGIN(circ);
}

// Prints the linked legs, then the unlinked set under the same nonce if there is one. IS_CLIENT
// picks the pool for that lookup, so the wrong side would leave the unlinked legs out.
void conflux_log_set(int severity, const conflux_t *cfx, bool is_client) {
  if (!cfx)
    return;
  log_fn(severity, LD_CIRC,
         "Conflux %s: %d linked, %d launched. Delivered: %lu; teardown: %d; "
         "Current: %p, Previous: %p",
         conflux_nonce_str(cfx->nonce), smartlist_len(cfx->legs),
         int(cfx->num_leg_launch), (unsigned long)cfx->last_seq_delivered,
         int(cfx->in_full_teardown), static_cast<const void *>(cfx->curr_leg),
         static_cast<const void *>(cfx->prev_leg));
  int idx = 0;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs))
    log_leg(severity, idx++, leg);
  const conflux_unlinked_t *unlinked = unlinked_pool_get(cfx->nonce, is_client);
  if (!unlinked)
    return;
  log_fn(severity, LD_CIRC, " - Unlinked set:  %d legs, for link: %d",
         smartlist_len(unlinked->legs), int(unlinked->is_for_linked_set));
  idx = 0;
  for (const conflux_unlinked_leg_t *leg :
       smartlist_items<conflux_unlinked_leg_t>(unlinked->legs)) {
    const circuit_t *c = leg->circ;
    log_fn(severity, LD_CIRC,
           "     Unlinked Leg: %d purpose=%d; linked: %d, RTT %lu, sent: %lu "
           "link ptr %p, circ ptr: %p, idx: %d, marked: %d",
           idx++, c ? int(c->purpose) : -1, int(leg->linked),
           (unsigned long)leg->rtt_usec, (unsigned long)leg->link_sent_usec,
           static_cast<const void *>(leg->link), static_cast<const void *>(c),
           c ? c->global_list_index : -1, c ? int(c->marked_for_close) : 0);
  }
}
