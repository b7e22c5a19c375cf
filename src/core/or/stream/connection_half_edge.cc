// Half-closed streams: what an origin circuit remembers of the streams it
// ended, so that messages the far end sent before it saw our END are not
// taken for protocol violations.
#include <algorithm>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/stream/half_edge_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/flow/sendme.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/compat_time.h"

static_assert(sizeof(half_edge_t) == HALF_EDGE_ALLOCATION,
              "the out-of-memory handler counts half-closed records at "
              "their real size");

namespace {

// Records allocated, for the out-of-memory handler.
size_t n_half_edges_allocated = 0;

// Defines the sort order of half_streams, ascending by stream id. The search passes a pointer to
// the list slot, hence the double indirection. Insertion and lookup must both use this function,
// or the binary search misses records.
int compare_stream_id_to_half_edge(const void *key, const void **member) {
  const uint16_t id = *static_cast<const uint16_t *>(key);
  const uint16_t other = static_cast<const half_edge_t *>(*member)->stream_id;
  return id < other ? -1 : id > other ? 1 : 0;
}

// The index of STREAM_ID's record in HALF_STREAMS, or -1.
int find_half_edge(const smartlist_t *half_streams, uint16_t stream_id) {
  // A circuit has no list until its first stream is recorded, so null means no record.
  if (!half_streams)
    return -1;
  int found = 0;
  // When the id is absent the search still returns an index, the place where it would be inserted,
  // so only the found flag tells a match.
  const int idx = smartlist_bsearch_idx(
      half_streams, &stream_id, compare_stream_id_to_half_edge, &found);
  return found ? idx : -1;
}

// The record stays owned by the list; the pointer is good only until that record is removed.
half_edge_t *lookup_half_edge(const smartlist_t *half_streams,
                              uint16_t stream_id) {
  const int idx = find_half_edge(half_streams, stream_id);
  return idx < 0 ? nullptr
                 : static_cast<half_edge_t *>(smartlist_get(half_streams, idx));
}

// How long late messages of the flow-controlled STREAM stay acceptable:
// a build timeout (two for onion services, whose circuits are longer), or
// the circuit's largest RTT when that is longer.
uint64_t flow_controlled_wait_usec(const edge_connection_t *stream) {
  // Milliseconds become microseconds to match the monotonic clock: a timeout of 60000 ms gives
  // 60000000, and 120000000 for an onion-service stream.
  uint64_t wait = uint64_t(get_circuit_build_timeout_ms() * 1000);
  if (stream->hs_ident)
    wait *= 2;
  return std::max(wait, edge_get_max_rtt(stream));
}

// Expects a zeroed record, since it sets only the fields of the stream's own kind. Flow-controlled
// records keep both counters at 0, and the others keep a deadline of 0, which
// connection_half_edges_waiting relies on.
void fill_half_edge(half_edge_t *half, const edge_connection_t *stream) {
  half->stream_id = stream->stream_id;
  // In this state the CONNECTED has not arrived yet, so one may still be on its way.
  half->expect_connected =
      stream->base_.state == AP_CONN_STATE_CONNECT_WAIT ? 1 : 0;
  if (edge_uses_flow_control(stream)) {
    half->uses_flow_control = 1;
    half->end_deadline_usec =
        monotime_absolute_usec() + flow_controlled_wait_usec(stream);
    return;
  }
  // Every full increment of DATA sent but not yet acknowledged may still bring one SENDME, and the
  // division drops a partial increment. With a start of 500 and an increment of 50, a package
  // window of 380 gives 120 / 50 = 2.
  half->sendmes_allowed =
      (STREAMWINDOW_START - stream->package_window) / STREAMWINDOW_INCREMENT;
  // A resolve is answered with RESOLVED and carries no DATA, so none is allowed. Otherwise the far
  // end may use up what was left of the receive window.
  half->data_allowed = stream->base_.state == AP_CONN_STATE_RESOLVE_WAIT
                           ? 0
                           : stream->deliver_window;
}

}  // namespace

void connection_half_edge_add(const edge_connection_t *conn,
                              origin_circuit_t *circ) {
  int found = 0;
  // The search yields the insertion place as well as the duplicate test; a circuit without a list
  // starts at index 0.
  const int idx =
      circ->half_streams
          ? smartlist_bsearch_idx(circ->half_streams, &conn->stream_id,
                                  compare_stream_id_to_half_edge, &found)
          : 0;
  // Tested before anything is allocated, so the first record keeps its remaining allowances and
  // there is nothing to undo.
  if (found) {
    log_warn(LD_BUG, "Duplicate stream close for stream %d on circuit %d",
             int(conn->stream_id), int(circ->global_identifier));
    return;
  }
  auto *half = static_cast<half_edge_t *>(vek_malloc_zero(sizeof(half_edge_t)));
  ++n_half_edges_allocated;
  if (!circ->half_streams) {
    circ->half_streams = smartlist_new();
    // Needed only when the list is created: later insertions change its contents, not the pointer.
    conflux_update_half_streams(circ, circ->half_streams);
  }
  fill_half_edge(half, conn);
  // Inserting at the searched index keeps the list sorted without another sort.
  smartlist_insert(circ->half_streams, idx, half);
}

// Records must be released through here, or the count behind half_streams_get_total_allocation
// drifts. Null leaves the count alone.
void half_edge_free_(half_edge_t *half) {
  if (!half)
    return;
  --n_half_edges_allocated;
  vek_free(half);
}

// Counts the records of all circuits, without the storage of the lists that hold them.
size_t half_streams_get_total_allocation(void) {
  return n_half_edges_allocated * sizeof(half_edge_t);
}

// A valid answer uses up one unit of the allowance, so call it once per message: with data_allowed
// at 2, two messages pass and the third is refused. Flow-controlled streams have no count and are
// judged by the deadline alone.
int connection_half_edge_is_valid_data(smartlist_t *half_streams,
                                       uint16_t stream_id) {
  half_edge_t *half = lookup_half_edge(half_streams, stream_id);
  if (!half)
    return 0;
  if (half->uses_flow_control)
    return monotime_absolute_usec() <= half->end_deadline_usec;
  if (half->data_allowed <= 0)
    return 0;
  --half->data_allowed;
  return 1;
}

// Clearing the flag makes a second CONNECTED for the same stream invalid. The deadline plays no
// part here.
int connection_half_edge_is_valid_connected(smartlist_t *half_streams,
                                            uint16_t stream_id) {
  half_edge_t *half = lookup_half_edge(half_streams, stream_id);
  if (!half || !half->expect_connected)
    return 0;
  half->expect_connected = 0;
  return 1;
}

// Like the DATA test, this consumes one unit for each accepted message.
int connection_half_edge_is_valid_sendme(smartlist_t *half_streams,
                                         uint16_t stream_id) {
  half_edge_t *half = lookup_half_edge(half_streams, stream_id);
  // Flow-controlled streams have no SENDME windows.
  if (!half || half->uses_flow_control || half->sendmes_allowed <= 0)
    return 0;
  --half->sendmes_allowed;
  return 1;
}

namespace {

// END and RESOLVED close the far end's side too: the record goes.
int accept_last_message(smartlist_t *half_streams, uint16_t stream_id) {
  const int idx = find_half_edge(half_streams, stream_id);
  if (idx < 0)
    return 0;
  auto *half = static_cast<half_edge_t *>(smartlist_get(half_streams, idx));
  // The order must survive the removal because lookups use binary search. The record leaves the
  // list before it is freed, so the list never holds a dangling pointer, and any later message for
  // this id is refused.
  smartlist_del_keeporder(half_streams, idx);
  half_edge_free(half);
  return 1;
}

}  // namespace

int connection_half_edge_is_valid_end(smartlist_t *half_streams,
                                      uint16_t stream_id) {
  return accept_last_message(half_streams, stream_id);
}

int connection_half_edge_is_valid_resolved(smartlist_t *half_streams,
                                           uint16_t stream_id) {
  return accept_last_message(half_streams, stream_id);
}

bool connection_half_edges_waiting(const origin_circuit_t *circ) {
  if (!circ->half_streams)
    return false;
  const uint64_t now = monotime_absolute_usec();
  // Records without flow control have a deadline of 0 and so never count as waiting, whatever
  // their counters say. Expired records are ignored but stay in the list.
  for (const half_edge_t *half :
       smartlist_items<const half_edge_t>(circ->half_streams))
    if (half->end_deadline_usec > now)
      return true;
  return false;
}
