// Receiving on a multipath set: SWITCH messages, sequence numbers of
// multiplexed messages, and the out-of-order queue that holds early ones
// until the gap before them fills. The queue's bytes are charged to the
// set's circuits in the memory reclaim.
#include <cstddef>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_cell.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_st.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/container/smartlist.h"

namespace {

// Bytes held by every set's queue.
uint64_t total_ooo_q_bytes = 0;

// Orders ooo_q as a min-heap on seq, so index 0 holds the lowest number. It compares instead of
// subtracting, because a difference of two uint64_t values would not fit the int result.
int conflux_queue_cmp(const void *a, const void *b) {
  vek_assert(a && b);
  const auto *x = static_cast<const conflux_msg_t *>(a);
  const auto *y = static_cast<const conflux_msg_t *>(b);
  return x->seq < y->seq ? -1 : x->seq > y->seq ? 1 : 0;
}

// The pqueue functions keep each entry's heap position in this field, so adding and popping must
// pass the same offset and compare function.
constexpr ptrdiff_t HEAP_IDX = offsetof(conflux_msg_t, heap_idx);

// COST must equal what enqueue added for the entry. Both sides get it from conflux_msg_alloc_cost,
// so the length of a queued copy must not change.
void release_cost(conflux_t *cfx, size_t cost) {
  cfx->ooo_q_alloc_cost -= cost;
  // An underflow would wrap the unsigned total to a huge value, so it is reported and the total
  // restarts at 0.
  if (BUG(total_ooo_q_bytes < cost))
    total_ooo_q_bytes = 0;
  else
    total_ooo_q_bytes -= cost;
}

// Keeps a copy of early MSG numbered SEQ, or closes CIRC when the queue
// is full.
void enqueue(conflux_t *cfx, circuit_t *circ, const relay_msg_t *msg,
             uint64_t seq) {
  const uint32_t max = conflux_params_get_max_oooq();
  // The limit is tested before the new cost is added, so the queue can end above it by one
  // message: at 990 bytes with a maximum of 1000, a message of length 100 costs 140 and leaves
  // 1130.
  if (cfx->ooo_q_alloc_cost >= max) {
    static ratelim_t limit = ratelim_init(3600);
    log_fn_ratelim(&limit, LOG_WARN, LD_CIRC,
                   "Conflux OOO queue is at maximum. Currently at %zu bytes, "
                   "maximum allowed is %u bytes. Closing.",
                   size_t(cfx->ooo_q_alloc_cost), max);
    circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
    return;
  }
  auto *entry = static_cast<conflux_msg_t *>(
      vek_malloc_zero(sizeof(conflux_msg_t)));
  entry->seq = seq;
  entry->msg = relay_msg_copy(msg);
  smartlist_pqueue_add(cfx->ooo_q, conflux_queue_cmp, HEAP_IDX, entry);
  const size_t cost = conflux_msg_alloc_cost(entry);
  cfx->ooo_q_alloc_cost += cost;
  total_ooo_q_bytes += cost;
}

}  // namespace

size_t conflux_msg_alloc_cost(const conflux_msg_t *msg) {
  return size_t(msg->msg->length) + 40;
}

// Every check runs before the counter changes, and each failure closes CIRC and returns -1, so a
// rejected SWITCH leaves the numbering as it was.
int conflux_process_switch_command(circuit_t *circ, crypt_path_t *layer_hint,
                                   const relay_msg_t *msg) {
  if (!conflux_is_enabled(circ)) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return -1;
  }
  conflux_t *cfx = circ->conflux;
  if (!cfx) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got a conflux switch command on a circuit without conflux "
           "negotiated. Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return -1;
  }
  conflux_validate_legs(cfx);
  conflux_leg_t *leg = conflux_get_leg(cfx, circ);
  if (!leg) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got a conflux switch command on a circuit without conflux leg. "
           "Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  if (!conflux_validate_source_hop(circ, layer_hint)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got a conflux switch command on a circuit with invalid source "
           "hop. Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return -1;
  }
  // The message holds a relative step, not an absolute number. With last_seq_recv at 20 and a step
  // of 15 the counter becomes 35, and the next multiplexed message on this leg is numbered 36.
  leg->last_seq_recv += conflux_cell_parse_switch(msg);
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), msg->length);
  return 0;
}

// Returns true when MSG is next in line and can be handled now. False means that a copy was queued
// or that CIRC was marked for close, so the caller must not handle MSG in either case.
bool conflux_process_relay_msg(conflux_t *cfx, circuit_t *circ,
                               crypt_path_t *layer_hint,
                               const relay_msg_t *msg) {
  conflux_validate_legs(cfx);
  conflux_leg_t *leg = conflux_get_leg(cfx, circ);
  if (!leg) {
    log_warn(LD_BUG, "Got a conflux cell on a circuit without conflux leg. "
             "Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return false;
  }
  if (!conflux_validate_source_hop(circ, layer_hint)) {
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  // The number comes from counting on the leg, so this must run exactly once per multiplexed
  // message. With last_seq_delivered at 10, number 11 is delivered, 12 waits in the queue for 11,
  // and 10 closes the circuit.
  const uint64_t seq = ++leg->last_seq_recv;
  if (seq == cfx->last_seq_delivered + 1) {
    cfx->last_seq_delivered = seq;
    return true;
  }
  if (seq <= cfx->last_seq_delivered) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got a conflux cell with a sequence number less than the last "
           "delivered. Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return false;
  }
  enqueue(cfx, circ, msg, seq);
  return false;
}

// Hands out at most one message per call, so draining a filled gap takes repeated calls until
// null. The entry then belongs to the caller, who frees it with conflux_relay_msg_free_.
conflux_msg_t *conflux_dequeue_relay_msg(circuit_t *circ) {
  static ratelim_t limit = ratelim_init(3600);
  // Tested first because closing a leg can clear circ->conflux, and a null set is a bug only on an
  // unmarked circuit.
  if (circ->marked_for_close) {
    log_fn_ratelim(&limit, circ->conflux ? LOG_NOTICE : LOG_WARN, LD_CIRC,
                   "Circuit was closed at %s:%u when dequeuing from OOO",
                   circ->mark_file, unsigned(circ->marked_for_close));
    return nullptr;
  }
  conflux_t *cfx = circ->conflux;
  if (!cfx) {
    log_fn_ratelim(&limit, LOG_WARN, LD_CIRC,
                   "Bug: Non marked for close circuit with NULL conflux");
    return nullptr;
  }
  if (!cfx->ooo_q) {
    log_fn_ratelim(&limit, LOG_WARN, LD_CIRC,
                   "Bug: Non marked for close circuit with NULL OOO queue");
    return nullptr;
  }
  if (smartlist_len(cfx->ooo_q) == 0)
    return nullptr;
  const auto *top = static_cast<const conflux_msg_t *>(
      smartlist_get(cfx->ooo_q, 0));
  if (top->seq != cfx->last_seq_delivered + 1)
    return nullptr;
  auto *entry = static_cast<conflux_msg_t *>(
      smartlist_pqueue_pop(cfx->ooo_q, conflux_queue_cmp, HEAP_IDX));
  release_cost(cfx, conflux_msg_alloc_cost(entry));
  ++cfx->last_seq_delivered;
  return entry;
}

void conflux_relay_msg_free_(conflux_msg_t *msg) {
  if (!msg)
    return;
  relay_msg_free(msg->msg);
  vek_free(msg);
}

// Releasing each cost keeps the global total right when a set goes away with messages still
// queued. The list holds dangling pointers until smartlist_clear.
void conflux_clear_ooo_q(conflux_t *cfx) {
  for (conflux_msg_t *entry : smartlist_items<conflux_msg_t>(cfx->ooo_q)) {
    release_cost(cfx, conflux_msg_alloc_cost(entry));
    conflux_relay_msg_free_(entry);
  }
  smartlist_clear(cfx->ooo_q);
}

uint64_t conflux_get_total_bytes_allocation(void) { return total_ooo_q_bytes; }

// Adds 8 bytes per queued entry to the charged cost: three messages of length 100 give 3 * 8 + 420
// = 444. The global total leaves these 8 bytes out.
uint64_t conflux_get_circ_bytes_allocation(const circuit_t *circ) {
  const conflux_t *cfx = circ->conflux;
  if (!cfx)
    return 0;
  return uint64_t(smartlist_len(cfx->ooo_q)) * 8 + cfx->ooo_q_alloc_cost;
}

size_t conflux_handle_oom(size_t) {
  log_info(LD_CIRC, "OOM handler triggered. OOO queus allocation: %lu",
           static_cast<unsigned long>(total_ooo_q_bytes));
  return 0;
}
