// Three linked lists of waiting CREATE requests with back pointers from
// their circuits, so that insertion, removal and culling are constant time
// per entry.
#include "feature/relay/onion_queue.h"

#include <climits>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

// One waiting request. onion_pending_add creates it, links it into the list of its queue_idx and
// points the circuit at it; onion_queue_entry_remove undoes all three. It leaves when
// onion_next_task hands it out, when it grows too old, when its circuit withdraws it or when the
// queues are cleared.
struct onion_queue_entry_t {
  onion_queue_entry_t *prev;
  onion_queue_entry_t *next;
  or_circuit_t *circ;  // borrowed; points back here while queued
  uint16_t queue_idx;
  create_cell_t *onionskin;  // owned; null once handed out
  // Entries join at the tail, so each list runs from oldest to newest as long as the clock does
  // not step back; culling relies on that order.
  time_t queued_at;
};

namespace {

// The ntor index is the highest one because ntor v3 requests share the ntor list.
constexpr uint16_t MAX_QUEUE_IDX = ONION_HANDSHAKE_TYPE_NTOR;
// Below this many waiting requests the delay estimate is not consulted.
constexpr int kAlwaysRoom = 50;
constexpr int32_t kMaxOnionQueueDelayDefault = 1750;
constexpr int32_t kWaitCutoffDefault = 5;

struct ol_list_t {
  onion_queue_entry_t *head = nullptr;
  onion_queue_entry_t *tail = nullptr;

  void push_back(onion_queue_entry_t *ent) {
    ent->next = nullptr;
    ent->prev = tail;
    (tail ? tail->next : head) = ent;
    tail = ent;
  }
  // ENT must be in this very list: at either end it is the list's own head or tail that gets
  // rewritten.
  void remove(onion_queue_entry_t *ent) {
    (ent->prev ? ent->prev->next : head) = ent->next;
    (ent->next ? ent->next->prev : tail) = ent->prev;
    ent->prev = ent->next = nullptr;
  }
};

ol_list_t ol_list[MAX_QUEUE_IDX + 1];
// Counts the entries that still hold their onionskin, so the count must drop exactly once, either
// when the cell is handed out or when the entry is removed with it.
int queue_counts[MAX_QUEUE_IDX + 1];

// From the latest consensus.
int32_t ns_max_onion_queue_delay = kMaxOnionQueueDelayDefault;
// In whole seconds, as it is compared with a difference of time_t values.
int32_t onion_queue_wait_cutoff = kWaitCutoffDefault;

// The delay budget in milliseconds: the option when set, else the
// consensus value, so that setting the option takes effect at once.
uint32_t get_onion_queue_max_delay(void) {
  const int opt = get_options()->MaxOnionQueueDelay;
  return uint32_t(opt > 0 ? opt : ns_max_onion_queue_delay);
}

// Other types pass through unchanged, even those out of range, so callers check the range
// themselves before or after the call.
uint16_t onionskin_type_to_queue(uint16_t type) {
  return type == ONION_HANDSHAKE_TYPE_NTOR_V3 ? ONION_HANDSHAKE_TYPE_NTOR
                                              : type;
}

const char *queue_name(uint16_t idx) {
  return idx == ONION_HANDSHAKE_TYPE_NTOR ? "ntor" : "tap";
}

// Whether one more request fits the list QUEUE_IDX.
bool have_room_for_onionskin(uint16_t queue_idx) {
  // TAP requests are refused outright, so their count stays at 0.
  if (queue_idx == ONION_HANDSHAKE_TYPE_TAP)
    return false;
  if (queue_counts[queue_idx] < kAlwaysRoom)
    return true;
  if (queue_idx != ONION_HANDSHAKE_TYPE_NTOR)
    return true;
  // The time to work off the requests already waiting, shared among the threads, must fit the
  // budget. With 4 threads and 1750 ms, an estimate of 7,000,000 usec gives 1750 and is accepted,
  // while 7,004,000 gives 1751 and is refused. The assertion also guards the division.
  const int threads = cpuworker_get_n_threads();
  vek_assert(threads > 0);
  const uint64_t usec = estimated_usec_for_onionskins(
      uint32_t(queue_counts[queue_idx]), ONION_HANDSHAKE_TYPE_NTOR);
  return usec / uint64_t(threads) / 1000 <= get_onion_queue_max_delay();
}

void onion_queue_entry_remove(onion_queue_entry_t *ent) {
  ol_list[ent->queue_idx].remove(ent);
  if (ent->circ)
    ent->circ->onion_queue_entry = nullptr;
  // onion_next_task has already lowered the count and cleared this pointer for a cell it hands
  // out; doing either again would spoil the count or free the caller's cell.
  if (ent->onionskin) {
    --queue_counts[ent->queue_idx];
    vek_free(ent->onionskin);
  }
  vek_free(ent);
}

// Only refusals of circuits that come from a non-client channel enter the statistics. The warning
// is for ntor alone, since TAP is refused whatever the load.
void note_refused(or_circuit_t *circ, uint16_t queue_idx) {
  if (circ->p_chan && !channel_is_client(circ->p_chan))
    rep_hist_note_circuit_handshake_dropped(queue_idx);
  if (queue_idx != ONION_HANDSHAKE_TYPE_NTOR)
    return;
  static ratelim_t last_warned = ratelim_init(60);
  log_fn_ratelim(&last_warned, LOG_WARN, LD_GENERAL,
                 "Your computer is too slow to handle this many circuit "
                 "creation requests! Please consider using the "
                 "MaxAdvertisedBandwidth config option or choosing a more "
                 "restricted exit policy.");
}

// Cancels the requests at the head of list QUEUE_IDX that waited the
// cut-off or longer, closing their circuits.
void cull_elderly_requests(uint16_t queue_idx, time_t now) {
  while (onion_queue_entry_t *head = ol_list[queue_idx].head) {
    // The first entry that is young enough ends the walk, as those behind it are newer. With a
    // cut-off of 5, a request queued at 100 stays at 104 and is cancelled at 105.
    if (now - head->queued_at < onion_queue_wait_cutoff)
      return;
    // Read out before the entry is freed. Removal comes before closing, so the circuit no longer
    // points to a queue entry when it is marked.
    or_circuit_t *circ = head->circ;
    onion_queue_entry_remove(head);
    log_info(LD_CIRC,
             "Circuit create request is too old; canceling due to overload.");
    if (circ && !circ->base_.marked_for_close)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_RESOURCELIMIT);
  }
}

}  // namespace

// On 0 the queue owns ONIONSKIN; on -1 it has neither kept nor freed it, and the caller still has
// to.
int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin) {
  // This must come before the type is turned into an index, which is then used on the arrays
  // unchecked.
  if (onionskin->handshake_type > ONION_HANDSHAKE_TYPE_NTOR_V3) {
    log_warn(LD_BUG, "Handshake %d out of range! Dropping.",
             onionskin->handshake_type);
    return -1;
  }
  const uint16_t queue_idx = onionskin_type_to_queue(onionskin->handshake_type);
  if (!have_room_for_onionskin(queue_idx)) {
    note_refused(circ, queue_idx);
    return -1;
  }
  const time_t now = approx_time();
  auto *ent = vek_new_zero<onion_queue_entry_t>();
  ent->circ = circ;
  ent->queue_idx = queue_idx;
  ent->onionskin = onionskin;
  ent->queued_at = now;
  ++queue_counts[queue_idx];
  log_info(LD_OR, "New create (%s). Queues now ntor=%d and tap=%d.",
           queue_name(queue_idx), queue_counts[ONION_HANDSHAKE_TYPE_NTOR],
           queue_counts[ONION_HANDSHAKE_TYPE_TAP]);
  circ->onion_queue_entry = ent;
  ol_list[queue_idx].push_back(ent);
  // The new entry has waited 0 seconds and the cut-off is at least 1, so this call cannot cancel
  // the request just added.
  cull_elderly_requests(queue_idx, now);
  return 0;
}

// Takes the oldest ntor request. The cell passes to the caller, who must free it; with nothing
// waiting, ONIONSKIN_OUT is left unwritten.
or_circuit_t *onion_next_task(create_cell_t **onionskin_out) {
  onion_queue_entry_t *head = ol_list[ONION_HANDSHAKE_TYPE_NTOR].head;
  if (!head)
    return nullptr;
  vek_assert(head->circ);
  vek_assert(head->queue_idx <= MAX_QUEUE_IDX);
  // Lowered ahead of the log line, so that it reports what is left without this request.
  if (head->onionskin)
    --queue_counts[head->queue_idx];
  log_info(LD_OR, "Processing create (%s). Queues now ntor=%d and tap=%d.",
           queue_name(head->queue_idx),
           queue_counts[ONION_HANDSHAKE_TYPE_NTOR],
           queue_counts[ONION_HANDSHAKE_TYPE_TAP]);
  or_circuit_t *circ = head->circ;
  *onionskin_out = head->onionskin;
  // Without this the removal below would free the cell just handed out and lower the count a
  // second time.
  head->onionskin = nullptr;
  onion_queue_entry_remove(head);
  return circ;
}

int onion_num_pending(uint16_t handshake_type) {
  uint16_t idx = onionskin_type_to_queue(handshake_type);
  if (BUG(idx > MAX_QUEUE_IDX))
    idx = MAX_QUEUE_IDX;
  return queue_counts[idx];
}

void onion_pending_remove(or_circuit_t *circ) {
  // No entry means the request was never queued or has already been handed out; the worker job is
  // cancelled in either case.
  if (onion_queue_entry_t *ent = circ->onion_queue_entry)
    onion_queue_entry_remove(ent);
  cpuworker_cancel_circ_handshake(circ);
}

void clear_pending_onions(void) {
  for (ol_list_t &list : ol_list) {
    // Each removal also clears the circuit's back pointer, but the circuits themselves are not
    // closed.
    while (list.head)
      onion_queue_entry_remove(list.head);
    vek_assert(list.head == nullptr);
  }
  for (int &count : queue_counts)
    count = 0;
}

void onion_consensus_has_changed(const networkstatus_t *ns) {
  vek_assert(ns);
  // Requests already waiting are not looked at again here; the new limits apply from the next
  // onion_pending_add. The lower bound of 1 rules out a zero delay or cut-off.
  ns_max_onion_queue_delay =
      networkstatus_get_param(ns, "MaxOnionQueueDelay",
                              kMaxOnionQueueDelayDefault, 1, INT32_MAX);
  onion_queue_wait_cutoff = networkstatus_get_param(
      ns, "onion_queue_wait_cutoff", kWaitCutoffDefault, 1, INT32_MAX);
}
