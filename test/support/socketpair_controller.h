// Test helper: a control connection in the connection array on one end of
// a fresh socket pair, for tests, fuzz harnesses and benchmarks that feed
// its input buffer and read its output buffer directly. Header-only;
// links vek_daemon and vek_net.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core/mainloop/connection.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "lib/net/socket.h"

// A nonblocking control connection in STATE, added to the connection
// array. The other end of the pair goes to *PEER, or stays open unread
// when PEER is null. nullptr when no socket pair can be made.
inline control_connection_t *socketpair_controller(uint8_t state,
                                                   int *peer = nullptr) {
  int fds[2];
  if (vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  set_socket_nonblocking(fds[0]);
  control_connection_t *conn = control_connection_new(AF_UNIX);
  conn->base_.s = fds[0];
  conn->base_.state = state;
  connection_add(&conn->base_);
  if (peer)
    *peer = fds[1];
  return conn;
}
