// The connection array and the closeable list, marking connections for
// close and the post-loop pass that unlinks and frees them: a connection is
// never freed inside the callback that gave up on it.
#include <ctime>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

smartlist_t *connection_array = nullptr;
smartlist_t *closeable_connection_list = nullptr;
mainloop_event_t *postloop_cleanup_event = nullptr;

// The checked position of CONN in LIST: its stored index when the list
// really holds it there; otherwise a bug report and the result of a search
// (-1 when absent), which is stored back.
int connection_list_index(smartlist_t *list, connection_t *conn,
                          int connection_t::*field) {
  int idx = conn->*field;
  if (BUG(!list || idx < 0 || idx >= smartlist_len(list) ||
          smartlist_get(list, idx) != conn)) {
    idx = list ? smartlist_pos(list, conn) : -1;
    conn->*field = idx;
  }
  return idx;
}

// Removes CONN from LIST by moving the last element into its place.
// 0, or -1 when CONN was not on LIST.
int list_remove(smartlist_t *list, connection_t *conn,
                int connection_t::*field) {
  if (conn->*field < 0)
    return -1;
  const int idx = connection_list_index(list, conn, field);
  if (idx < 0)
    return -1;
  smartlist_del(list, idx);
  if (idx < smartlist_len(list)) {
    auto *moved = static_cast<connection_t *>(smartlist_get(list, idx));
    moved->*field = idx;
  }
  conn->*field = -1;
  return 0;
}

void add_connection_to_closeable_list(connection_t *conn) {
  vek_assert(conn->marked_for_close);
  if (!closeable_connection_list)
    closeable_connection_list = smartlist_new();
  if (conn->closeable_list_index == -1) {
    conn->closeable_list_index = smartlist_len(closeable_connection_list);
    smartlist_add(closeable_connection_list, conn);
  } else {
    vek_assert_nonfatal(conn->closeable_list_index == -1);
  }
  if (postloop_cleanup_event)
    mainloop_event_activate(postloop_cleanup_event);
}

// Takes CONN out of every list and frees it. Listeners have nothing to
// flush, and no other kind with output exists yet.
void connection_unlink(connection_t *conn) {
  if (conn->conn_array_index >= 0)
    connection_remove(conn);
  list_remove(closeable_connection_list, conn,
              &connection_t::closeable_list_index);
  connection_free(conn);
}

void close_closeable_connections(void) {
  if (!closeable_connection_list)
    return;
  int i = 0;
  while (i < smartlist_len(closeable_connection_list)) {
    auto *conn = static_cast<connection_t *>(
        smartlist_get(closeable_connection_list, i));
    if (!conn->marked_for_close && conn->conn_array_index >= 0) {
      ++i;
      continue;
    }
    log_debug(LD_NET, "Cleaning up connection (fd %d).", conn->s);
    connection_unlink(conn);
  }
}

void postloop_cleanup_cb(mainloop_event_t *, void *) {
  close_closeable_connections();
}

bool connection_is_closed(const connection_t *conn) {
  return conn->linked ? conn->linked_closed : conn->s < 0;
}

}  // namespace

void vek_init_connection_lists(void) {
  if (!connection_array)
    connection_array = smartlist_new();
  if (!closeable_connection_list)
    closeable_connection_list = smartlist_new();
}

smartlist_t *get_connection_array(void) {
  if (!connection_array)
    connection_array = smartlist_new();
  return connection_array;
}

int connection_add(connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->s >= 0 || conn->linked);
  vek_assert(conn->conn_array_index == -1);
  smartlist_t *array = get_connection_array();
  conn->conn_array_index = smartlist_len(array);
  smartlist_add(array, conn);
  log_debug(LD_NET, "new conn type %s, socket %d, address %s, n_conns %d.",
            conn_type_to_string(conn->type), conn->s,
            conn->address ? conn->address : "", smartlist_len(array));
  return 0;
}

int connection_remove(connection_t *conn) {
  vek_assert(conn);
  log_debug(LD_NET, "removing socket %d (type %s), n_conns now %d", conn->s,
            conn_type_to_string(conn->type),
            smartlist_len(get_connection_array()) - 1);
  return list_remove(connection_array, conn,
                     &connection_t::conn_array_index);
}

int connection_count_moribund(void) {
  int moribund = 0;
  if (!closeable_connection_list)
    return 0;
  for (auto *conn :
       smartlist_items<connection_t>(closeable_connection_list)) {
    if (conn->s >= 0 && connection_is_moribund(conn))
      ++moribund;
  }
  return moribund;
}

void connection_free_all(void) {
  if (connection_array) {
    for (auto *conn : smartlist_items<connection_t>(connection_array)) {
      conn->conn_array_index = -1;
      conn->closeable_list_index = -1;
      connection_free(conn);
    }
  }
  smartlist_free(connection_array);
  smartlist_free(closeable_connection_list);
  mainloop_event_free(postloop_cleanup_event);
}

void initialize_mainloop_events(void) {
  if (postloop_cleanup_event)
    return;
  postloop_cleanup_event =
      mainloop_event_postloop_new(postloop_cleanup_cb, nullptr);
  // Connections marked before the loop existed (a failed options change
  // during start-up) are freed at the first turn.
  if (closeable_connection_list && smartlist_len(closeable_connection_list))
    mainloop_event_activate(postloop_cleanup_event);
}

void connection_mark_for_close_(connection_t *conn, int line,
                                const char *file) {
  vek_assert(conn);
  vek_assert(line);
  vek_assert(line < 1 << 16);
  vek_assert(file);
  if (conn->marked_for_close) {
    log_warn(LD_BUG,
             "Duplicate call to connection_mark_for_close at %s:%d (first "
             "at %s:%d)",
             file, line, conn->mark_file, conn->marked_for_close);
    vek_assert_nonfatal_once(!conn->marked_for_close);
    return;
  }
  conn->marked_for_close = uint16_t(line);
  conn->mark_file = file;
  add_connection_to_closeable_list(conn);
  conn->last_write_allowed_at = time(nullptr);
}

void connection_close_immediate(connection_t *conn) {
  vek_assert(conn);
  if (connection_is_closed(conn)) {
    log_err(LD_BUG, "Attempt to close already-closed connection.");
    vek_assert_nonfatal_once(!connection_is_closed(conn));
    return;
  }
  if (connection_get_outbuf_len(conn)) {
    log_info(LD_NET, "fd %d, type %s, state %s, %zu bytes on outbuf.",
             conn->s, conn_type_to_string(conn->type),
             conn_state_to_string(conn->type, conn->state),
             connection_get_outbuf_len(conn));
  }
  if (conn->s >= 0)
    vek_close_socket(conn->s);
  conn->s = -1;
  if (conn->linked)
    conn->linked_closed = 1;
  if (conn->outbuf)
    buf_clear(conn->outbuf);
}

void connection_mark_all_noncontrol_connections(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->marked_for_close || conn->type == CONN_TYPE_CONTROL_LISTENER ||
        conn->type == CONN_TYPE_CONTROL)
      continue;
    connection_mark_for_close(conn);
  }
}
