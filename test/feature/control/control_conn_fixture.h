// Test helper: a control connection in the connection array on one end of
// a socket pair, fed by putting bytes in its input buffer and calling its
// input handler, and read from its output buffer before any of it is
// sent.
#pragma once

#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/loop_fixture.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/net/socket.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"
#include "support/socketpair_controller.h"

class ControlConnTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    conn = new_conn();
  }
  void TearDown() override {
    LoopTest::TearDown();
    for (int fd : peers_)
      vek_close_socket(fd);
  }
  // A further connection waiting for authentication.
  control_connection_t *new_conn() {
    int peer = -1;
    control_connection_t *c =
        socketpair_controller(CONTROL_CONN_STATE_NEEDAUTH, &peer);
    EXPECT_NE(nullptr, c);
    peers_.push_back(peer);
    peer_of_[c] = peer;
    return c;
  }
  // BYTES arrive in one read.
  void feed(const std::string &bytes, control_connection_t *c = nullptr) {
    c = c ? c : conn;
    buf_add(c->base_.inbuf, bytes.data(), bytes.size());
    connection_control_process_inbuf(c);
  }
  // What the connection has written so far and not yet sent (then
  // forgotten).
  std::string output(control_connection_t *c = nullptr) {
    c = c ? c : conn;
    std::string out = buf_contents(c->base_.outbuf);
    buf_drain(c->base_.outbuf, out.size());
    return out;
  }
  // What the connection has sent to its peer so far (then forgotten).
  std::string received(control_connection_t *c = nullptr) {
    const int fd = peer_of_.at(c ? c : conn);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
      out.append(chunk, size_t(n));
    return out;
  }
  void authenticate() { conn->base_.state = CONTROL_CONN_STATE_OPEN; }
  bool marked() const { return conn->base_.marked_for_close; }

  log_capture logs;  // before the connections, which log
  control_connection_t *conn = nullptr;

 private:
  std::vector<int> peers_;
  std::map<control_connection_t *, int> peer_of_;
};
