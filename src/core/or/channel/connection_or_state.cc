// OR-connection states and statuses: every change is published on
// "orconn" and mirrored onto the channel; statuses also go to
// controllers.
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/or/channel/orconn_event.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/vektls.h"

namespace {

// Zero is published when the connection has no channel.
uint64_t channel_gid(const or_connection_t *conn) {
  return conn->chan ? conn->chan->base_.global_identifier : 0;
}

// The proxy kind published: a pluggable transport hides its SOCKS version.
int published_proxy_type(const or_connection_t *conn) {
  if (!conn->uses_pluggable_transport) return conn->proxy_type;
  // A pluggable transport is reached through a proxy, so PROXY_TYPE_NONE would contradict the
  // flag. The assertion is nonfatal and the transport type is published regardless.
  vek_assert_nonfatal(conn->proxy_type != PROXY_TYPE_NONE);
  return PROXY_TYPE_PLUGGABLE;
}

// Reads the state from the connection itself, so the new state must be stored before the call. The
// message is handed to the publisher and not freed here.
void publish_state(const or_connection_t *conn) {
  auto *msg = vek_new_zero<orconn_state_msg_t>();
  msg->gid = conn->base_.global_identifier;
  msg->chan = channel_gid(conn);
  msg->proxy_type = published_proxy_type(conn);
  msg->state = conn->base_.state;
  orconn_state_publish(msg);
}

void publish_status(const or_connection_t *conn, int status, int reason) {
  auto *msg = vek_new_zero<orconn_status_msg_t>();
  msg->gid = conn->base_.global_identifier;
  msg->status = status;
  msg->reason = reason;
  orconn_status_publish(msg);
}

}  // namespace

// Subscribers are told before the channel, and both see the state already stored.
void connection_or_change_state(or_connection_t *conn, uint8_t state) {
  conn->base_.state = state;
  publish_state(conn);
  if (conn->chan)
    channel_tls_handle_state_change_on_orconn(conn->chan, conn, state);
}

void connection_or_event_status(or_connection_t *conn,
                                or_conn_status_event_t status, int reason) {
  publish_status(conn, status, reason);
  control_event_or_conn_status(conn, status, reason);
}

// Uses the best evidence available at each stage: no TLS session counts as started here, then the
// handshake state's own record decides, then the TLS role.
bool connection_or_nonopen_was_started_here(or_connection_t *conn) {
  vek_assert(conn->base_.type == CONN_TYPE_OR ||
             conn->base_.type == CONN_TYPE_EXT_OR);
  if (!conn->tls) return true;
  if (conn->handshake_state) return conn->handshake_state->started_here;
  // With no handshake state, being the TLS client means we opened the connection.
  return !vek_tls_is_server(conn->tls);
}
