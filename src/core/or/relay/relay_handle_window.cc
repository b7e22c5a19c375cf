// SENDME messages: circuit-level ones reopen the circuit window and share
// it among the streams that wait to send; stream-level ones reopen one
// stream.
#include <cstdint>

#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "core/or/flow/sendme.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"

namespace {

// Whether the queue the circuit's streams feed is over its high watermark.
bool streams_blocked(const circuit_t *circ) {
  return CIRCUIT_IS_ORIGIN(circ) ? circ->blocked_on_n_chan
                                 : circ->blocked_on_p_chan;
}

// Cells already queued toward the side CIRC's streams send to.
int cells_queued_for_streams(circuit_t *circ) {
  return CIRCUIT_IS_ORIGIN(circ) ? circ->n_chan_cells.n
                                 : TO_OR_CIRCUIT(circ)->p_chan_cells.n;
}

bool may_package(const edge_connection_t *conn,
                 const crypt_path_t *layer_hint) {
  return !conn->base_.marked_for_close && conn->package_window > 0 &&
         edge_uses_cpath(conn, layer_hint);
}

// The stream a resumption starts reading at: each of the list's streams
// with equal chance.
edge_connection_t *random_stream(edge_connection_t *first) {
  edge_connection_t *chosen = nullptr;
  unsigned seen = 0;
  for (edge_connection_t *conn = first; conn; conn = conn->next_stream) {
    ++seen;
    if (crypto_fast_rng_get_uint(get_thread_fast_rng(), seen) == 0)
      chosen = conn;
  }
  return chosen;
}

// Restarts reading the streams that may send, from a random one onward
// and round; the number that hold input to package.
int start_reading_streams(edge_connection_t *first,
                          const crypt_path_t *layer_hint) {
  edge_connection_t *chosen = random_stream(first);
  int packaging = 0;
  auto start = [&](edge_connection_t *conn) {
    if (!may_package(conn, layer_hint))
      return;
    if (!conn->xoff_received)
      connection_start_reading(&conn->base_);
    if (connection_get_inbuf_len(&conn->base_) > 0)
      ++packaging;
  };
  for (edge_connection_t *conn = chosen; conn; conn = conn->next_stream)
    start(conn);
  for (edge_connection_t *conn = first; conn != chosen;
       conn = conn->next_stream)
    start(conn);
  return packaging;
}

// How many cells this round may package on CIRC toward LAYER_HINT: the
// package window, no more than the queue takes before its high watermark.
int round_budget(circuit_t *circ, const crypt_path_t *layer_hint) {
  int budget = congestion_control_get_package_window(circ, layer_hint);
  const int room = cell_queue_highwatermark - cells_queued_for_streams(circ);
  return room < budget ? room : budget;
}

// Shares the window among the PACKAGING streams of FIRST with input.
void share_window(edge_connection_t *first, int packaging, circuit_t *circ,
                  crypt_path_t *layer_hint) {
  for (;;) {
    if (circ->conflux) {
      if (circuit_consider_stop_edge_reading(circ, layer_hint))
        return;
      circ = conflux_decide_circ_for_send(circ->conflux, circ,
                                          RELAY_COMMAND_DATA);
      if (!circ)
        return;
      layer_hint = conflux_get_destination_hop(circ);
    }
    const int budget = round_budget(circ, layer_hint);
    if (budget <= 0)
      return;
    const int per_stream = (budget + packaging - 1) / packaging;
    int used = 0;
    int left_over = 0;
    for (edge_connection_t *conn = first; conn; conn = conn->next_stream) {
      if (!may_package(conn, layer_hint))
        continue;
      int max_cells = per_stream;
      if (connection_edge_package_raw_inbuf(conn, 1, &max_cells) < 0) {
        connection_mark_for_close(&conn->base_);
        continue;
      }
      used += per_stream - max_cells;
      if (connection_get_inbuf_len(&conn->base_) > 0)
        ++left_over;
      if (circuit_consider_stop_edge_reading(circ, layer_hint))
        return;
    }
    if (used == 0 || used >= budget || left_over == 0)
      return;
    packaging = left_over;
  }
}

}  // namespace

void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint) {
  if (circ->conflux && !conflux_can_send(circ->conflux)) {
    log_debug(LD_CIRC, "Conflux can't send, not resuming edges");
    return;
  }
  log_debug(layer_hint ? LD_APP : LD_EDGE, "resuming");
  edge_connection_t *first = CIRCUIT_IS_ORIGIN(circ)
                                 ? TO_ORIGIN_CIRCUIT(circ)->p_streams
                                 : TO_OR_CIRCUIT(circ)->n_streams;
  if (!first)
    return;
  const int packaging = start_reading_streams(first, layer_hint);
  if (packaging > 0)
    share_window(first, packaging, circ, layer_hint);
}

int relay_handle_sendme(const relay_msg_t *msg, circuit_t *circ,
                        edge_connection_t *conn, crypt_path_t *layer_hint,
                        log_domain_mask_t domain) {
  if (msg->stream_id == 0) {
    const int r =
        sendme_process_circuit_level(layer_hint, circ, msg->body, msg->length);
    if (r < 0)
      return r;
    if (streams_blocked(circ)) {
      log_debug(domain, "Too big queue, no resuming");
      return 0;
    }
    circuit_resume_edge_reading(circ, layer_hint);
    return 0;
  }
  if (!conn) {
    smartlist_t *half = CIRCUIT_IS_ORIGIN(circ)
                            ? TO_ORIGIN_CIRCUIT(circ)->half_streams
                            : nullptr;
    if (connection_half_edge_is_valid_sendme(half, msg->stream_id)) {
      relay_count_valid(circ, msg);
      log_info(domain, "Sendme cell on circ %u valid on half-closed stream id %d",
               unsigned(circ->n_circ_id), int(msg->stream_id));
    }
    log_info(domain, "SENDME cell dropped, unknown stream (streamid %d).",
             int(msg->stream_id));
    return 0;
  }
  const int r = sendme_process_stream_level(conn, circ, msg->length);
  if (r < 0)
    return r;
  if (streams_blocked(circ))
    return 0;
  connection_start_reading(&conn->base_);
  if (connection_edge_package_raw_inbuf(conn, 1, nullptr) < 0)
    connection_mark_for_close(&conn->base_);
  return 0;
}
