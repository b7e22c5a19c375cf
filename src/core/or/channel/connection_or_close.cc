// Closing OR connections. A connection is only ever closed together with
// its channel: these operations mark it and tell the channel, and the
// last step before the socket closes reports the final status.
#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "lib/err/util_bug.h"
#include "lib/string/util_string.h"
#include "lib/tls/vektls.h"

namespace {

// CONN's channel unless it is closing, closed or in error already.
channel_t *live_channel(or_connection_t *conn) {
  if (!conn->chan) return nullptr;
  channel_t *chan = channel_tls_to_base(conn->chan);
  switch (chan->state) {
    // A channel in one of these states is already going down. Hiding it from the callers keeps
    // them from closing it a second time.
    case CHANNEL_STATE_CLOSING:
    case CHANNEL_STATE_CLOSED:
    case CHANNEL_STATE_ERROR:
      return nullptr;
    default:
      return chan;
  }
}

void mark_for_close(or_connection_t *conn, int flush) {
  connection_t *base = OR_TO_CONN(conn);
  connection_mark_for_close_internal(base);
  // connection_or_about_to_close reads this flag again when it picks the reason for the CLOSED
  // event.
  if (flush) base->hold_open_until_flushed = 1;
}

// The status of a connection that dies before opening, when we made it.
void report_failure_before_open(or_connection_t *conn) {
  connection_or_note_state_when_broken(conn);
  // Relies on the numeric order of the states. Earlier deaths are counted above but raise no
  // FAILED event here; for a failed connect, connection_or_connect_failed sends it.
  if (conn->base_.state < OR_CONN_STATE_TLS_HANDSHAKING) return;
  const int reason = tls_error_to_orconn_end_reason(conn->last_tls_error);
  connection_or_event_status(conn, OR_CONN_EVENT_FAILED, reason);
  if (authdir_mode_tests_reachability(get_options())) return;
  const char *warning = nullptr;
  // The TLS library's own message is preferred for a TLS error; with no TLS object or no message,
  // the text of the reason stands in.
  if (reason == END_OR_CONN_REASON_TLS_ERROR && conn->tls)
    warning = vek_tls_get_last_error_msg(conn->tls);
  if (!warning) warning = orconn_end_reason_to_control_string(reason);
  control_event_bootstrap_prob_or(warning, reason, conn);
}

}  // namespace

// Tells the channel whether its setup failed or was merely cancelled. Failure needs an outgoing
// connection, not yet marked for close, in a state from CONNECTING to OR_HANDSHAKING_V3; anything
// else, such as an incoming or an open one, counts as cancelled. Call it before marking the
// connection, or a real failure is taken for a cancellation.
void connection_or_note_establishment_failure(or_connection_t *conn) {
  if (!conn->chan) return;
  channel_t *chan = channel_tls_to_base(conn->chan);
  const uint8_t state = conn->base_.state;
  if (conn->is_outgoing && !conn->base_.marked_for_close &&
      state >= OR_CONN_STATE_CONNECTING &&
      state <= OR_CONN_STATE_OR_HANDSHAKING_V3)
    channel_note_establishment_failure(chan);
  else
    channel_note_establishment_cancelled(chan);
}

void connection_or_close_normally(or_connection_t *conn, int flush) {
  mark_for_close(conn, flush);
  if (channel_t *chan = live_channel(conn))
    channel_close_from_lower_layer(chan);
}

void connection_or_close_for_error(or_connection_t *conn, int flush) {
  assert_connection_ok(OR_TO_CONN(conn), 0);
  // Must come before mark_for_close, which would turn this failure into a cancellation.
  connection_or_note_establishment_failure(conn);
  mark_for_close(conn, flush);
  if (channel_t *chan = live_channel(conn)) channel_close_for_error(chan);
}

// Reports an error to the channel but does not mark the connection itself, unlike
// connection_or_close_for_error. A connection still in CONNECTING also goes through
// connection_or_connect_failed, which may enter it in the failure cache.
void connection_or_notify_error(or_connection_t *conn, int reason,
                                const char *msg) {
  vek_assert(conn);
  connection_or_note_establishment_failure(conn);
  if (conn->base_.state == OR_CONN_STATE_CONNECTING)
    connection_or_connect_failed(conn, reason, msg);
  if (channel_t *chan = live_channel(conn)) channel_close_for_error(chan);
}

void connection_or_about_to_close(or_connection_t *conn) {
  if (conn->chan) {
    // The channel hears of the close while both are still linked. Then the pointers are cut on
    // both sides, so neither object is left pointing at the other once one is freed.
    channel_closed(channel_tls_to_base(conn->chan));
    conn->chan->conn = nullptr;
    conn->chan = nullptr;
  }
  if (conn->base_.state == OR_CONN_STATE_OPEN) {
    // The last TLS error gives the reason when the connection was held open for flushing or has an
    // identity; otherwise the reason is plain DONE.
    const bool known = conn->base_.hold_open_until_flushed ||
                       !fast_mem_is_zero(reinterpret_cast<const char *>(
                                             conn->identity_digest),
                                         sizeof(conn->identity_digest));
    const int reason = known
                           ? tls_error_to_orconn_end_reason(conn->last_tls_error)
                           : END_OR_CONN_REASON_DONE;
    connection_or_event_status(conn, OR_CONN_EVENT_CLOSED, reason);
    return;
  }
  // Asked only after the open case has returned. An incoming connection that dies before opening
  // raises no event here.
  if (connection_or_nonopen_was_started_here(conn))
    report_failure_before_open(conn);
}
