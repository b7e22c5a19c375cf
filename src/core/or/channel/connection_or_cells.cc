// Cells in and out of an OR connection's buffers. Fixed cells pass
// through stack buffers: no allocation per fixed cell.
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/proto_cell.h"
#include "core/proto/var_cell.h"
#include "feature/stats/rephist.h"
#include "core/mainloop/connection.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"

namespace {

// Moves cells between an OR connection's buffers and the channel layer. Inbound, a loop takes one
// cell at a time from the inbuf, notes the sign of life and hands the cell to the TLS channel's
// handlers, until the next cell is incomplete. Outbound, a cell is packed, queued on the outbuf,
// counted for the padding statistics and, during the v3 handshake, added to the transcript digest.
// The width of circuit IDs on the connection sets the wire size in both directions.
channel_t *cells_channel_of(or_connection_t *conn) {
  return conn->chan ? channel_tls_to_base(conn->chan) : nullptr;
}

// Bytes arrived from the peer: the link and the network are alive.
void note_cell_arrived(or_connection_t *conn) {
  if (channel_t *chan = cells_channel_of(conn)) channel_timestamp_active(chan);
  circuit_build_times_network_is_live(get_circuit_build_times_mutable());
}

// One step of the cell loop: 1 when a cell was handed on, 0 when the
// next cell is not complete yet.
int process_one_cell(or_connection_t *conn) {
  buf_t *inbuf = conn->base_.inbuf;
  var_cell_t *var_cell = nullptr;
  // A true result with a null var_cell means that a variable-length cell has begun but is not
  // whole. The step must stop there: going on would read its first bytes as a fixed cell.
  if (fetch_var_cell_from_buf(inbuf, &var_cell, conn->link_proto)) {
    if (!var_cell) return 0;
    note_cell_arrived(conn);
    channel_tls_handle_var_cell(var_cell, conn);
    // The cell is freed as soon as the handler returns, so a handler must copy what it wants to
    // keep.
    var_cell_free(var_cell);
    return 1;
  }
  // Read again for each cell, so a width changed by the handler of one cell already applies to the
  // next.
  const bool wide = conn->wide_circ_ids;
  const size_t cell_size = get_cell_network_size(wide);
  if (buf_datalen(inbuf) < cell_size) return 0;
  note_cell_arrived(conn);
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  buf_get_bytes(inbuf, reinterpret_cast<char *>(wire), cell_size);
  cell_t cell;
  cell_unpack(&cell, wire, wide);
  channel_tls_handle_cell(&cell, conn);
  return 1;
}

}  // namespace

int connection_or_process_cells_from_inbuf(or_connection_t *conn) {
  // Handlers may close the connection; they then ignore further cells.
  do {
    log_debug(LD_OR, "%d: starting, inbuf_datalen %d (%d pending in tls object).",
              int(conn->base_.s), int(buf_datalen(conn->base_.inbuf)),
              conn->tls ? vek_tls_get_pending_bytes(conn->tls) : 0);
  } while (process_one_cell(conn));
  // The result is 0 in every case; an incomplete cell simply stays in the inbuf for the next call.
  return 0;
}

void connection_or_write_cell_to_buf(const cell_t *cell,
                                     or_connection_t *conn) {
  vek_assert(cell && conn);
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  const bool wide = conn->wide_circ_ids;
  cell_pack(wire, cell, wide);
  const bool padding = cell->command == CELL_PADDING;
  rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  if (padding) rep_hist_padding_count_write(PADDING_TYPE_CELL);
  connection_write_to_buf(reinterpret_cast<const char *>(wire),
                     get_cell_network_size(wide), OR_TO_CONN(conn));
  if (channel_t *chan = cells_channel_of(conn)) {
    channel_timestamp_active(chan);
    // The "enabled" counters cover just the channels that negotiated padding, while the totals
    // above cover all fixed cells written here.
    if (chan->padding_negotiated) {
      rep_hist_padding_count_write(PADDING_TYPE_ENABLED_TOTAL);
      if (padding) rep_hist_padding_count_write(PADDING_TYPE_ENABLED_CELL);
    }
  }
  // The recorder logs a bug warning for a fixed cell sent while the sent-cells digest is still
  // being recorded, as our side of that transcript should hold variable-length cells only.
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3)
    or_handshake_state_record_cell(conn, conn->handshake_state, cell, 0);
}

void connection_or_write_var_cell_to_buf(const var_cell_t *cell,
                                         or_connection_t *conn) {
  vek_assert(cell && conn);
  uint8_t header[VAR_CELL_MAX_HEADER_SIZE];
  const size_t n = var_cell_pack_header(cell, header, conn->wide_circ_ids);
  connection_write_to_buf(reinterpret_cast<const char *>(header), n,
                     OR_TO_CONN(conn));
  // Header and payload are two writes, but nothing may be queued between them: the peer reads them
  // as one cell.
  connection_write_to_buf(reinterpret_cast<const char *>(cell->payload),
                     cell->payload_len, OR_TO_CONN(conn));
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3)
    or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 0);
  rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  if (channel_t *chan = cells_channel_of(conn)) channel_timestamp_active(chan);
}

int connection_or_num_cells_writeable(or_connection_t *conn) {
  const size_t len = connection_get_outbuf_len(OR_TO_CONN(conn));
  const size_t high = size_t(or_conn_highwater);
  // Also keeps the unsigned subtraction below from wrapping.
  if (len >= high) return 0;
  const size_t cell_size = get_cell_network_size(conn->wide_circ_ids);
  // Rounded up, so the last cell may pass the mark. With a mark of 32768, 32000 bytes queued and
  // cells of 514, the 768 free bytes give (768 + 513) / 514 = 2 cells, which fill the buffer to
  // 33028.
  return int((high - len + cell_size - 1) / cell_size);
}
