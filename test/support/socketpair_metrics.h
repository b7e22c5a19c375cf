// Test helper: a metrics connection in the connection array on one end of
// a fresh socket pair, for tests, fuzz harnesses and benchmarks that feed
// its input buffer and read its output buffer directly. Header-only;
// links vek_daemon and vek_net.
#pragma once

#include <sys/socket.h>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

// A nonblocking metrics connection whose peer address is PEER_ADDR, added
// to the connection array. The other end of the pair stays open unread.
// nullptr when no socket pair can be made.
inline connection_t *socketpair_metrics_conn(const char *peer_addr,
                                             int *peer = nullptr) {
  int fds[2];
  if (vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  set_socket_nonblocking(fds[0]);
  connection_t *conn = connection_new(CONN_TYPE_METRICS, AF_INET);
  conn->s = fds[0];
  vek_addr_parse(&conn->addr, peer_addr);
  connection_add(conn);
  if (peer)
    *peer = fds[1];
  return conn;
}
