// Queuing output on a connection (plain or through a directory
// connection's compression) and taking input from it. A failed append
// closes what owns the connection: a relay link's channel, or the stream
// or connection itself.
#include <event2/event.h>

#include <cstddef>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/proto_http.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_logmsg.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Output to a marked connection is dropped unless it is held open to
// flush what it has.
bool connection_may_write_to_buf(const connection_t *conn) {
  return !conn->marked_for_close || conn->hold_open_until_flushed;
}

void connection_write_to_buf_failed(connection_t *conn) {
  if (conn->type == CONN_TYPE_OR) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    log_warn(LD_NET,
             "write_to_buf failed on an orconn; notifying of error (fd %d)",
             conn->s);
    if (or_conn->chan)
      channel_note_establishment_cancelled(channel_tls_to_base(or_conn->chan));
    connection_or_close_for_error(or_conn, 0);
  } else if (conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP) {
    log_warn(LD_NET, "write_to_buf failed. Closing circuit (fd %d).",
             conn->s);
    // Streams do not ride circuits yet: the stream closes by itself.
    connection_mark_for_close(conn);
  } else {
    log_warn(LD_NET, "write_to_buf failed. Closing connection (fd %d).",
             conn->s);
    connection_mark_for_close(conn);
  }
}

// An open stream's output is written later in this loop turn, once the
// cells that fill it have all been read, without asking the kernel to
// watch its socket: such a write to a local application nearly always
// finishes at once, and watching and unwatching around every write costs
// two system calls. What is left then waits for the socket as before.
bool stream_writes_this_turn(const connection_t *conn) {
  if (conn->type == CONN_TYPE_AP) {
    if (conn->state != AP_CONN_STATE_OPEN) return false;
  } else if (conn->type != CONN_TYPE_EXIT ||
             conn->state != EXIT_CONN_STATE_OPEN) {
    return false;
  }
  return !conn->linked && !conn->write_blocked_on_bucket &&
         !connection_is_writing(conn);
}

// Has CONN's new output written: later in this turn for an open stream
// (or at the write batch tick, for a busy client stream), otherwise once
// its socket can take it.
void write_new_output(connection_t *conn) {
  if (!conn->write_event) return;
  if (!stream_writes_this_turn(conn))
    connection_start_writing(conn);
  else if (!connection_ap_write_may_wait(conn))
    event_active(conn->write_event, EV_WRITE, 1);
}

}  // namespace

void connection_write_to_buf_impl_(const char *data, size_t len,
                                   connection_t *conn, int zlib) {
  if (!len && zlib >= 0) return;
  if (!connection_may_write_to_buf(conn)) return;
  int r;
  if (zlib) {
    dir_connection_t *dir = TO_DIR_CONN(conn);
    r = buf_add_compress(conn->outbuf, dir->compress_state, data, len,
                         zlib < 0);
  } else {
    const bool control = conn->type == CONN_TYPE_CONTROL;
    if (control) disable_control_logging();
    r = buf_add(conn->outbuf, data, len) < 0 ? -1 : 0;
    if (control) enable_control_logging();
  }
  if (r < 0) {
    connection_write_to_buf_failed(conn);
    return;
  }
  write_new_output(conn);
}

void connection_buf_add_compress(const char *data, size_t len,
                                 dir_connection_t *dir_conn, int done) {
  connection_write_to_buf_impl_(data, len, &dir_conn->base_, done ? -1 : 1);
}

void connection_dir_buf_add(const char *data, size_t len,
                            dir_connection_t *dir_conn, int done) {
  if (dir_conn->compress_state)
    connection_buf_add_compress(data, len, dir_conn, done);
  else
    connection_write_to_buf_impl_(data, len, &dir_conn->base_, 0);
}

void connection_buf_add_buf(connection_t *conn, buf_t *buf) {
  vek_assert(conn);
  vek_assert(buf);
  if (!buf_datalen(buf) || !connection_may_write_to_buf(conn)) return;
  buf_move_all(conn->outbuf, buf);
  write_new_output(conn);
}

int connection_buf_get_bytes(char *out, size_t len, connection_t *conn) {
  return buf_get_bytes(conn->inbuf, out, len);
}

int connection_buf_get_line(connection_t *conn, char *out, size_t *len_inout) {
  return buf_get_line(conn->inbuf, out, len_inout);
}

int connection_fetch_from_buf_http(connection_t *conn, char **headers_out,
                                   size_t max_headerlen, char **body_out,
                                   size_t *body_used, size_t max_bodylen,
                                   int force_complete) {
  return fetch_from_buf_http(conn->inbuf, headers_out, max_headerlen,
                             body_out, body_used, max_bodylen,
                             force_complete);
}
