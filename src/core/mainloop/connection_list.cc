// The three connection lists (the connection array, the closeable list
// and the active-linked list), each connection's read and write events
// and the interest switches, linked pairs, marking for close, and the
// post-loop pass that flushes, unlinks and frees marked connections: a
// connection is never freed inside the callback that gave up on it.
#include <event2/event.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/safelogging.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_list_internal.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/client/dnsserv.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_logmsg.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/relay/dns.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/buf/buffers_tls.h"
#include "lib/container/smartlist.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

smartlist_t *connection_array = nullptr;
smartlist_t *closeable_connection_list = nullptr;
smartlist_t *active_linked_connection_list = nullptr;
mainloop_event_t *activate_linked_event = nullptr;
mainloop_event_t *postloop_cleanup_event = nullptr;

using list_index_t = int connection_t::*;

// The checked position of CONN in LIST: its stored index when the list
// really holds it there; otherwise a bug report and the result of a search
// (-1 when absent), which is stored back.
int connection_list_index(smartlist_t *list, connection_t *conn,
                          list_index_t field) {
  int idx = conn->*field;
  if (BUG(!list || idx < 0 || idx >= smartlist_len(list) ||
          smartlist_get(list, idx) != conn)) {
    idx = list ? smartlist_pos(list, conn) : -1;
    conn->*field = idx;
  }
  return idx;
}

// Appends CONN to LIST (created on first use), storing its position.
void list_append(smartlist_t *&list, connection_t *conn, list_index_t field) {
  if (!list) list = smartlist_new();
  conn->*field = smartlist_len(list);
  smartlist_add(list, conn);
}

// Removes the element at IDX of LIST by moving the last element into its
// place; CONN's stored index becomes -1.
void list_delete_at(smartlist_t *list, int idx, connection_t *conn,
                    list_index_t field) {
  smartlist_del(list, idx);
  if (idx < smartlist_len(list)) {
    auto *moved = static_cast<connection_t *>(smartlist_get(list, idx));
    moved->*field = idx;
  }
  conn->*field = -1;
}

// Removes CONN from LIST after checking its stored index. 0, or -1 when
// CONN was not on LIST.
int list_remove(smartlist_t *list, connection_t *conn, list_index_t field) {
  const int idx = connection_list_index(list, conn, field);
  if (idx < 0) return -1;
  list_delete_at(list, idx, conn, field);
  return 0;
}

bool is_dns_request(const connection_t *conn) {
  return conn->type == CONN_TYPE_AP && CONST_TO_EDGE_CONN(conn)->is_dns_request;
}

// Whether an interest change on EV may go ahead: a DNS-request stream has
// no events (skipped quietly); any other connection without its event is
// reported with a backtrace and skipped.
bool connection_check_event(const connection_t *conn, const event *ev) {
  const bool dns_request = is_dns_request(conn);
  if (dns_request ? ev == nullptr : ev != nullptr) return !dns_request;
  log_warn(LD_BUG,
           "Event missing on connection %p [%s;%s]. socket=%d. linked=%d. "
           "is_dns_request=%d. Marked_for_close=%s:%d",
           static_cast<const void *>(conn), conn_type_to_string(conn->type),
           conn_state_to_string(conn->type, conn->state), conn->s,
           int(conn->linked), int(dns_request),
           conn->marked_for_close ? conn->mark_file : "-",
           int(conn->marked_for_close));
  log_backtrace_impl(LOG_WARN, LD_BUG, "Backtrace attached.", vek_log);
  return false;
}

// Switches EV's membership in the loop; failures are warned about with
// WHAT ("read" or "write") and the new interest.
void set_event_watched(connection_t *conn, event *ev, bool watched,
                       const char *what) {
  const int r = watched ? event_add(ev, nullptr) : event_del(ev);
  if (r < 0) {
    log_warn(LD_NET,
             "Error from libevent setting %s event state for %d to %s: %s",
             what, conn->s, watched ? "watched" : "unwatched", strerror(errno));
  }
}

// Makes the linked CONN active on its link: the partner's output reaches
// it at the next pass, and every pass while it stays on the list.
void connection_start_reading_from_linked_conn(connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->linked == 1);
  if (conn->active_linked_list_index == -1 && !conn->active_on_link) {
    list_append(active_linked_connection_list, conn,
                &connection_t::active_linked_list_index);
  } else {
    const int idx =
        connection_list_index(active_linked_connection_list, conn,
                              &connection_t::active_linked_list_index);
    vek_assert_nonfatal(conn->active_on_link || idx == -1);
    if (idx == -1)
      list_append(active_linked_connection_list, conn,
                  &connection_t::active_linked_list_index);
    else if (conn->active_on_link)
      return;
  }
  if (activate_linked_event) mainloop_event_activate(activate_linked_event);
  conn->active_on_link = 1;
}

// Hands a read event to every active linked connection: the event library
// runs their read callbacks in the next pass. Re-arms itself while the
// list is not empty, so linked connections are served once per pass.
void activate_linked_connections_cb(mainloop_event_t *ev, void *) {
  if (!active_linked_connection_list) return;
  for (auto *conn :
       smartlist_items<connection_t>(active_linked_connection_list))
    event_active(conn->read_event, EV_READ, 1);
  if (smartlist_len(active_linked_connection_list)) mainloop_event_activate(ev);
}

void conn_read_callback(evutil_socket_t, short, void *arg) {
  auto *conn = static_cast<connection_t *>(arg);
  log_debug(LD_NET, "socket %d wants to read.", conn->s);
  if (conn->marked_for_close && connection_is_reading(conn))
    connection_stop_reading(conn);
  if (connection_handle_read(conn) < 0 && !conn->marked_for_close) {
    log_warn(LD_BUG,
             "Unhandled error on read for %s connection (fd %d); removing",
             conn_type_to_string(conn->type), conn->s);
    vek_assert_nonfatal_once(conn->marked_for_close);
    if (conn_type_is_stream(conn->type))
      connection_edge_end_errno(TO_EDGE_CONN(conn));
    connection_mark_for_close(conn);
  }
  assert_connection_ok(conn, time(nullptr));
  if (closeable_connection_list && smartlist_len(closeable_connection_list))
    close_closeable_connections();
}

void conn_write_callback(evutil_socket_t, short, void *arg) {
  auto *conn = static_cast<connection_t *>(arg);
  vek_assert(conn);
  if (conn->type == CONN_TYPE_CONTROL) {
    disable_control_logging();
    log_debug(LD_NET, "socket %d wants to write.", conn->s);
    enable_control_logging();
  } else {
    log_debug(LD_NET, "socket %d wants to write.", conn->s);
  }
  if (connection_handle_write(conn, 0) < 0 && !conn->marked_for_close) {
    log_warn(LD_BUG,
             "unhandled error on write for %s connection (fd %d); removing",
             conn_type_to_string(conn->type), conn->s);
    vek_assert_nonfatal_once(conn->marked_for_close);
    if (conn_type_is_stream(conn->type)) {
      edge_connection_t *edge = TO_EDGE_CONN(conn);
      if (!edge->end_reason) edge->end_reason = END_STREAM_REASON_INTERNAL;
      edge->edge_has_sent_end = 1;
    }
    connection_close_immediate(conn);
    connection_mark_for_close(conn);
  }
  assert_connection_ok(conn, time(nullptr));
  if (closeable_connection_list && smartlist_len(closeable_connection_list))
    close_closeable_connections();
}

// Takes CONN out of every list after its close hooks ran, detaches its
// linked partner and frees it.
void connection_unlink(connection_t *conn) {
  connection_about_to_close_connection(conn);
  if (conn->conn_array_index >= 0) connection_remove(conn);
  if (connection_t *partner = conn->linked_conn) {
    partner->linked_conn = nullptr;
    if (!partner->marked_for_close && partner->reading_from_linked_conn)
      connection_start_reading(partner);
    conn->linked_conn = nullptr;
  }
  list_remove(closeable_connection_list, conn,
              &connection_t::closeable_list_index);
  if (conn->linked) connection_stop_reading_from_linked_conn(conn);
  if (conn->type == CONN_TYPE_EXIT)
    assert_connection_edge_not_dns_pending(TO_EDGE_CONN(conn));
  if (conn->type == CONN_TYPE_OR &&
      !vek_digest_is_zero(
          reinterpret_cast<const char *>(TO_OR_CONN(conn)->identity_digest)))
    connection_or_clear_identity(TO_OR_CONN(conn));
  connection_free(conn);
}

// One flush attempt of a marked connection that wants to flush: the
// partner takes all of a linked connection's output; an OR connection
// writes through TLS only once open; others write to the socket, at most
// SZ bytes. Returns bytes written, or -1.
int flush_marked(connection_t *conn, size_t sz) {
  if (connection_t *partner = conn->linked_conn) {
    const int r = buf_move_all(partner->inbuf, conn->outbuf);
    if (r >= 0) connection_start_reading_from_linked_conn(partner);
    log_debug(LD_GENERAL,
              "Flushed last %d bytes from a linked conn; %d left; "
              "wants-to-flush==%d",
              r, int(connection_get_outbuf_len(conn)),
              int(connection_wants_to_flush(conn)));
    return r;
  }
  if (conn->type == CONN_TYPE_OR) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (conn->state != OR_CONN_STATE_OPEN || !or_conn->tls) return -1;
    return buf_flush_to_tls(conn->outbuf, or_conn->tls, sz);
  }
  return buf_flush_to_socket(conn->outbuf, conn->s, sz);
}

// Closes the marked CONN unless it is held open to flush. True when it
// was unlinked (and freed).
bool conn_close_if_marked(connection_t *conn) {
  const time_t now = time(nullptr);
  assert_connection_ok(conn, now);
  log_debug(LD_NET, "Cleaning up connection (fd %d).", conn->s);
  if (conn->proxy_state == PROXY_INFANT) log_failed_proxy_connection(conn);
  if ((conn->s < 0 && !conn->linked_conn) || !connection_wants_to_flush(conn)) {
    connection_unlink(conn);
    return true;
  }
  const size_t sz = connection_bucket_write_limit(conn, now);
  if (!conn->hold_open_until_flushed) {
    log_info(LD_NET,
             "Conn (addr %s, fd %d, type %s, state %d) marked, but wants "
             "to flush %zu bytes. (Marked at %s:%d)",
             escaped_safe_str_client(conn->address), conn->s,
             conn_type_to_string(conn->type), int(conn->state),
             connection_get_outbuf_len(conn), conn->mark_file,
             int(conn->marked_for_close));
  }
  const int r = flush_marked(conn, sz);
  if (r >= 0 && conn->hold_open_until_flushed &&
      connection_wants_to_flush(conn)) {
    if (r > 0) {
      if (conn->type == CONN_TYPE_CONTROL) disable_control_logging();
      log_info(LD_NET, "Holding conn (fd %d) open for more flushing.", conn->s);
      if (conn->type == CONN_TYPE_CONTROL) enable_control_logging();
      conn->last_write_allowed_at = now;
    } else if (sz == 0) {
      // Only an empty write bucket stops the flush: wait for a refill
      // without reading more.
      connection_consider_empty_write_buckets(conn);
      if (BUG(connection_is_writing(conn)))
        connection_write_bw_exhausted(conn, true);
      connection_stop_reading(conn);
    }
    return false;
  }
  if (connection_wants_to_flush(conn)) {
    log_info(LD_NET,
             "We stalled too much while trying to write %d bytes to "
             "address %s.  If this happens a lot, either something is "
             "wrong with your network connection, or something is wrong "
             "with theirs. (fd %d, type %s, state %d, marked at %s:%d).",
             int(connection_get_outbuf_len(conn)),
             escaped_safe_str_client(conn->address), conn->s,
             conn_type_to_string(conn->type), int(conn->state), conn->mark_file,
             int(conn->marked_for_close));
  }
  connection_unlink(conn);
  return true;
}

}  // namespace

// Walks the closeable list (which shrinks while it is walked): marked
// connections are flushed or unlinked, connections that left the array
// are unlinked at once.
void close_closeable_connections(void) {
  if (!closeable_connection_list) return;
  int i = 0;
  while (i < smartlist_len(closeable_connection_list)) {
    auto *conn = static_cast<connection_t *>(
        smartlist_get(closeable_connection_list, i));
    if (conn->conn_array_index < 0 ||
        connection_list_index(connection_array, conn,
                              &connection_t::conn_array_index) < 0) {
      connection_unlink(conn);
    } else if (!conn->marked_for_close) {
      ++i;
    } else if (!conn_close_if_marked(conn)) {
      ++i;
    }
  }
}

namespace {

void postloop_cleanup_cb(mainloop_event_t *, void *) {
  circuit_close_all_marked();
  close_closeable_connections();
  channel_run_cleanup();
  channel_listener_run_cleanup();
}

}  // namespace

smartlist_t *get_closeable_connection_list(void) {
  return closeable_connection_list;
}

smartlist_t *get_active_linked_connection_list(void) {
  return active_linked_connection_list;
}

void vek_init_connection_lists(void) {
  if (!connection_array) connection_array = smartlist_new();
  if (!closeable_connection_list) closeable_connection_list = smartlist_new();
  if (!active_linked_connection_list)
    active_linked_connection_list = smartlist_new();
}

smartlist_t *get_connection_array(void) {
  if (!connection_array) connection_array = smartlist_new();
  return connection_array;
}

int connection_add(connection_t *conn) {
  vek_assert(conn);
  vek_assert(
      (conn->s >= 0) || conn->linked ||
      (conn->type == CONN_TYPE_AP && TO_EDGE_CONN(conn)->is_dns_request));
  vek_assert(conn->conn_array_index == -1);
  list_append(connection_array, conn, &connection_t::conn_array_index);
  if (conn->s >= 0 || conn->linked) {
    event_base *base = vek_libevent_get_base();
    conn->read_event = event_new(base, conn->s, EV_READ | EV_PERSIST,
                                 conn_read_callback, conn);
    conn->write_event = event_new(base, conn->s, EV_WRITE | EV_PERSIST,
                                  conn_write_callback, conn);
  }
  log_debug(LD_NET, "new conn type %s, socket %d, address %s, n_conns %d.",
            conn_type_to_string(conn->type), conn->s,
            conn->address ? conn->address : "",
            smartlist_len(connection_array));
  return 0;
}

int connection_remove(connection_t *conn) {
  vek_assert(conn);
  log_debug(LD_NET, "removing socket %d (type %s), n_conns now %d", conn->s,
            conn_type_to_string(conn->type),
            smartlist_len(get_connection_array()) - 1);
  if (conn->type == CONN_TYPE_AP && conn->sock_family == AF_UNIX)
    log_info(LD_NET, "Closing SOCKS Unix socket connection");
  control_event_conn_bandwidth(conn);
  connection_unregister_events(conn);
  return list_remove(get_connection_array(), conn,
                     &connection_t::conn_array_index);
}

void connection_unregister_events(connection_t *conn) {
  vek_event_free(conn->read_event);
  vek_event_free(conn->write_event);
  if (conn->type == CONN_TYPE_AP_DNS_LISTENER) dnsserv_close_listener(conn);
}

bool connection_in_array(const connection_t *conn) {
  return conn->conn_array_index >= 0;
}

int connection_count_moribund(void) {
  int n = 0;
  if (!closeable_connection_list) return 0;
  for (auto *conn : smartlist_items<connection_t>(closeable_connection_list)) {
    if (conn->s >= 0 && connection_is_moribund(conn)) ++n;
  }
  return n;
}

void connection_free_all(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type == CONN_TYPE_CONTROL) TO_CONTROL_CONN(conn)->event_mask = 0;
  }
  control_update_global_event_mask();
  connection_or_clear_identity_map();
  for (auto *conn : smartlist_items<connection_t>(connection_array))
    connection_free_minimal(conn);
  smartlist_clear(connection_array);
  if (closeable_connection_list) smartlist_clear(closeable_connection_list);
  if (active_linked_connection_list)
    smartlist_clear(active_linked_connection_list);
  client_address_change_free_all();
  connection_bucket_free_all();
}

void connection_lists_free_all(void) {
  smartlist_free(connection_array);
  smartlist_free(closeable_connection_list);
  smartlist_free(active_linked_connection_list);
  mainloop_event_free(activate_linked_event);
  mainloop_event_free(postloop_cleanup_event);
}

void connection_start_reading(connection_t *conn) {
  vek_assert(conn);
  if (!connection_check_event(conn, conn->read_event)) return;
  if (conn->linked) {
    conn->reading_from_linked_conn = 1;
    const connection_t *partner = conn->linked_conn;
    if (!partner ||
        (partner->writing_to_linked_conn && connection_wants_to_flush(partner)))
      connection_start_reading_from_linked_conn(conn);
    return;
  }
  if (conn_type_is_stream(conn->type) && TO_EDGE_CONN(conn)->xoff_received) {
    log_info(LD_NET,
             "Request to start reading on an edgeconn blocked with "
             "XOFF");
    return;
  }
  set_event_watched(conn, conn->read_event, true, "read");
  // Input already queued is handled now rather than at the next read.
  if (connection_get_inbuf_len(conn)) connection_process_inbuf(conn, 1);
}

void connection_stop_reading(connection_t *conn) {
  vek_assert(conn);
  if (!connection_check_event(conn, conn->read_event)) return;
  if (conn->linked) {
    conn->reading_from_linked_conn = 0;
    connection_stop_reading_from_linked_conn(conn);
    return;
  }
  set_event_watched(conn, conn->read_event, false, "read");
}

void connection_start_writing(connection_t *conn) {
  vek_assert(conn);
  if (!connection_check_event(conn, conn->write_event)) return;
  if (conn->linked) {
    conn->writing_to_linked_conn = 1;
    connection_t *partner = conn->linked_conn;
    if (partner && partner->linked && partner->reading_from_linked_conn &&
        (!partner->linked_conn ||
         (partner->linked_conn->writing_to_linked_conn &&
          connection_wants_to_flush(partner->linked_conn))))
      connection_start_reading_from_linked_conn(partner);
    return;
  }
  set_event_watched(conn, conn->write_event, true, "write");
}

void connection_stop_writing(connection_t *conn) {
  vek_assert(conn);
  if (!connection_check_event(conn, conn->write_event)) return;
  if (conn->linked) {
    conn->writing_to_linked_conn = 0;
    if (conn->linked_conn)
      connection_stop_reading_from_linked_conn(conn->linked_conn);
    return;
  }
  set_event_watched(conn, conn->write_event, false, "write");
}

bool connection_is_reading(const connection_t *conn) {
  vek_assert(conn);
  return conn->reading_from_linked_conn ||
         (conn->read_event &&
          event_pending(conn->read_event, EV_READ, nullptr));
}

bool connection_is_writing(const connection_t *conn) {
  vek_assert(conn);
  return conn->writing_to_linked_conn ||
         (conn->write_event &&
          event_pending(conn->write_event, EV_WRITE, nullptr));
}

void connection_watch_events(connection_t *conn, short events) {
  if (events & READ_EVENT)
    connection_start_reading(conn);
  else
    connection_stop_reading(conn);
  if (events & WRITE_EVENT)
    connection_start_writing(conn);
  else
    connection_stop_writing(conn);
}

void connection_stop_reading_from_linked_conn(connection_t *conn) {
  vek_assert(conn);
  vek_assert_nonfatal(conn->linked == 1);
  if (conn->active_linked_list_index == -1 && !conn->active_on_link) return;
  const int idx =
      connection_list_index(active_linked_connection_list, conn,
                            &connection_t::active_linked_list_index);
  vek_assert_nonfatal(conn->active_on_link || idx == -1);
  conn->active_on_link = 0;
  if (idx >= 0)
    list_delete_at(active_linked_connection_list, idx, conn,
                   &connection_t::active_linked_list_index);
  conn->active_linked_list_index = -1;
}

void add_connection_to_closeable_list(connection_t *conn) {
  vek_assert(conn->marked_for_close);
  assert_connection_ok(conn, time(nullptr));
  if (conn->closeable_list_index == -1) {
    list_append(closeable_connection_list, conn,
                &connection_t::closeable_list_index);
  } else if (!BUG(connection_is_on_closeable_list(conn))) {
    // A stale index, cleared by the search: not on the list after all.
    list_append(closeable_connection_list, conn,
                &connection_t::closeable_list_index);
  }
  mainloop_schedule_postloop_cleanup();
}

bool connection_is_on_closeable_list(const connection_t *conn) {
  if (conn->closeable_list_index < 0) return false;
  return connection_list_index(closeable_connection_list,
                               const_cast<connection_t *>(conn),
                               &connection_t::closeable_list_index) >= 0;
}

void mainloop_schedule_postloop_cleanup(void) {
  if (postloop_cleanup_event) mainloop_event_activate(postloop_cleanup_event);
}

void initialize_mainloop_events(void) {
  if (!activate_linked_event)
    activate_linked_event =
        mainloop_event_postloop_new(activate_linked_connections_cb, nullptr);
  if (!postloop_cleanup_event) {
    postloop_cleanup_event =
        mainloop_event_postloop_new(postloop_cleanup_cb, nullptr);
    // Connections marked before the loop existed (a failed options change
    // during start-up) are freed at the first turn.
    if (closeable_connection_list && smartlist_len(closeable_connection_list))
      mainloop_event_activate(postloop_cleanup_event);
  }
  if (active_linked_connection_list &&
      smartlist_len(active_linked_connection_list))
    mainloop_event_activate(activate_linked_event);
}
