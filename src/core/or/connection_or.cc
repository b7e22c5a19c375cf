// What the connection code needs of OR connections before the link
// protocol exists.
#include "core/or/connection_or.h"

#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/cell_st.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/congestion_control_common.h"
#include "core/or/conn_type.h"
#include "core/or/or_connection_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/routerlist.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/vektls.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Closes OR connections, keeps their identity and state fields, and packs cells into their output
// buffers. Both closing calls end in mark_for_close. The two cell writers append to outbuf and
// then turn writing on, while connection_or_num_cells_writeable measures that same buffer to say
// how many more fixed cells to queue. Attempts to set up a link fail at once, and state changes
// and errors are passed to the channel when the connection has one.
int connection_or_process_inbuf(or_connection_t *) { return 0; }
int connection_or_flushed_some(or_connection_t *) { return 0; }
int connection_or_finished_flushing(or_connection_t *) { return 0; }
int connection_or_finished_connecting(or_connection_t *) { return 0; }

void connection_or_note_establishment_failure(or_connection_t *) {}

int connection_or_reached_eof(or_connection_t *conn) {
  log_info(LD_OR, "OR connection reached EOF. Closing.");
  // Flushing is requested because end of file only says the peer has stopped sending; output
  // already queued may still be delivered.
  connection_or_close_for_error(conn, 1);
  return 0;
}

void connection_or_about_to_close(or_connection_t *) {}

namespace {

void mark_for_close(or_connection_t *conn, int flush) {
  connection_t *base = OR_TO_CONN(conn);
  connection_mark_for_close_internal(base);
  // The flag is set but never cleared here, so a later close without flush does not cancel an
  // earlier request to hold the connection open.
  if (flush)
    base->hold_open_until_flushed = 1;
}

}  // namespace

void connection_or_close_normally(or_connection_t *conn, int flush) {
  mark_for_close(conn, flush);
}

void connection_or_close_for_error(or_connection_t *conn, int flush) {
  // This check, made before the mark changes the connection, is the only difference from the
  // normal close.
  assert_connection_ok(OR_TO_CONN(conn), 0);
  mark_for_close(conn, flush);
}

void connection_or_connect_failed(or_connection_t *, int, const char *) {}

void connection_or_write_cell_to_buf(const cell_t *cell,
                                     or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  // A cell for a connection already marked for close is dropped silently; the caller gets no sign
  // of it.
  if (base->marked_for_close) return;
  // The circuit id goes first, most significant byte first.
  char packed[4 + 1 + CELL_PAYLOAD_SIZE];
  // The array is sized for the wide form. With a 2-byte id its last two bytes stay unused, and the
  // length given to buf_add leaves them out.
  const size_t id_len = conn->wide_circ_ids ? 4 : 2;
  size_t pos = 0;
  // Testing i before decrementing lets the unsigned counter stop cleanly after 0. A narrow id
  // 0x1234 is written as 12 34; bits above the low 16 would be lost.
  for (size_t i = id_len; i-- > 0;)
    packed[pos++] = static_cast<char>((cell->circ_id >> (8 * i)) & 0xff);
  packed[pos++] = static_cast<char>(cell->command);
  memcpy(packed + pos, cell->payload, CELL_PAYLOAD_SIZE);
  buf_add(base->outbuf, packed, pos + CELL_PAYLOAD_SIZE);
  connection_start_writing(base);
}

void connection_or_clear_identity(or_connection_t *conn) {
  vek_assert(conn);
  memset(conn->identity_digest, 0, sizeof(conn->identity_digest));
}

void connection_or_clear_identity_map(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    // The array holds connections of other types too, so the type must be tested before
    // TO_OR_CONN.
    if (conn->type == CONN_TYPE_OR)
      connection_or_clear_identity(TO_OR_CONN(conn));
  }
}

void connection_or_set_canonical(or_connection_t *conn, int is_canonical) {
  conn->is_canonical = is_canonical ? 1 : 0;
}

const ed25519_public_key_t *connection_or_get_alleged_ed25519_id(
    const or_connection_t *) {
  return nullptr;
}

// The link-handshake state: so far only who started the link.
struct or_handshake_state_t {
  int started_here;
};

int connection_init_or_handshake_state(or_connection_t *conn,
                                       int started_here) {
  // A repeated call keeps the first state, ignores the new started_here and still returns 0.
  if (conn->handshake_state) {
    log_warn(LD_BUG, "Duplicate call to connection_init_or_handshake_state!");
    return 0;
  }
  conn->handshake_state = static_cast<or_handshake_state_t *>(
      vek_malloc_zero(sizeof(or_handshake_state_t)));
  conn->handshake_state->started_here = started_here;
  return 0;
}

void or_handshake_state_free_(or_handshake_state_t *state) { vek_free(state); }

void or_handshake_state_record_cell(or_connection_t *, or_handshake_state_t *,
                                    const cell_t *, int) {}
void or_handshake_state_record_var_cell(or_connection_t *,
                                        or_handshake_state_t *,
                                        const var_cell_t *, int) {}

bool connection_or_nonopen_was_started_here(or_connection_t *conn) {
  // The sources are tried in order: without TLS the link counts as ours, then the handshake state
  // decides if there is one, and last the TLS role, where being the client means we started it.
  if (!conn->tls) return true;
  if (conn->handshake_state) return conn->handshake_state->started_here;
  return !vek_tls_is_server(conn->tls);
}

void connection_or_change_state(or_connection_t *conn, uint8_t state) {
  // The new state is stored first, so a channel handler that looks at the connection already sees
  // it.
  conn->base_.state = state;
  if (conn->chan)
    channel_tls_handle_state_change_on_orconn(conn->chan, conn, state);
}

or_connection_t *connection_or_connect(const vek_addr_t *, uint16_t,
                                       const char *,
                                       const ed25519_public_key_t *,
                                       channel_tls_t *, int) {
  return nullptr;
}

int connection_or_num_cells_writeable(or_connection_t *conn) {
  const size_t cell_size = conn->wide_circ_ids ? 514 : 512;
  const size_t queued = buf_datalen(conn->base_.outbuf);
  const size_t highwater = size_t(or_conn_highwater);
  // Returning early also keeps the unsigned subtraction below from wrapping when the buffer is
  // past the mark.
  if (queued >= highwater) return 0;
  // Rounds up, so the last cell may cross the mark by less than one cell. With 1000 bytes of room
  // and 514-byte cells, (1000 + 513) / 514 gives 2.
  const size_t n = (highwater - queued + cell_size - 1) / cell_size;
  return n > size_t(INT32_MAX) ? INT32_MAX : int(n);
}

void connection_or_write_var_cell_to_buf(const var_cell_t *cell,
                                         or_connection_t *conn) {
  vek_assert(cell);
  vek_assert(conn);
  // Circuit id (4 or 2 bytes), command, payload length; most significant
  // byte first.
  char header[7];
  // The header takes 4 + 1 + 2 = 7 bytes with a wide id and 5 with a narrow one.
  const size_t id_len = conn->wide_circ_ids ? 4 : 2;
  size_t pos = 0;
  for (size_t i = id_len; i-- > 0;)
    header[pos++] = static_cast<char>((cell->circ_id >> (8 * i)) & 0xff);
  header[pos++] = static_cast<char>(cell->command);
  // A payload of 300 bytes, 0x012c, is announced as 01 2c. The payload must be appended right
  // after the header, since the reader finds the cell's end from this length.
  header[pos++] = static_cast<char>(cell->payload_len >> 8);
  header[pos++] = static_cast<char>(cell->payload_len & 0xff);
  connection_t *base = OR_TO_CONN(conn);
  buf_add(base->outbuf, header, pos);
  buf_add(base->outbuf, reinterpret_cast<const char *>(cell->payload),
          cell->payload_len);
  connection_start_writing(base);
}

void connection_or_event_status(or_connection_t *conn,
                                or_conn_status_event_t status, int reason) {
  control_event_or_conn_status(conn, status, reason);
}

int connection_tls_start_handshake(or_connection_t *conn, int receiving) {
  (void)receiving;
  // Without a TLS object the link may only be in its first state.
  conn->base_.state = OR_CONN_STATE_CONNECTING;
  log_info(LD_OR, "No relay links yet: closing the link on fd %d.",
           conn->base_.s);
  return -1;
}

int connection_or_get_num_circuits(const or_connection_t *conn) {
  (void)conn;  // circuits need channels, which arrive with the link protocol
  return 0;
}

bool connection_or_digest_is_known_relay(const char *id_digest) {
  // The router lookup runs only when the consensus has no entry; either one is enough.
  return router_get_consensus_status_by_id(id_digest) ||
         router_get_by_id_digest(id_digest);
}

time_t connection_or_client_used(const or_connection_t *) { return 0; }

void connection_or_notify_error(or_connection_t *conn, int, const char *) {
  vek_assert(conn);
  if (conn->chan) {
    channel_t *chan = channel_tls_to_base(conn->chan);
    // A channel already closed or in error is left alone, so repeated error reports do not close
    // it twice.
    if (!channel_is_closed_or_error(chan)) channel_close_for_error(chan);
  }
}

int connection_tls_continue_handshake(or_connection_t *) { return -1; }

void connection_or_update_token_buckets(smartlist_t *, const or_options_t *) {}
