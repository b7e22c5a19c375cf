// Test helper: connections of any kind put into the connection array the
// way their creators will, with a real (unconnected) socket or as one side
// of a linked pair, and freed with the array at the end of the test.
// Relay links and directory connections get their own records, which
// connection_new does not make yet.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/or_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"

class connection_fixture {
 public:
  ~connection_fixture() {
    for (dir_connection_t *dir : dirs_)
      vek_free(dir->requested_resource);
    connection_free_all();
  }

  // A connection of TYPE with a socket, in the array.
  connection_t *add(int type) {
    connection_t *conn = connection_new(type, AF_INET);
    return add_with_socket(conn);
  }
  // A relay link with a socket, in the array.
  connection_t *add_or() {
    auto *or_conn = vek_new_zero<or_connection_t>();
    connection_t *conn = init_base(&or_conn->base_, CONN_TYPE_OR,
                                   OR_CONNECTION_MAGIC);
    conn->address = vek_strdup("192.0.2.9");
    return add_with_socket(conn);
  }
  // A directory connection with PURPOSE that asked for RESOURCE (may be
  // null), with a socket, in the array.
  connection_t *add_dir(int purpose, const char *resource) {
    auto *dir = vek_new_zero<dir_connection_t>();
    connection_t *conn =
        init_base(&dir->base_, CONN_TYPE_DIR, DIR_CONNECTION_MAGIC);
    conn->purpose = unsigned(purpose) & 31;
    dir->requested_resource = resource ? vek_strdup(resource) : nullptr;
    dirs_.push_back(dir);
    return add_with_socket(conn);
  }
  // A connection of TYPE without a socket, one side of a linked pair.
  connection_t *add_linked(int type) {
    connection_t *conn = connection_new(type, AF_INET);
    conn->linked = 1;
    connection_add(conn);
    return conn;
  }

 private:
  static connection_t *init_base(connection_t *conn, int type,
                                 uint32_t magic) {
    static uint64_t next_id = uint64_t(1) << 40;
    conn->magic = magic;
    conn->type = unsigned(type) & 31;
    conn->s = -1;
    conn->conn_array_index = -1;
    conn->closeable_list_index = -1;
    conn->sock_family = AF_INET;
    conn->inbuf = buf_new();
    conn->outbuf = buf_new();
    conn->global_identifier = next_id++;
    return conn;
  }
  static connection_t *add_with_socket(connection_t *conn) {
    conn->s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(conn->s, 0);
    connection_add(conn);
    return conn;
  }

  std::vector<dir_connection_t *> dirs_;
};
