// Test helper: directory fetches that stand in the connection array as the
// directory client leaves them (no socket), each optionally tunnelled
// through a client stream; removed and freed when the helper goes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"

class fake_dir_fetches {
 public:
  fake_dir_fetches() { ensure_event_base(); }
  ~fake_dir_fetches() {
    for (dir_connection_t *conn : conns_) {
      connection_t *base = &conn->base_;
      connection_t *stream = base->linked_conn;
      base->linked_conn = nullptr;
      connection_remove(base);
      connection_free(base);
      if (stream) {
        stream->linked_conn = nullptr;
        connection_free(stream);
      }
    }
  }
  fake_dir_fetches(const fake_dir_fetches &) = delete;
  fake_dir_fetches &operator=(const fake_dir_fetches &) = delete;

  // A fetch of RESOURCE for PURPOSE in STATE.
  dir_connection_t *add(uint8_t purpose, const char *resource,
                        uint8_t state = DIR_CONN_STATE_CLIENT_READING) {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->base_.purpose = purpose;
    conn->base_.state = state;
    conn->base_.linked = 1;
    conn->requested_resource = vek_strdup(resource);
    EXPECT_EQ(0, connection_add(&conn->base_));
    conns_.push_back(conn);
    return conn;
  }
  // Tunnels CONN through a client stream in STREAM_STATE.
  static void tunnel(dir_connection_t *conn, uint8_t stream_state) {
    connection_t *stream = connection_new(CONN_TYPE_AP, AF_INET);
    stream->state = stream_state;
    stream->linked = 1;
    stream->linked_conn = &conn->base_;
    conn->base_.linked_conn = stream;
  }

 private:
  std::vector<dir_connection_t *> conns_;
};
