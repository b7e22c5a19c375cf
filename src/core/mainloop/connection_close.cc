// Marking connections for close, the close hooks that tell each type's
// owner, closing a socket at once, giving up on connections held open to
// flush, and the bulk marking of hibernation and DisableNetwork.
#include <ctime>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Held-open connections are given up this long after their last write.
constexpr time_t HELD_OPEN_LIMIT = 15;

// The line number doubles as the mark: it is stored in the 16-bit marked_for_close, where zero
// means unmarked. So it has to lie between 1 and 65535. A line of 65536 would be cut down to 0,
// and the connection would look as if it had never been marked.
void check_mark_position(int line, const char *file) {
  vek_assert(line);
  vek_assert(line < 1 << 16);
  vek_assert(file);
}

// The type is tested first, so TO_OR_CONN() is applied to OR connections only. One whose chan is
// null has no channel to tell.
void note_establishment_cancelled(connection_t *conn) {
  if (conn->type == CONN_TYPE_OR && TO_OR_CONN(conn)->chan)
    channel_note_establishment_cancelled(
        channel_tls_to_base(TO_OR_CONN(conn)->chan));
}

}  // namespace

// Marks any connection except an OR one, which is reported as a bug and handed to
// connection_or_close_for_error() instead.
void connection_mark_for_close_(connection_t *conn, int line,
                                const char *file) {
  assert_connection_ok(conn, 0);
  check_mark_position(line, file);
  if (conn->type == CONN_TYPE_OR) {
    // Its channel must hear of it, or it would point at a freed connection.
    log_warn(LD_CHANNEL | LD_BUG,
             "Something tried to close an or_connection_t without going "
             "through channels at %s:%d",
             file, line);
    connection_or_close_for_error(TO_OR_CONN(conn), 0);
    return;
  }
  connection_mark_for_close_internal_(conn, line, file);
}

// Does the marking itself and takes OR connections too. Nothing is closed here: the socket and
// buffers stay as they are, and the connection is only put on the closeable list.
void connection_mark_for_close_internal_(connection_t *conn, int line,
                                         const char *file) {
  assert_connection_ok(conn, 0);
  check_mark_position(line, file);
  // The first mark wins. A repeated call logs both places and returns, so a connection is listed
  // as closeable and counted in the close statistics once.
  if (conn->marked_for_close) {
    log_warn(LD_BUG,
             "Duplicate call to connection_mark_for_close at %s:%d (first "
             "at %s:%d)",
             file, line, conn->mark_file, int(conn->marked_for_close));
    vek_assert_nonfatal_once(!conn->marked_for_close);
    return;
  }
  if (conn->type == CONN_TYPE_OR) {
    note_establishment_cancelled(conn);
    log_debug(LD_CHANNEL,
              "Calling connection_mark_for_close_internal_() on an OR conn "
              "at %s:%d",
              file, line);
  }
  conn->marked_for_close = uint16_t(line);
  conn->mark_file = file;
  add_connection_to_closeable_list(conn);
  // A connection held open to flush gets its whole time from now.
  conn->last_write_allowed_at = time(nullptr);
  rep_hist_note_conn_closed(conn->accepted_from_listener, conn->type,
                            conn->sock_family);
}

// Expects a connection that is already marked. Extended OR connections share the OR hook, and
// types without a case, such as control connections and listeners, have none to run.
void connection_about_to_close_connection(connection_t *conn) {
  vek_assert(conn->marked_for_close);
  switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      connection_or_about_to_close(TO_OR_CONN(conn));
      break;
    case CONN_TYPE_EXIT:
      connection_exit_about_to_close(TO_EDGE_CONN(conn));
      break;
    case CONN_TYPE_AP:
      connection_ap_about_to_close(TO_ENTRY_CONN(conn));
      break;
    case CONN_TYPE_DIR:
      connection_dir_about_to_close(TO_DIR_CONN(conn));
      break;
    default:
      break;
  }
}

// Closes the socket without marking or freeing the connection. That it is closed shows in s being
// -1 or, for a linked connection, in linked_closed, which is why the test below depends on linked.
void connection_close_immediate(connection_t *conn) {
  assert_connection_ok(conn, 0);
  const bool closed = conn->linked ? conn->linked_closed : conn->s < 0;
  if (closed) {
    log_err(LD_BUG, "Attempt to close already-closed connection.");
    vek_assert_nonfatal_once(!closed);
    return;
  }
  note_establishment_cancelled(conn);
  // Logged now because buf_clear() below throws these bytes away unsent.
  if (connection_get_outbuf_len(conn)) {
    log_info(LD_NET, "fd %d, type %s, state %s, %zu bytes on outbuf.", conn->s,
             conn_type_to_string(conn->type),
             conn_state_to_string(conn->type, conn->state),
             connection_get_outbuf_len(conn));
  }
  // Events go before the socket does. Otherwise the event loop could still be watching a
  // descriptor number that the kernel is free to give to a new connection.
  connection_unregister_events(conn);
  // Nothing will re-enable it.
  conn->read_blocked_on_bucket = 0;
  conn->write_blocked_on_bucket = 0;
  if (conn->s >= 0) vek_close_socket(conn->s);
  conn->s = -1;
  if (conn->linked) conn->linked_closed = 1;
  if (conn->outbuf) buf_clear(conn->outbuf);
}

void connection_expire_held_open(void) {
  const time_t now = approx_time();
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (!conn->hold_open_until_flushed) continue;
    vek_assert(conn->marked_for_close);
    // For a last write at 100, the connection is kept at 114 (14 < 15) and given up at 115.
    if (now - conn->last_write_allowed_at < HELD_OPEN_LIMIT) continue;
    // Exits and directory answers give up often; that is not news.
    const bool quiet =
        conn->type == CONN_TYPE_EXIT ||
        (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER);
    log_fn(quiet ? LOG_INFO : LOG_NOTICE, LD_NET,
           "Giving up on marked_for_close conn that's been flushing for "
           "15s (fd %d, type %s, state %s).",
           conn->s, conn_type_to_string(conn->type),
           conn_state_to_string(conn->type, conn->state));
    // With the flag gone, connection_may_write_to_buf() refuses further output, and later runs of
    // this loop pass the connection over.
    conn->hold_open_until_flushed = 0;
    // Closed at the next pass even if nothing else happens.
    mainloop_schedule_postloop_cleanup();
  }
}

void connection_mark_all_noncontrol_listeners(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    // Marked connections are skipped because a second mark is reported as a bug. Control listeners
    // stay, so controllers can still connect.
    if (conn->marked_for_close || !connection_is_listener(conn) ||
        conn->type == CONN_TYPE_CONTROL_LISTENER)
      continue;
    connection_mark_for_close(conn);
  }
}

// Besides ordinary connections this also marks the listeners, again sparing control ones.
void connection_mark_all_noncontrol_connections(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->marked_for_close || conn->type == CONN_TYPE_CONTROL_LISTENER ||
        conn->type == CONN_TYPE_CONTROL)
      continue;
    if (conn->type == CONN_TYPE_OR && TO_OR_CONN(conn)->chan) {
      // An OR connection with a channel is closed in the normal way. connection_mark_for_close()
      // would report a bug and close it as an error.
      connection_or_close_normally(TO_OR_CONN(conn), 0);
    } else if (conn->type == CONN_TYPE_AP) {
      // Client streams go through their own call because it carries an end reason, which a plain
      // mark has no room for.
      connection_mark_unattached_ap_(TO_ENTRY_CONN(conn),
                                     END_STREAM_REASON_HIBERNATING, __LINE__,
                                     __FILE__);
    } else {
      connection_mark_for_close(conn);
    }
  }
}
