// Streams into DATA cells: sending for a stream, the size of each DATA
// body (with the random padding a SENDME tag needs now and then), and
// stopping the streams when a window closes.
#include <algorithm>

#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/flow/sendme.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Room left for random bytes in a DATA cell that must carry them: the
// four zero bytes after the body and sixteen random ones.
constexpr size_t RANDOM_PADDING_ROOM = 20;

bool is_client_stream(const edge_connection_t *conn) {
  return conn->base_.type == CONN_TYPE_AP;
}

log_domain_mask_t stream_domain(const edge_connection_t *conn) {
  return is_client_stream(conn) ? LD_APP : LD_EDGE;
}

// The length of the next DATA body with AVAILABLE bytes waiting, or 0 to
// wait for more. Advances CIRC's random-padding countdown.
size_t next_data_length(circuit_t *circ, size_t max, size_t available,
                        bool package_partial) {
  // True when the countdown has run out and no cell since the last reset had enough spare room. An
  // earlier short cell makes forcing unnecessary.
  const bool force_random = circ->sendme_randomness_countdown == 0 &&
                            !circ->have_sent_sufficiently_random_cell;
  // With a max of 498, a forced cell stops at 478 bytes. If 480 bytes wait and partial cells are
  // not allowed, the forced cell goes out and leaves 2 behind, while an unforced one would wait.
  // The subtraction is unsigned, so max must be at least 20.
  const size_t target = force_random ? max - RANDOM_PADDING_ROOM : max;
  size_t length;
  if (available >= target)
    length = target;
  else if (package_partial)
    length = available;
  else
    return 0;
  // Counts cells that are short by chance as well as forced ones. The early return above keeps the
  // flag and the countdown unchanged when nothing is sent.
  if (length <= max - RANDOM_PADDING_ROOM)
    circ->have_sent_sufficiently_random_cell = 1;
  // The reset comes before the decrement, because decrementing an unsigned zero would wrap. If 50
  // is drawn, this cell leaves 49, the next 49 cells bring it to 0, and the cell after those is
  // checked again.
  if (circ->sendme_randomness_countdown == 0) {
    vek_assert_nonfatal(circ->have_sent_sufficiently_random_cell);
    circuit_reset_sendme_randomness(circ);
  }
  --circ->sendme_randomness_countdown;
  return length;
}

// Where CONN's next bytes come from: data to re-send after a retry, else
// its input buffer.
buf_t *data_source(edge_connection_t *conn, bool *resending) {
  *resending = false;
  if (!is_client_stream(conn))
    return conn->base_.inbuf;
  entry_connection_t *entry = TO_ENTRY_CONN(&conn->base_);
  // Data to re-send goes before the input buffer because the application wrote it earlier; the
  // other order would scramble the stream.
  if (entry->sending_optimistic_data) {
    if (buf_datalen(entry->sending_optimistic_data)) {
      *resending = true;
      return entry->sending_optimistic_data;
    }
    log_warn(LD_BUG, "sending_optimistic_data was non-NULL but empty");
    buf_free(entry->sending_optimistic_data);
  }
  return conn->base_.inbuf;
}

// Takes LENGTH bytes from SOURCE into BODY; a client stream that is not
// open yet keeps a copy of what it took from its input, to re-send it if
// the stream moves to another circuit.
void take_data(edge_connection_t *conn, buf_t *source, bool resending,
               char *body, size_t length) {
  buf_get_bytes(source, body, length);
  if (!is_client_stream(conn))
    return;
  entry_connection_t *entry = TO_ENTRY_CONN(&conn->base_);
  // Released with its last byte, so that the next call to data_source moves on to the input buffer
  // and does not find an empty re-send buffer.
  if (resending && !buf_datalen(source))
    buf_free(entry->sending_optimistic_data);
  // Bytes from the re-send buffer are not added to the pending copy. Once the stream is open no
  // copy is made, as connected_not_open drops the whole copy at that point.
  if (!resending && conn->base_.state != AP_CONN_STATE_OPEN) {
    if (!entry->pending_optimistic_data)
      entry->pending_optimistic_data = buf_new();
    buf_add(entry->pending_optimistic_data, body, length);
  }
}

// CONN lost its circuit.
int no_circuit(edge_connection_t *conn) {
  log_info(stream_domain(conn), "conn has no circuit! Closing.");
  // Only records the reason; the caller sees -1 and has to mark the stream for close, as
  // connected_not_open does.
  conn->end_reason = END_STREAM_REASON_CANT_ATTACH;
  return -1;
}

// With MATCH_LAYER, only streams that end at LAYER_HINT stop: a client circuit can have streams at
// several hops, each hop with its own window.
void stop_streams(edge_connection_t *streams, const crypt_path_t *layer_hint,
                  bool match_layer) {
  for (edge_connection_t *conn = streams; conn; conn = conn->next_stream) {
    if (!match_layer || conn->cpath_layer == layer_hint)
      connection_stop_reading(&conn->base_);
  }
}

}  // namespace

// Sends one relay message for CONN. A stream already marked for close gives 0 and sends nothing;
// -1 means that there was no circuit, and CONN is marked here, or that the circuit is closing, and
// CONN is left as it is.
int connection_edge_send_command(edge_connection_t *conn,
                                 uint8_t relay_command, const char *payload,
                                 size_t payload_len) {
  if (conn->base_.marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at "
             "%s:%d.", conn->base_.mark_file, int(conn->base_.marked_for_close));
    return 0;
  }
  circuit_t *circ = circuit_get_by_edge_conn(conn);
  if (!circ) {
    log_info(stream_domain(conn), "no circ. Closing conn.");
    if (is_client_stream(conn)) {
      connection_mark_unattached_ap(TO_ENTRY_CONN(&conn->base_),
                                    END_STREAM_REASON_INTERNAL);
    } else {
      // No circuit is left to carry an END, so it is flagged as sent to keep the close from trying
      // to send one.
      conn->edge_has_sent_end = 1;
      conn->end_reason = END_STREAM_REASON_INTERNAL;
      connection_mark_for_close(&conn->base_);
    }
    return -1;
  }
  if (circ->marked_for_close)
    return -1;
  // The layer names the hop the message is meant for.
  return relay_send_command_from_edge(conn->stream_id, circ, relay_command,
                                      payload, payload_len, conn->cpath_layer);
}

// Packages waiting bytes until the data, a window or the cell budget runs out. MAX_CELLS is
// counted down in place, so a caller can share one budget among several streams; null means no
// limit. Returns -1 only when the circuit is missing.
int connection_edge_package_raw_inbuf(edge_connection_t *conn,
                                      int package_partial, int *max_cells) {
  const log_domain_mask_t domain = stream_domain(conn);
  if (conn->base_.marked_for_close) {
    vek_assert_nonfatal_unreached();
    log_warn(LD_BUG, "called on conn that's already marked for close at "
             "%s:%d.", conn->base_.mark_file, int(conn->base_.marked_for_close));
    return 0;
  }
  if (max_cells && *max_cells <= 0)
    return 0;
  circuit_t *circ = circuit_get_by_edge_conn(conn);
  if (!circ)
    return no_circuit(conn);
  for (;;) {
    // Checked before any bytes are taken, since a closed circuit window also has to stop the other
    // streams that share it.
    if (circuit_consider_stop_edge_reading(circ, conn->cpath_layer))
      return 0;
    // The stream's own window stops this stream alone; the others on the circuit go on reading.
    if (conn->package_window <= 0) {
      log_info(domain, "called with package_window %d. Skipping.",
               int(conn->package_window));
      connection_stop_reading(&conn->base_);
      return 0;
    }
    bool resending;
    buf_t *source = data_source(conn, &resending);
    const size_t available = source ? buf_datalen(source) : 0;
    if (!available)
      return 0;
    const size_t max = circuit_max_relay_payload(circ, conn->cpath_layer,
                                                 RELAY_COMMAND_DATA);
    // Call this only when the cell will be sent if a length comes back, because it has then
    // already advanced the padding countdown.
    const size_t length = next_data_length(circ, max, available,
                                           package_partial);
    if (!length)
      return 0;
    stats_n_data_bytes_packaged += length;
    ++stats_n_data_cells_packaged;
    // Length never exceeds max, so the buffer suffices as long as circuit_max_relay_payload stays
    // within this constant.
    char body[RELAY_MSG_MAX_BODY_V0];
    take_data(conn, source, resending, body, length);
    log_debug(domain, "%d: Packaging %d bytes (%d waiting).", conn->base_.s,
              int(length),
              int(conn->base_.inbuf ? buf_datalen(conn->base_.inbuf) : 0));
    // Gives 0 and not -1: without a circuit the stream has been marked by the callee, and -1 would
    // make connected_not_open mark it again.
    if (connection_edge_send_command(conn, RELAY_COMMAND_DATA, body, length) <
        0)
      return 0;
    if (sendme_note_stream_data_packaged(conn, length) < 0) {
      connection_stop_reading(&conn->base_);
      log_debug(domain, "conn->package_window reached 0.");
      // The loop ends here without another check at its top, so the circuit window is tested now
      // in case this cell used it up too.
      circuit_consider_stop_edge_reading(circ, conn->cpath_layer);
      return 0;
    }
    log_debug(domain, "conn->package_window is now %d",
              int(conn->package_window));
    if (max_cells && --*max_cells <= 0)
      return 0;
    // Looked up afresh so that the next round tests the windows of the circuit the stream has at
    // that moment.
    circ = circuit_get_by_edge_conn(conn);
    if (!circ)
      return no_circuit(conn);
  }
}

// Returns 1 when the window is closed, after stopping the streams it governs, and 0 when cells may
// still be sent. A null LAYER_HINT selects the circuit's own window, any other the window of that
// hop.
int circuit_consider_stop_edge_reading(circuit_t *circ,
                                       crypt_path_t *layer_hint) {
  if (!layer_hint) {
    log_debug(LD_EDGE, "considering circ->package_window %d",
              int(circ->package_window));
    if (circuit_get_package_window(circ, nullptr) > 0)
      return 0;
    log_debug(LD_EDGE, "yes, not-at-origin. stopped.");
    // An origin circuit asked about without a layer still reports 1, but has no exit streams to
    // stop.
    if (!CIRCUIT_IS_ORIGIN(circ))
      stop_streams(TO_OR_CIRCUIT(circ)->n_streams, nullptr, false);
    return 1;
  }
  log_debug(LD_APP, "considering layer_hint->package_window %d",
            int(layer_hint->package_window));
  if (circuit_get_package_window(circ, layer_hint) > 0)
    return 0;
  log_debug(LD_APP, "yes, at-origin. stopped.");
  stop_streams(TO_ORIGIN_CIRCUIT(circ)->p_streams, layer_hint, true);
  return 1;
}

void circuit_reset_sendme_randomness(circuit_t *circ) {
  // The flag covers one countdown period only, so spare room in an earlier cell does not count for
  // the next.
  circ->have_sent_sufficiently_random_cell = 0;
  // The draw is 0 to 49, which gives 50 to 99; the varying distance keeps the position of the
  // forced cell unpredictable.
  circ->sendme_randomness_countdown = uint16_t(
      50 + crypto_fast_rng_get_uint(get_thread_fast_rng(), 50));
}
