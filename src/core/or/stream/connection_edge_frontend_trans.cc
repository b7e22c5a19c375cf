// The transparent front end: a connection the packet filter redirected to
// a TransPort was meant for another address; that destination, learnt at
// accept, is the stream's. The application never gets a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

#ifdef __FreeBSD__
#include <net/if.h>
#include <net/pfvar.h>
#include <sys/ioctl.h>
#endif

namespace {

// TransProxyType "ipfw": the firewall kept the destination as our side of
// the socket.
constexpr int TRANS_PROXY_IPFW = 2;

#ifdef __FreeBSD__
// Asks the packet filter where the connection from CLIENT:CLIENT_PORT to
// LOCAL was redirected from.
int pf_original_destination(const connection_t *conn,
                            const sockaddr_storage &local, vek_addr_t *addr,
                            uint16_t *port) {
  // pnl is both question and answer: protocol, direction and the two endpoints go in, and the
  // ioctl fills in rdaddr and rdport. Zeroing it first leaves no stray bytes in the fields not set
  // here.
  pfioc_natlook pnl;
  memset(&pnl, 0, sizeof(pnl));
  pnl.proto = IPPROTO_TCP;
  pnl.direction = PF_OUT;
  if (local.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&local);
    pnl.af = AF_INET;
    // The source is the client and the destination our own end of the socket. conn->port is in
    // host order and needs htons, while the port from getsockname is in network order already and
    // is copied as it is.
    pnl.saddr.v4.s_addr = vek_addr_to_ipv4n(&conn->addr);
    pnl.sport = htons(conn->port);
    pnl.daddr.v4 = sin->sin_addr;
    pnl.dport = sin->sin_port;
  } else if (local.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&local);
    // The 16 bytes copied below exist only for an IPv6 address, so a client address of another
    // family ends the lookup.
    if (BUG(vek_addr_family(&conn->addr) != AF_INET6))
      return -1;
    pnl.af = AF_INET6;
    memcpy(&pnl.saddr.v6, vek_addr_to_in6_addr8(&conn->addr), 16);
    pnl.sport = htons(conn->port);
    pnl.daddr.v6 = sin6->sin6_addr;
    pnl.dport = sin6->sin6_port;
  } else {
    log_warn(LD_NET, "getsockname() gave an unexpected address family (%d)",
             int(local.ss_family));
    return -1;
  }
  const int pf = get_pf_socket();
  if (pf < 0)
    return -1;
  if (ioctl(pf, DIOCNATLOOK, &pnl) < 0) {
    log_warn(LD_NET, "ioctl(DIOCNATLOOK) failed: %s", strerror(errno));
    return -1;
  }
  // The family set before the lookup now tells which member of the rdaddr union to read.
  if (pnl.af == AF_INET) {
    vek_addr_from_ipv4n(addr, pnl.rdaddr.v4.s_addr);
  } else if (pnl.af == AF_INET6) {
    vek_addr_from_in6(addr, &pnl.rdaddr.v6);
  } else {
    vek_assert_nonfatal_once(0);
    return -1;
  }
  *port = ntohs(pnl.rdport);
  return 0;
}
#endif

// The redirected connection's original destination, as "address" and
// port in REQ.
int fetch_original_destination(connection_t *conn, socks_request_t *req) {
  // sockaddr_storage is large enough for either address family, which is not known until
  // getsockname has filled it in.
  sockaddr_storage local;
  socklen_t len = sizeof(local);
  memset(&local, 0, sizeof(local));
  if (getsockname(conn->s, reinterpret_cast<sockaddr *>(&local), &len) < 0) {
    log_warn(LD_NET, "getsockname() to determine transocks destination "
                     "failed: %s",
             strerror(errno));
    return -1;
  }
  vek_addr_t addr;
  uint16_t port = 0;
  // With ipfw the local address just read is itself the destination. Otherwise the redirection has
  // to be looked up: through pf on FreeBSD, where the local address is part of the key, and from
  // the socket elsewhere.
  if (get_options()->TransProxyType_ == TRANS_PROXY_IPFW) {
    if (vek_addr_from_sockaddr(&addr, reinterpret_cast<sockaddr *>(&local),
                               &port) < 0) {
      vek_assert_nonfatal_once(0);
      return -1;
    }
  } else {
#ifdef __FreeBSD__
    if (pf_original_destination(conn, local, &addr, &port) < 0)
      return -1;
#else
    if (get_original_destination(conn->s, &addr, &port) < 0)
      return -1;
#endif
  }
  const bool decorate = get_options()->TransProxyType_ != TRANS_PROXY_IPFW;
  // The port is stored only once the address has been written as text, so a failure here leaves
  // req->port untouched and makes the caller close the stream.
  if (!vek_addr_to_str(req->address, &addr, sizeof(req->address), decorate))
    return -1;
  req->port = port;
  return 0;
}

}  // namespace

// Unlike the other front ends this reads nothing from the client: the destination comes from the
// system, so one call either hands the stream on or closes it, and there is no waiting for more
// data.
int connection_ap_process_transparent(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  socks_request_t *req = conn->socks_request;
  vek_assert(base->type == CONN_TYPE_AP);
  vek_assert(req);
  // Command and has_finished are set before the lookup, so a stream closed because the lookup
  // failed is already marked as needing no reply.
  req->command = SOCKS_COMMAND_CONNECT;
  req->has_finished = 1;  // a transparent client never hears back
  log_debug(LD_APP, "entered.");
  if (fetch_original_destination(base, req) < 0) {
    log_warn(LD_APP, "Fetching original destination failed. Closing.");
    connection_mark_unattached_ap(conn,
                                  END_STREAM_REASON_CANT_FETCH_ORIG_DEST);
    return -1;
  }
  // Announced only now, when req holds the destination, and before the attach call, which may go
  // on to close the stream.
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}
