// Test helper: connections of any kind put into the connection array the
// way their creators will, with a real (unconnected) socket or as one side
// of a linked pair, on the process's event base, and freed with the array
// at the end of the test.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "support/event_base.h"

class connection_fixture {
 public:
  connection_fixture() { ensure_event_base(); }
  ~connection_fixture() { connection_free_all(); }

  // A connection of TYPE with a socket, in the array.
  connection_t *add(int type) {
    return add_with_socket(connection_new(type, AF_INET));
  }
  // A relay link with a socket, in the array.
  connection_t *add_or() {
    connection_t *conn = OR_TO_CONN(or_connection_new(CONN_TYPE_OR, AF_INET));
    conn->address = vek_strdup("192.0.2.9");
    return add_with_socket(conn);
  }
  // A directory connection with PURPOSE that asked for RESOURCE (may be
  // null), with a socket, in the array.
  connection_t *add_dir(int purpose, const char *resource) {
    dir_connection_t *dir = dir_connection_new(AF_INET);
    first_state(&dir->base_)->purpose = unsigned(purpose) & 31;
    dir->requested_resource = resource ? vek_strdup(resource) : nullptr;
    return add_with_socket(&dir->base_);
  }
  // A connection of TYPE without a socket, one side of a linked pair.
  connection_t *add_linked(int type) {
    connection_t *conn = first_state(connection_new(type, AF_INET));
    conn->linked = 1;
    connection_add(conn);
    return conn;
  }

 private:
  // CONN in the first state of its kind (an exit stream with the first
  // purpose), as its creator leaves it: the consistency checks of closing
  // hold. Tests set other states themselves.
  static connection_t *first_state(connection_t *conn) {
    switch (conn->type) {
      case CONN_TYPE_EXIT:
        conn->state = 1;
        conn->purpose = 1;
        break;
      case CONN_TYPE_AP:
        conn->state = 5;
        break;
      case CONN_TYPE_OR:
      case CONN_TYPE_EXT_OR:
      case CONN_TYPE_DIR:
      case CONN_TYPE_CONTROL:
        conn->state = 1;
        break;
      default:
        break;
    }
    return conn;
  }
  static connection_t *add_with_socket(connection_t *conn) {
    first_state(conn);
    conn->s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(conn->s, 0);
    connection_add(conn);
    return conn;
  }
};
