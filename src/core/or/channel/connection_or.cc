// The type handlers the connection code dispatches to for OR connections:
// new input, flushed output, a completed TCP connect, end of file.
#include "core/or/channel/connection_or.h"

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

void timestamp_channel_active(or_connection_t *conn) {
  // A connection can be without a channel, in which case there is nothing to stamp.
  if (conn->chan) channel_timestamp_active(channel_tls_to_base(conn->chan));
}

// The proxy answered: with its whole answer read, TLS starts. Any byte
// beyond the answer would precede TLS, so it closes the connection.
int process_proxy_answer(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  // Negative means the proxy failed or refused, 0 means its answer is still incomplete and more
  // input is awaited, and a positive result means the tunnel is ready.
  const int r = connection_read_proxy_handshake(base);
  if (r < 0) {
    connection_or_close_for_error(conn, 0);
    return r;
  }
  if (r == 0) return 0;
  vek_assert(base->proxy_state == PROXY_CONNECTED);
  if (buf_datalen(base->inbuf) != 0) {
    log_fn(get_protocol_warning_severity_level(), LD_NET,
           "Found leftover (%d bytes) when transitioning from "
           "PROXY_HANDSHAKING state on %s: closing.",
           int(buf_datalen(base->inbuf)), connection_describe(base));
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  // The 0 makes us the initiating side of TLS, as fits a connection we opened through a proxy.
  if (connection_tls_start_handshake(conn, 0) < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  timestamp_channel_active(conn);
  return 1;
}

// The HAProxy header went out: the proxy forwards what follows, so TLS
// starts now.
int haproxy_header_flushed(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  vek_assert(base->proxy_state == PROXY_HAPROXY_WAIT_FOR_FLUSH);
  // HAProxy sends no reply to its header, so input at this point is handled as a bug on our side
  // and not as a protocol warning.
  IF_BUG_ONCE(buf_datalen(base->inbuf) != 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  base->proxy_state = PROXY_CONNECTED;
  if (connection_tls_start_handshake(conn, 0) < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  return 0;
}

}  // namespace

// The connection state decides who reads the input: the cell parser once the link handshake has
// begun, the proxy reader while a proxy is being negotiated. In the remaining states an empty
// buffer is fine, and a single byte closes the connection.
int connection_or_process_inbuf(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  switch (base->state) {
    case OR_CONN_STATE_VERSIONS_WAIT:
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN:
      return connection_or_process_cells_from_inbuf(conn);
    case OR_CONN_STATE_PROXY_HANDSHAKING:
      return process_proxy_answer(conn);
    default:
      break;
  }
  // Nothing may come before the TLS handshake.
  if (buf_datalen(base->inbuf) != 0) {
    log_fn(get_protocol_warning_severity_level(), LD_NET,
           "Accumulated data (%d bytes) on non-open %s; closing.",
           int(buf_datalen(base->inbuf)), connection_describe(base));
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  return 0;
}

int connection_or_flushed_some(or_connection_t *conn) {
  timestamp_channel_active(conn);
  // Once the output drops below the low-water mark, the scheduler is told that this channel can
  // take more cells. At exactly the mark nothing happens yet, and later flushes bring the check
  // back here.
  if (conn->chan &&
      connection_get_outbuf_len(OR_TO_CONN(conn)) < size_t(or_conn_lowwater))
    scheduler_channel_wants_writes(channel_tls_to_base(conn->chan));
  return 0;
}

int connection_or_finished_flushing(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  assert_connection_ok(base, 0);
  switch (base->state) {
    case OR_CONN_STATE_PROXY_HANDSHAKING:
      // Only HAProxy moves on when its output is flushed. The other proxy types must answer first,
      // and process_proxy_answer starts TLS for them.
      if (conn->proxy_type == PROXY_TYPE_HAPROXY &&
          haproxy_header_flushed(conn) < 0)
        return -1;
      break;
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN:
      break;
    default:
      // This path only reports the error and returns -1; unlike the failures above, it does not
      // close the connection itself.
      log_err(LD_BUG, "Called in unexpected state %d.", int(base->state));
      vek_assert_nonfatal_once(0);
      return -1;
  }
  timestamp_channel_active(conn);
  return 0;
}

int connection_or_finished_connecting(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  vek_assert(base->state == OR_CONN_STATE_CONNECTING);
  log_debug(LD_HANDSHAKE, "connect finished for %s",
            connection_describe(base));
  // With a proxy, the finished TCP connect has reached only the proxy, so its handshake has to run
  // before TLS. Without one, TLS starts directly.
  if (conn->proxy_type != PROXY_TYPE_NONE) {
    if (connection_proxy_connect(base, conn->proxy_type) < 0) {
      connection_or_close_for_error(conn, 0);
      return -1;
    }
    // The state changes before reading starts, so that the proxy's answer goes to
    // process_proxy_answer. Under the connecting state, connection_or_process_inbuf would close
    // the connection on its first byte.
    connection_or_change_state(conn, OR_CONN_STATE_PROXY_HANDSHAKING);
    connection_start_reading(base);
    return 0;
  }
  if (connection_tls_start_handshake(conn, 0) < 0) {
    connection_or_close_for_error(conn, 0);
    return -1;
  }
  return 0;
}

int connection_or_reached_eof(or_connection_t *conn) {
  log_info(LD_OR, "OR connection reached EOF. Closing.");
  // The 1 asks for pending output to be flushed before the close, while the other error paths in
  // these handlers pass 0. The result is 0 because the close is already arranged.
  connection_or_close_for_error(conn, 1);
  return 0;
}
