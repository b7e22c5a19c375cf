// The TLS handshake of an OR connection, on either side. Nothing is read
// or written on the link before it.
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/channel/command.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/socket.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/vektls.h"

namespace {

// An accepted connection gets its incoming channel, queued on the one TLS
// channel listener.
void hand_to_listener(or_connection_t *conn) {
  vek_assert(!conn->chan);
  channel_listener_t *listener = channel_tls_get_listener();
  if (!listener) {
    listener = channel_tls_start_listener();
    command_setup_listener(listener);
  }
  channel_t *chan = channel_tls_handle_incoming(conn);
  channel_listener_queue_incoming(listener, chan);
}

// The initiator finished TLS: the v3 link handshake starts with our
// VERSIONS.
int launch_v3_or_handshake(or_connection_t *conn) {
  vek_assert(connection_or_nonopen_was_started_here(conn));
  circuit_build_times_network_is_live(get_circuit_build_times_mutable());
  connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
  if (connection_init_or_handshake_state(conn, 1) < 0) return -1;
  return connection_or_send_versions(conn, 1);
}

}  // namespace

int connection_tls_start_handshake(or_connection_t *conn, int receiving) {
  connection_t *base = OR_TO_CONN(conn);
  if (receiving) hand_to_listener(conn);
  vek_assert(!conn->tls);
  // The session exists before the state that requires it. Without a
  // context for our side (no relay keys yet) there is no session to make:
  // the link fails rather than the process.
  if (vek_tls_context_get(receiving))
    conn->tls = vek_tls_new(int(base->s), receiving);
  if (!conn->tls) {
    log_warn(LD_OR, "vek_tls_new failed. Closing.");
    // An accepted link has no state yet; without a session it may only
    // be in the first one while it closes.
    if (base->state == 0) base->state = OR_CONN_STATE_CONNECTING;
    return -1;
  }
  connection_or_change_state(conn, OR_CONN_STATE_TLS_HANDSHAKING);
  vek_tls_set_logged_address(conn->tls, connection_describe_peer(base));
  connection_start_reading(base);
  log_debug(LD_HANDSHAKE, "starting TLS handshake on fd %d", int(base->s));
  if (!receiving && connection_tls_continue_handshake(conn) < 0) return -1;
  return 0;
}

int connection_tls_continue_handshake(or_connection_t *conn) {
  check_no_tls_errors();
  vek_assert(conn->base_.state == OR_CONN_STATE_TLS_HANDSHAKING);
  const int result = vek_tls_handshake(conn->tls);
  switch (result) {
    case VEK_TLS_DONE:
      if (!vek_tls_is_server(conn->tls)) return launch_v3_or_handshake(conn);
      log_debug(LD_OR,
                "Done with initial SSL handshake (server-side). Expecting "
                "VERSIONS cell");
      connection_or_change_state(conn, OR_CONN_STATE_VERSIONS_WAIT);
      connection_stop_writing(OR_TO_CONN(conn));
      connection_start_reading(OR_TO_CONN(conn));
      return 0;
    case VEK_TLS_CLOSE:
      conn->last_tls_error = VEK_TLS_CLOSE;
      log_info(LD_OR, "tls closed. breaking connection.");
      return -1;
    case VEK_TLS_WANTREAD:
      log_debug(LD_OR, "wanted read");
      return 0;
    case VEK_TLS_WANTWRITE:
      connection_start_writing(OR_TO_CONN(conn));
      log_debug(LD_OR, "wanted write");
      return 0;
    default:
      break;
  }
  if (result >= VEK_TLS_ERROR_MISC && result <= VEK_TLS_ERROR_TIMEOUT) {
    conn->last_tls_error = result;
    log_info(LD_OR, "tls error [%s]. breaking connection.",
             vek_tls_err_to_string(result));
    return -1;
  }
  return 0;
}
