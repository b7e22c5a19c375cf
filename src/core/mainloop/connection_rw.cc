// Reading and writing a connection when the loop says its socket is ready
// (or its linked partner wrote): bytes move between the socket (or the
// partner's output) and the buffers, then the type's handler runs. There
// are no bandwidth buckets yet; each call moves at most one read chunk.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/or_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/buf/buffers_tls.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"

namespace {

// The most bytes one read takes, so that one busy connection cannot keep
// the others waiting for a whole pass.
constexpr size_t READ_CHUNK = 16384;

// The TLS object of an OR connection that has one.
vek_tls_t *tls_of(connection_t *conn) {
  if (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_EXT_OR)
    return nullptr;
  return TO_OR_CONN(conn)->tls;
}

// Fills CONN's input: from the partner's output for a linked connection
// (end of file once the partner is gone), else from the socket. Returns
// the bytes read or -1; *EOF_OUT tells whether the input ended.
int read_to_inbuf(connection_t *conn, int *eof_out) {
  *eof_out = 0;
  if (conn->linked) {
    connection_t *partner = conn->linked_conn;
    if (!partner || partner->linked_closed) {
      *eof_out = 1;
      return 0;
    }
    size_t at_most = READ_CHUNK;
    const int r = buf_move_to_buf(conn->inbuf, partner->outbuf, &at_most);
    // Nothing left to take: wait until the partner writes again.
    if (!connection_wants_to_flush(partner))
      connection_stop_reading_from_linked_conn(conn);
    if (partner->marked_for_close && !connection_wants_to_flush(partner))
      *eof_out = 1;
    return r;
  }
  if (vek_tls_t *tls = tls_of(conn)) {
    const int r = buf_read_from_tls(conn->inbuf, tls, READ_CHUNK);
    if (r == VEK_TLS_WANTREAD || r == VEK_TLS_WANTWRITE) return 0;
    if (r == VEK_TLS_CLOSE) *eof_out = 1;
    return r < 0 && r != VEK_TLS_CLOSE ? -1 : (r < 0 ? 0 : r);
  }
  int socket_error = 0;
  return buf_read_from_socket(conn->inbuf, conn->s, READ_CHUNK, eof_out,
                              &socket_error);
}

}  // namespace

int connection_handle_read(connection_t *conn) {
  // A marked connection only flushes.
  if (conn->marked_for_close) return 0;
  // Listeners accept nothing yet; a DNS listener is never read here.
  if (connection_is_listener(conn)) return 0;
  conn->last_read_allowed_at = time(nullptr);
  int eof = 0;
  const int n = read_to_inbuf(conn, &eof);
  if (n < 0) {
    log_info(LD_NET, "read error on %s (fd %d): %s",
             conn_type_to_string(conn->type), conn->s, strerror(errno));
    connection_close_immediate(conn);
    connection_mark_for_close_internal(conn);
    return -1;
  }
  stats_increment_bytes_read_and_written(uint64_t(n), 0);
  if (n > 0 && connection_process_inbuf(conn, 1) < 0) return -1;
  if (eof && !conn->marked_for_close) {
    conn->input_eof = 1;
    connection_stop_reading(conn);
    return connection_reached_eof(conn);
  }
  return 0;
}

int connection_handle_write(connection_t *conn, int force) {
  (void)force;  // no bucket to ignore yet
  vek_assert(!conn->in_handle_write);
  // A linked connection's output is taken by its partner's reads.
  if (conn->linked) return 0;
  const time_t now = time(nullptr);
  conn->last_write_allowed_at = now;
  if (connection_state_is_connecting(conn)) {
    int e = 0;
    socklen_t len = sizeof(e);
    if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0 || e) {
      log_info(LD_NET, "in-progress connect failed. Removing. (%s)",
               strerror(e));
      connection_close_immediate(conn);
      connection_mark_for_close_internal(conn);
      return -1;
    }
    if (connection_finished_connecting(conn) < 0) return -1;
  }
  conn->in_handle_write = 1;
  const size_t limit = connection_bucket_write_limit(conn, now);
  int n;
  if (vek_tls_t *tls = tls_of(conn)) {
    n = conn->state == OR_CONN_STATE_OPEN
            ? buf_flush_to_tls(conn->outbuf, tls, limit)
            : 0;
    if (n == VEK_TLS_WANTREAD || n == VEK_TLS_WANTWRITE)
      n = 0;
    else if (n < 0)
      n = -1;
  } else {
    n = buf_flush_to_socket(conn->outbuf, conn->s, limit);
  }
  conn->in_handle_write = 0;
  if (n < 0) {
    log_info(LD_NET, "write error on %s (fd %d): %s",
             conn_type_to_string(conn->type), conn->s, strerror(errno));
    connection_close_immediate(conn);
    connection_mark_for_close_internal(conn);
    return -1;
  }
  stats_increment_bytes_read_and_written(0, uint64_t(n));
  if (n > 0 && connection_flushed_some(conn) < 0) {
    if (!conn->marked_for_close) connection_mark_for_close_internal(conn);
    return -1;
  }
  if (!connection_wants_to_flush(conn) && !conn->marked_for_close)
    return connection_finished_flushing(conn);
  return 0;
}
