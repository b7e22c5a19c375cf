// Launching an outgoing OR connection for a TLS channel: never to
// ourselves, not again within a minute of a failure, through the
// configured outbound proxy when there is one.
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_proxy.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/client/bridges.h"
#include "feature/control/control_events.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

namespace {

// Refuses when either identity is ours, so one matching key is enough even if the other is absent
// or different. It runs before any connection object exists, which leaves the caller nothing to
// free.
bool connecting_to_myself(const char *id_digest,
                          const ed25519_public_key_t *ed_id) {
  // Outside server mode neither identity is compared and the connect goes ahead.
  if (!server_mode(get_options())) return false;
  if (router_digest_is_me(id_digest)) {
    log_info(LD_PROTOCOL, "Client asked me to connect to myself. Refusing.");
    return true;
  }
  // The Ed25519 identity is optional here: with a null ed_id the RSA digest alone decides.
  if (ed_id && router_ed25519_id_is_me(ed_id)) {
    log_info(LD_PROTOCOL,
             "Client asked me to connect to myself by Ed25519 identity. "
             "Refusing.");
    return true;
  }
  return false;
}

// Needs conn->chan still linked, so it has to run before CONN is freed. A connection without a
// channel has nothing to cancel.
void release_conn_guard(or_connection_t *conn) {
  if (conn->chan)
    channel_note_establishment_cancelled(channel_tls_to_base(conn->chan));
}

// The state changes before the status goes out, so whoever hears LAUNCHED finds the connection in
// CONNECTING. The state change also reaches the channel, but only if conn->chan was set
// beforehand.
void launched(or_connection_t *conn) {
  connection_or_change_state(conn, OR_CONN_STATE_CONNECTING);
  connection_or_event_status(conn, OR_CONN_EVENT_LAUNCHED, 0);
}

// The proxy address could not be found: the launch is reported, then
// given up.
void proxy_missing(or_connection_t *conn) {
  connection_t *base = OR_TO_CONN(conn);
  // No socket has been opened at this point. LAUNCHED is still published so that the bootstrap
  // problem below follows a launch. The caller frees CONN afterwards, so everything here may still
  // use it.
  release_conn_guard(conn);
  launched(conn);
  // The bridge is looked up by the peer's own address and port. A null result means no transport
  // name is known for it, and then only the general warning is logged, with no bootstrap problem.
  const char *transport =
      find_transport_name_by_bridge_addrport(&base->addr, base->port);
  if (transport) {
    log_warn(LD_GENERAL,
             "We were supposed to connect to bridge '%s' using pluggable "
             "transport '%s', but we can't find a pluggable transport proxy "
             "supporting '%s'. This can happen if you haven't provided a "
             "ClientTransportPlugin line, or if your pluggable transport "
             "proxy stopped running.",
             fmt_addrport(&base->addr, base->port), transport, transport);
    control_event_bootstrap_prob_or("Can't connect to bridge",
                                    END_OR_CONN_REASON_PT_MISSING, conn);
  } else {
    log_warn(LD_GENERAL,
             "Tried to connect to %s through a proxy, but the proxy address "
             "could not be found.",
             fmt_addrport(&base->addr, base->port));
  }
}

// Starts the non-blocking connect to ADDR:PORT (the peer or its proxy).
// CONN on success; null, with CONN freed or marked, on failure.
or_connection_t *start_connect(or_connection_t *conn, const vek_addr_t *addr,
                               uint16_t port) {
  connection_t *base = OR_TO_CONN(conn);
  int socket_error = 0;
  // Three outcomes: -1 is an immediate failure with socket_error filled in, 0 means the connect is
  // still in progress, and anything else means it is already complete.
  switch (connection_connect(base, base->address, addr, port,
                             &socket_error)) {
    case -1:
      release_conn_guard(conn);
      // The failure is reported while CONN still exists; freeing it has to come last.
      connection_or_connect_failed(conn,
                                   errno_to_orconn_end_reason(socket_error),
                                   strerror(socket_error));
      connection_free(base);
      return nullptr;
    case 0:
      // A pending non-blocking connect shows its completion by the socket becoming writable, so
      // write events are needed even though nothing is queued yet.
      connection_watch_events(base, READ_EVENT | WRITE_EVENT);
      return conn;
    default:
      // The connect completed at once, so the next stage runs here instead of from the event loop.
      // When it fails, CONN is not freed in this function, and the caller gets null and must not
      // use CONN again.
      if (connection_or_finished_connecting(conn) < 0) return nullptr;
      return conn;
  }
}

}  // namespace

// Works in a fixed order: refuse ourselves, build and link the connection, refuse a recent
// failure, find the proxy, announce the launch, then connect. Null means no usable connection came
// out of it.
or_connection_t *connection_or_connect(const vek_addr_t *addr, uint16_t port,
                                       const char *id_digest,
                                       const ed25519_public_key_t *ed_id,
                                       channel_tls_t *chan,
                                       int for_origin_circuits) {
  vek_assert(addr && id_digest);
  if (connecting_to_myself(id_digest, ed_id)) return nullptr;

  or_connection_t *conn =
      or_connection_new(CONN_TYPE_OR, vek_addr_family(addr));
  connection_t *base = OR_TO_CONN(conn);
  conn->used_for_origin_circuits = for_origin_circuits ? 1 : 0;
  // Both directions are linked before any state change, because launched() passes the new state on
  // through conn->chan.
  if (chan) {
    conn->chan = chan;
    chan->conn = conn;
  }
  // Has to precede the recent-failure test, which matches on the identity, address and port stored
  // here.
  connection_or_init_conn_from_address(conn, addr, port, id_digest, ed_id, 1);

  if (connection_or_failed_recently(conn)) {
    log_info(LD_GENERAL, "Can't connect to %s because we failed earlier. "
             "Refusing.", connection_describe_peer(base));
    // Given up before launched(), so this refusal publishes neither a state nor a status.
    connection_free(base);
    return nullptr;
  }
  conn->is_outgoing = 1;

  vek_addr_t proxy_addr;
  uint16_t proxy_port = 0;
  int proxy_type = PROXY_TYPE_NONE;
  int is_pt = 0;
  if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, &is_pt,
                         base) < 0) {
    proxy_missing(conn);
    connection_free(base);
    return nullptr;
  }
  // The proxy fields are filled in before launched(), since the published state message reads
  // proxy_type and uses_pluggable_transport.
  conn->proxy_type = unsigned(proxy_type);
  vek_addr_t connect_addr;
  uint16_t connect_port = port;
  // Starts as the peer's address and is replaced only when a proxy is used. With peer port 9001
  // and proxy port 1080, the socket goes to 1080, while the port handed to the connection above
  // stays 9001.
  vek_addr_copy(&connect_addr, addr);
  if (proxy_type != PROXY_TYPE_NONE) {
    vek_addr_copy(&connect_addr, &proxy_addr);
    connect_port = proxy_port;
    base->proxy_state = PROXY_INFANT;
    conn->uses_pluggable_transport = is_pt ? 1 : 0;
  }
  // Must come before start_connect(), which can fail or finish within the call; otherwise a
  // failure or a later state could be published ahead of the launch.
  launched(conn);
  return start_connect(conn, &connect_addr, connect_port);
}
