// Freeing circuits: one circuit taken off the lists, and every circuit,
// list and map at exit. Freed memory is overwritten with 0xAA; a relay
// circuit whose worker job still runs keeps its memory, tagged
// DEAD_CIRCUIT_MAGIC, for the job's reply to release.
#include <cstdlib>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/policy/policies.h"
#include "core/or/relay/relay.h"
#include "feature/client/entrynodes.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_ident.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Takes circuits apart piece by piece. circuit_free_ first releases what belongs to one kind of
// circuit, through origin_circuit_free_parts or or_circuit_free_parts, then the shared fields, the
// list slot and the channel ids, and overwrites the object last. circuit_free_all detaches each
// circuit from its channels and passes it to circuit_free_ until the global list is empty. The
// other lists and the id map go after that, because freeing a circuit still uses them.
void cpath_build_state_free(cpath_build_state_t *state) {
  if (!state)
    return;
  extend_info_free_(state->chosen_exit);
  vek_free(state);
}

// Wipes LEN bytes of S with BYTE and frees it.
void wipe_and_free(char *&s, size_t len, uint8_t byte) {
  if (!s)
    return;
  memwipe(s, byte, len);
  vek_free(s);
}

void origin_circuit_free_parts(origin_circuit_t *ocirc) {
  circuit_remove_from_origin_circuit_list(ocirc);
  smartlist_free_each<half_edge_t>(ocirc->half_streams, half_edge_free_);
  cpath_build_state_free(ocirc->build_state);
  ocirc->build_state = nullptr;
  if (ocirc->guard_state) {
    entry_guard_cancel(&ocirc->guard_state);
    circuit_guard_state_free_(ocirc->guard_state);
    ocirc->guard_state = nullptr;
  }
  circuit_clear_cpath(ocirc);
  crypto_pk_free_(ocirc->intro_key);
  hs_ident_circuit_free_(ocirc->hs_ident);
  vek_free(ocirc->dest_addr);
  wipe_and_free(ocirc->socks_username, ocirc->socks_username_len, 0x12);
  wipe_and_free(ocirc->socks_password, ocirc->socks_password_len, 0x06);
  addr_policy_list_free(ocirc->prepend_policy);
}

// Returns whether the memory may be released now.
bool or_circuit_free_parts(or_circuit_t *or_circ) {
  if (get_options()->CellStatistics)
    rep_hist_buffer_stats_add_circ(&or_circ->base_, time(nullptr));
  // circuit_free_ keeps the memory when a job is pending, but the counter below drops either way,
  // so such a circuit no longer counts in or_circuit_get_total_allocation.
  const bool should_free = or_circ->pending_cpu_job == nullptr;
  // The counter is unsigned, so a decrement at 0 would wrap to a huge value; BUG reports that case
  // and the decrement is skipped.
  if (!BUG(n_or_circuits_allocated == 0))
    --n_or_circuits_allocated;
  relay_crypto_clear(&or_circ->crypto);
  if (or_circ->rend_splice) {
    or_circuit_t *other = or_circ->rend_splice;
    vek_assert(other->base_.magic == 0x98ABC04Fu);
    // Spliced circuits point to each other; without this the peer would keep a pointer to memory
    // about to be wiped.
    other->rend_splice = nullptr;
  }
  circuit_set_p_circid_chan(or_circ, 0, nullptr);
  cell_queue_clear(&or_circ->p_chan_cells);
  return should_free;
}

}  // namespace

void circuit_free_(circuit_t *circ) {
  if (!circ)
    return;
  // Copied now because circuit_set_n_circid_chan zeroes the field before the log line prints it.
  const uint32_t n_circ_id = circ->n_circ_id;
  const bool is_origin = CIRCUIT_IS_ORIGIN(circ);
  const uint32_t global_id =
      is_origin ? TO_ORIGIN_CIRCUIT(circ)->global_identifier : 0;
  circuit_clear_testing_cell_stats(circ);
  hs_circ_cleanup_on_free(circ);
  congestion_control_free_(circ->ccontrol);
  circ->ccontrol = nullptr;

  bool should_free = true;
  size_t memlen = sizeof(origin_circuit_t);
  if (is_origin) {
    origin_circuit_free_parts(TO_ORIGIN_CIRCUIT(circ));
  } else {
    memlen = sizeof(or_circuit_t);
    should_free = or_circuit_free_parts(TO_OR_CIRCUIT(circ));
  }

  extend_info_free_(circ->n_hop);
  circ->n_hop = nullptr;
  vek_free(circ->n_chan_create_cell);

  // An index of -1 means the circuit is not to be removed here; circuit_free_all sets it because
  // it deletes the slot itself. Otherwise the slot must hold this very circuit, or the removal
  // would take out another.
  if (circ->global_list_index != -1) {
    smartlist_t *list = circuit_get_global_list();
    circuit_t *c2 = static_cast<circuit_t *>(
        smartlist_get(list, circ->global_list_index));
    vek_assert(c2 == circ);
    circuit_remove_from_global_list(circ);
  }

  circuit_set_n_circid_chan(circ, 0, nullptr);
  cell_queue_clear(&circ->n_chan_cells);
  smartlist_free_all(circ->sendme_expected_tags);

  log_info(LD_CIRC, "Circuit %u (id: %u) has been freed.", n_circ_id,
           global_id);

  circpad_circuit_free_all_machineinfos(circ);
  circuit_handles_clear(circ);

  // CIRC points only to the shared base, so memlen carries the size of the whole object. The magic
  // is set after the wipe, which would otherwise erase it.
  memwipe(circ, 0xAA, memlen);
  if (should_free)
    vek_free(circ);
  else
    circ->magic = DEAD_CIRCUIT_MAGIC;
}

// Detaches one end of CIRC at exit: its cells are dropped, no DESTROY.
static void circuit_drop_end_at_exit(circuit_t *circ, channel_t *chan) {
  circuit_clear_cell_queue(circ, chan);
  circuitmux_detach_circuit(chan->cmux, circ);
}

void circuit_free_all(void) {
  smartlist_t *list = circuit_get_global_list();
  while (smartlist_len(list)) {
    circuit_t *tmp = static_cast<circuit_t *>(smartlist_get(list, 0));
    tmp->global_list_index = -1;
    conflux_circuit_about_to_free(tmp);
    if (tmp->n_chan) {
      circuit_drop_end_at_exit(tmp, tmp->n_chan);
      // Leaves n_chan null and the id 0, so the same call inside circuit_free_ changes nothing. If
      // a DESTROY was pending, a placeholder stays behind for chan_circid_map_free_all.
      circuit_set_n_circid_chan(tmp, 0, nullptr);
    }
    if (!CIRCUIT_IS_ORIGIN(tmp)) {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(tmp);
      if (or_circ->p_chan) {
        circuit_drop_end_at_exit(tmp, or_circ->p_chan);
        circuit_set_p_circid_chan(or_circ, 0, nullptr);
      }
      while (or_circ->resolving_streams) {
        // Read before the free, since the link lives inside the stream being freed.
        edge_connection_t *next = or_circ->resolving_streams->next_stream;
        connection_free_(&or_circ->resolving_streams->base_);
        or_circ->resolving_streams = next;
      }
    }
    circuit_free_(tmp);
    smartlist_del(list, 0);
  }
  smartlist_free(global_circuitlist);
  smartlist_free(global_origin_circuit_list);
  smartlist_free(circuits_pending_chans);
  smartlist_free(circuits_pending_close);
  smartlist_free(circuits_pending_other_guards);
  // Has to follow the loop: it asserts that no entry still points to a circuit.
  chan_circid_map_free_all();
}

size_t or_circuit_get_total_allocation(void) {
  // Divides first because the product itself could overflow. If SIZE_MAX were 100 and one circuit
  // took 30, the limit would be 100 / 30 = 3: three circuits give 90, four give SIZE_MAX.
  if (n_or_circuits_allocated > SIZE_MAX / OR_CIRCUIT_ALLOCATION)
    return SIZE_MAX;
  return size_t(n_or_circuits_allocated) * OR_CIRCUIT_ALLOCATION;
}
