// Reading and writing a connection when the loop says its socket is ready
// (or its linked partner wrote): bytes move between the socket, the TLS
// session or the partner and the buffers, within what the bandwidth
// buckets allow; what moved is charged; the type's handler then sees the
// new input, the drained output or the end of file.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_logmsg.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/buf/buffers_tls.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The input buffer never grows past this.
constexpr size_t INBUF_CEILING = size_t(INT_MAX) - 1;
// A read larger than the tail chunk's free space fills that space first
// when at least this much is free, so a chunk is full before the next.
constexpr size_t MIN_SLACK_FOR_SPLIT_READ = 1024;

// The TLS layer runs on relay links once past connecting and the proxy.
bool tls_is_running(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR &&
         conn->state > OR_CONN_STATE_PROXY_HANDSHAKING;
}

void add_saturating(uint32_t &counter, size_t n) {
  counter = n >= UINT32_MAX - counter ? UINT32_MAX : uint32_t(counter + n);
}

// Control connections must not log to controllers while their own buffers
// are in the middle of a change.
struct control_logging_off_t {
  explicit control_logging_off_t(const connection_t *conn)
      : on(conn->type == CONN_TYPE_CONTROL) {
    if (on) disable_control_logging();
  }
  ~control_logging_off_t() {
    if (on) enable_control_logging();
  }
  control_logging_off_t(const control_logging_off_t &) = delete;
  control_logging_off_t &operator=(const control_logging_off_t &) = delete;
  bool on;
};

// in_handle_write is set for the whole of a write event.
struct in_handle_write_t {
  explicit in_handle_write_t(connection_t *conn) : conn(conn) {
    conn->in_handle_write = 1;
  }
  ~in_handle_write_t() { conn->in_handle_write = 0; }
  in_handle_write_t(const in_handle_write_t &) = delete;
  in_handle_write_t &operator=(const in_handle_write_t &) = delete;
  connection_t *conn;
};

// Closes CONN now and marks it after its owner was told.
int close_failed(connection_t *conn) {
  connection_close_immediate(conn);
  connection_mark_for_close_internal(conn);
  return -1;
}

// Tells the owner of a stream that its socket failed with SOCKET_ERROR: an
// END goes to the other side, and a client stream gets no reply.
void end_stream_for_error(connection_t *conn, int socket_error) {
  errno = socket_error;
  connection_edge_end_errno(TO_EDGE_CONN(conn));
  if (conn->type == CONN_TYPE_AP) {
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    if (entry->socks_request) entry->socks_request->has_finished = 1;
  }
}

void or_notify_socket_error(connection_t *conn, int socket_error) {
  or_connection_t *or_conn = TO_OR_CONN(conn);
  if (socket_error)
    connection_or_notify_error(or_conn,
                               errno_to_orconn_end_reason(socket_error),
                               strerror(socket_error));
  else
    connection_or_notify_error(or_conn, END_OR_CONN_REASON_CONNRESET,
                               "(unknown, errno was 0)");
}

int read_failed(connection_t *conn, int socket_error) {
  if (conn->type == CONN_TYPE_OR)
    or_notify_socket_error(conn, socket_error);
  else if (conn_type_is_stream(conn->type))
    end_stream_for_error(conn, socket_error);
  return close_failed(conn);
}

// One read from TLS up to AT_MOST bytes, then whatever the session already
// holds decrypted. 0 with the raw bytes the session moved in *N_READ and
// *N_WRITTEN, or -1.
int read_from_tls(connection_t *conn, size_t at_most, size_t *n_read,
                  size_t *n_written) {
  or_connection_t *or_conn = TO_OR_CONN(conn);
  vek_tls_t *tls = or_conn->tls;
  log_debug(LD_NET,
            "%d: starting, inbuf_datalen %ld (%d pending in tls object). "
            "at_most %ld.",
            conn->s, long(buf_datalen(conn->inbuf)),
            vek_tls_get_pending_bytes(tls), long(at_most));
  const int result = buf_read_from_tls(conn->inbuf, tls, at_most);
  or_conn->last_tls_error = result <= VEK_TLS_CLOSE ? result : 0;
  switch (result) {
    case VEK_TLS_CLOSE:
    case VEK_TLS_ERROR_UNEXPECTED_CLOSE:
      log_debug(LD_NET, "TLS %s closed %son read. Closing.",
                connection_describe(conn),
                result == VEK_TLS_CLOSE ? "cleanly " : "");
      return -1;
    case VEK_TLS_WANTWRITE:
      connection_start_writing(conn);
      return 0;
    case VEK_TLS_WANTREAD:
      // A renegotiation inside a write: wait for the socket to read.
      if (conn->in_handle_write) {
        connection_stop_writing(conn);
        if (!connection_is_reading(conn)) connection_start_reading(conn);
      }
      break;
    default:
      if (result < VEK_TLS_CLOSE) {
        log_debug(LD_NET, "tls error [%s] from %s. Breaking.",
                  vek_tls_err_to_string(result), connection_describe(conn));
        return -1;
      }
      break;
  }
  // What the session holds beyond AT_MOST (at most one read-ahead) is
  // taken now: the socket will not announce it. A partial record ends
  // this with a retry request; the socket brings its rest.
  while (vek_tls_has_pending_input(tls)) {
    const int r2 =
        buf_read_from_tls(conn->inbuf, tls, size_t(TLS_READ_AHEAD_LEN));
    if (r2 == VEK_TLS_WANTREAD || r2 == 0) break;
    if (r2 < 0) {
      or_conn->last_tls_error = r2 <= VEK_TLS_CLOSE ? r2 : 0;
      log_debug(LD_NET, "TLS %s failed reading what it held: %s",
                connection_describe(conn), vek_tls_err_to_string(r2));
      return -1;
    }
  }
  vek_tls_get_n_raw_bytes(tls, n_read, n_written);
  log_debug(LD_GENERAL, "After TLS read of %d: %ld read, %ld written", result,
            long(*n_read), long(*n_written));
  return 0;
}

// The partner's whole output becomes CONN's input; the input ends once
// the partner is gone, or marked with nothing left to give.
size_t read_from_linked(connection_t *conn) {
  connection_t *partner = conn->linked_conn;
  int moved = 0;
  if (partner) moved = buf_move_all(conn->inbuf, partner->outbuf);
  if (!partner || (partner->marked_for_close &&
                   !connection_wants_to_flush(partner)))
    conn->input_eof = 1;
  return moved > 0 ? size_t(moved) : 0;
}

// Counts N bytes moved by CONN in a client stream's STREAM_COUNTER and,
// for the controller's per-connection events, in BW_EVENT_COUNTER.
void note_bytes_moved(connection_t *conn, size_t n,
                      uint32_t edge_connection_t::*stream_counter,
                      uint32_t connection_t::*bw_event_counter) {
  if (conn->type == CONN_TYPE_AP)
    add_saturating(TO_EDGE_CONN(conn)->*stream_counter, n);
  if (get_options()->TestingEnableConnBwEvent &&
      (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXIT ||
       conn->type == CONN_TYPE_DIR))
    add_saturating(conn->*bw_event_counter, n);
}

// One read into CONN's input within *MAX_TO_READ (computed here when -1,
// then lowered by what was read). 0, or -1 with the socket's error in
// *SOCKET_ERROR (0 when it was not a socket error).
int connection_buf_read_from_socket(connection_t *conn, ssize_t *max_to_read,
                                    int *socket_error) {
  const time_t now = approx_time();
  if (*max_to_read == -1)
    *max_to_read = ssize_t(connection_bucket_read_limit(conn, now));
  size_t at_most = size_t(*max_to_read);
  const size_t room = INBUF_CEILING - buf_datalen(conn->inbuf);
  if (at_most > room) at_most = room;
  for (;;) {
    size_t more_to_read = 0;
    const size_t slack = buf_slack(conn->inbuf);
    if (at_most > slack && slack >= MIN_SLACK_FOR_SPLIT_READ) {
      more_to_read = at_most - slack;
      at_most = slack;
    }
    const size_t before = buf_datalen(conn->inbuf);
    size_t n_read = 0, n_written = 0;
    if (tls_is_running(conn)) {
      if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING)
        return connection_tls_continue_handshake(TO_OR_CONN(conn));
      if (read_from_tls(conn, at_most, &n_read, &n_written) < 0) return -1;
    } else if (conn->linked) {
      n_read = read_from_linked(conn);
    } else {
      int reached_eof = 0;
      int r;
      {
        control_logging_off_t quiet(conn);
        r = buf_read_from_socket(conn->inbuf, conn->s, at_most, &reached_eof,
                                 socket_error);
      }
      if (reached_eof) conn->input_eof = 1;
      if (r < 0) return -1;
      n_read = size_t(r);
    }
    if (n_read > 0) {
      *max_to_read = n_read >= size_t(*max_to_read)
                         ? 0
                         : *max_to_read - ssize_t(n_read);
      note_bytes_moved(conn, n_read, &edge_connection_t::n_read,
                       &connection_t::bw_event_read);
    }
    connection_buckets_decrement(conn, now, n_read, n_written);
    const size_t added = buf_datalen(conn->inbuf) - before;
    if (more_to_read && added == at_most) {
      at_most = more_to_read;
      continue;
    }
    connection_consider_empty_read_buckets(conn);
    if (n_written > 0 && connection_is_writing(conn))
      connection_consider_empty_write_buckets(conn);
    return 0;
  }
}

// What a read event moved into CONN's input goes out of its linked
// partner's output: the partner is charged and told.
void partner_was_read(connection_t *conn, time_t now, size_t growth) {
  connection_t *partner = conn->linked_conn;
  if (!partner) return;
  if (growth > 0) {
    connection_buckets_decrement(partner, now, 0, growth);
    if (connection_flushed_some(partner) < 0 && !partner->marked_for_close)
      connection_mark_for_close(partner);
    if (!connection_wants_to_flush(partner))
      connection_finished_flushing(partner);
  }
  if (!connection_wants_to_flush(partner) && conn->active_on_link)
    connection_stop_reading_from_linked_conn(conn);
}

}  // namespace

int connection_handle_read(connection_t *conn) {
  update_current_time(time(nullptr));
  if (conn->marked_for_close) return 0;
  const time_t now = approx_time();
  conn->last_read_allowed_at = now;
  connection_bucket_refill_single(conn, connection_bucket_now_stamp());

  if (conn->type == CONN_TYPE_AP_DNS_LISTENER) {
    // DNS ports read through their own server, never here.
    vek_assert_nonfatal_once(conn->type != CONN_TYPE_AP_DNS_LISTENER);
    return 0;
  }
  if (const int new_type = conn_type_accepted_by_listener(conn->type))
    return connection_handle_listener_read(conn, new_type);

  ssize_t max_to_read = -1;
  size_t growth = 0;
  for (;;) {
    vek_assert(!conn->marked_for_close);
    const ssize_t allowance_before = max_to_read;
    const size_t before = buf_datalen(conn->inbuf);
    int socket_error = 0;
    if (connection_buf_read_from_socket(conn, &max_to_read, &socket_error) <
        0)
      return read_failed(conn, socket_error);
    const size_t after = buf_datalen(conn->inbuf);
    if (after > before) growth += after - before;
    if (!conn_type_is_stream(conn->type) || allowance_before == max_to_read)
      break;
    // A stream packages only whole cells while more may still come.
    if (connection_process_inbuf(conn, 0) < 0) return -1;
    if (conn->marked_for_close || !connection_is_reading(conn) ||
        conn->input_eof || max_to_read <= 0)
      break;
  }
  if (!conn->marked_for_close && connection_process_inbuf(conn, 1) < 0)
    return -1;
  if (conn->linked) partner_was_read(conn, now, growth);
  if (!conn->marked_for_close && conn->input_eof &&
      connection_reached_eof(conn) < 0)
    return -1;
  return 0;
}

namespace {

// The non-blocking connect of CONN finished, or failed: -1 when CONN
// failed (closed and marked), 0 while it is still connecting, 1 when it
// connected and writing may go on.
int finish_connecting(connection_t *conn) {
  int e = 0;
  socklen_t len = sizeof(e);
  if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) {
    log_warn(LD_BUG, "getsockopt() syscall failed");
    if (conn->type == CONN_TYPE_OR) {
      connection_or_close_for_error(TO_OR_CONN(conn), 0);
    } else {
      if (conn->type == CONN_TYPE_EXIT)
        end_stream_for_error(conn, errno);
      connection_mark_for_close(conn);
    }
    return -1;
  }
  if (e == EINPROGRESS) return 0;
  if (e) {
    log_info(LD_NET, "in-progress connect failed. Removing. (%s)",
             strerror(e));
    if (conn->type == CONN_TYPE_EXIT)
      end_stream_for_error(conn, e);
    else if (conn->type == CONN_TYPE_OR)
      connection_or_notify_error(TO_OR_CONN(conn),
                                 errno_to_orconn_end_reason(e), strerror(e));
    return close_failed(conn);
  }
  return connection_finished_connecting(conn) < 0 ? -1 : 1;
}

bool is_waiting_for_connect(const connection_t *conn) {
  return (conn->type == CONN_TYPE_OR &&
          conn->state == OR_CONN_STATE_CONNECTING) ||
         (conn->type == CONN_TYPE_DIR &&
          conn->state == DIR_CONN_STATE_CONNECTING) ||
         (conn->type == CONN_TYPE_EXIT &&
          conn->state == EXIT_CONN_STATE_CONNECTING);
}

// A relay link's handshake that the re-enable event let ahead may write a
// little even when the buckets are empty.
size_t handshake_allowance(connection_t *conn, time_t now, size_t allowed) {
  if (connection_bucket_prioritised_handshake_conn() !=
      conn->global_identifier)
    return allowed;
  connection_bucket_forget_prioritised_handshake_conn();
  if (conn->type != CONN_TYPE_OR ||
      conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3 ||
      conn->marked_for_close || !conn->write_event ||
      !connection_wants_to_flush(conn))
    return allowed;
  int64_t extra = int64_t(connection_bucket_global_write_level()) +
                  HANDSHAKE_WRITE_ALLOWANCE;
  if (connection_counts_as_relayed_traffic(conn, now))
    extra = int64_t(connection_bucket_relayed_write_level()) +
            HANDSHAKE_WRITE_ALLOWANCE;
  if (extra <= 0) return allowed;
  const size_t raised =
      std::min<size_t>({size_t(extra), size_t(HANDSHAKE_WRITE_ALLOWANCE),
                        connection_get_outbuf_len(conn)});
  return std::max(raised, allowed);
}

// Results of one write.
struct write_result_t {
  size_t n_read = 0;     // raw bytes a TLS session read meanwhile
  size_t n_written = 0;  // raw bytes that left for the network
  bool keep_writing = false;  // TLS asked to be written again
};

// Writes up to MAX_TO_WRITE bytes of a relay link's output into TLS.
// 0, 1 when the event is over (RESULT holds what to return), -1 failed.
int write_to_tls(connection_t *conn, size_t max_to_write,
                 write_result_t *out, int *result) {
  or_connection_t *or_conn = TO_OR_CONN(conn);
  if (conn->state == OR_CONN_STATE_VERSIONS_WAIT) {
    *result = connection_handle_read(conn);
    return 1;
  }
  if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING) {
    connection_stop_writing(conn);
    if (connection_tls_continue_handshake(or_conn) < 0) {
      connection_or_notify_error(
          or_conn, END_OR_CONN_REASON_MISC,
          "TLS error in connection_tls_continue_handshake()");
      *result = close_failed(conn);
    } else {
      *result = 0;
    }
    return 1;
  }
  const int r = buf_flush_to_tls(conn->outbuf, or_conn->tls, max_to_write);
  if (!connection_wants_to_flush(conn) && or_conn->chan)
    channel_notify_flushed(channel_tls_to_base(or_conn->chan));
  if (r <= VEK_TLS_CLOSE) {
    or_conn->last_tls_error = r;
    const bool closed = r == VEK_TLS_CLOSE;
    log_info(LD_NET, closed ? "TLS connection closed on flush"
                            : "tls error. breaking.");
    connection_or_notify_error(or_conn, END_OR_CONN_REASON_MISC,
                               closed ? "TLS closed during flush"
                                      : "TLS error in during flush");
    *result = close_failed(conn);
    return 1;
  }
  if (r == VEK_TLS_WANTREAD) {
    log_debug(LD_NET, "wanted read.");
    // Written again once the re-enable event restarts it.
    if (!connection_is_reading(conn)) connection_write_bw_exhausted(conn, true);
    *result = 0;
    return 1;
  }
  if (r == VEK_TLS_WANTWRITE) {
    log_debug(LD_NET, "wanted write.");
    out->keep_writing = true;
  }
  vek_tls_get_n_raw_bytes(or_conn->tls, &out->n_read, &out->n_written);
  log_debug(LD_GENERAL, "After TLS write of %d: %ld read, %ld written", r,
            long(out->n_read), long(out->n_written));
  if (r > 0) or_conn->cell_bytes_flushed += uint64_t(r);
  or_conn->tls_bytes_written += out->n_written;
  return 0;
}

// The socket write failed: streams send END, relay links close through
// their channel, and CONN closes.
int write_failed(connection_t *conn, int socket_error) {
  if (conn_type_is_stream(conn->type))
    end_stream_for_error(conn, socket_error);
  if (conn->type == CONN_TYPE_OR)
    connection_or_close_for_error(TO_OR_CONN(conn), 0);
  connection_close_immediate(conn);
  if (conn->type != CONN_TYPE_OR && !conn->marked_for_close)
    connection_mark_for_close(conn);
  return -1;
}

// How much one write may move: the share of one event, a scheduler's
// batch, or everything (a forced write).
enum class write_allowance_t { event_share, batch, all };

int handle_write(connection_t *conn, write_allowance_t allowance) {
  update_current_time(time(nullptr));
  const time_t now = approx_time();
  vek_assert(!connection_is_listener(conn));
  if (conn->marked_for_close || conn->s < 0) {
    if (connection_bucket_prioritised_handshake_conn() ==
        conn->global_identifier)
      connection_bucket_forget_prioritised_handshake_conn();
    return 0;
  }
  if (conn->in_flushed_some) {
    log_warn(LD_BUG, "called recursively from inside conn->in_flushed_some");
    return 0;
  }
  in_handle_write_t writing(conn);
  conn->last_write_allowed_at = now;
  connection_bucket_refill_single(conn, connection_bucket_now_stamp());

  if (is_waiting_for_connect(conn)) {
    const int r = finish_connecting(conn);
    if (r <= 0) return r;
  }

  size_t max_to_write;
  if (allowance == write_allowance_t::all) {
    max_to_write = connection_get_outbuf_len(conn);
    if (connection_bucket_prioritised_handshake_conn() ==
        conn->global_identifier)
      connection_bucket_forget_prioritised_handshake_conn();
  } else if (allowance == write_allowance_t::batch) {
    max_to_write = connection_bucket_batch_write_limit(conn, now);
  } else {
    max_to_write = connection_bucket_write_limit(conn, now);
  }
  max_to_write = handshake_allowance(conn, now, max_to_write);

  write_result_t wrote;
  const size_t before = connection_get_outbuf_len(conn);
  if (tls_is_running(conn)) {
    int result = 0;
    if (write_to_tls(conn, max_to_write, &wrote, &result)) return result;
  } else {
    int r;
    {
      control_logging_off_t quiet(conn);
      r = buf_flush_to_socket(conn->outbuf, conn->s, max_to_write);
    }
    if (r < 0) return write_failed(conn, errno);
    wrote.n_written = size_t(r);
  }
  const size_t after = connection_get_outbuf_len(conn);
  const size_t drained = before > after ? before - after : 0;
  if (wrote.n_written > 0)
    note_bytes_moved(conn, wrote.n_written, &edge_connection_t::n_written,
                     &connection_t::bw_event_written);
  connection_buckets_decrement(conn, now, wrote.n_read, wrote.n_written);

  if (drained > 0 && connection_flushed_some(conn) < 0) {
    if (conn->type == CONN_TYPE_OR)
      connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_MISC,
                                 "Got error back from connection_flushed_some()");
    if (!conn->marked_for_close) connection_mark_for_close_internal(conn);
  }

  if (!connection_wants_to_flush(conn) && !wrote.keep_writing) {
    if (connection_finished_flushing(conn) < 0) return -1;
  } else {
    connection_consider_empty_write_buckets(conn);
    if (wrote.n_read > 0 && connection_is_reading(conn))
      connection_consider_empty_read_buckets(conn);
  }
  if (conn_uses_flow_control(conn))
    flow_control_decide_xon(TO_EDGE_CONN(conn), wrote.n_written);
  return 0;
}

}  // namespace

int connection_handle_write(connection_t *conn, int force) {
  return handle_write(conn, force ? write_allowance_t::all
                                  : write_allowance_t::event_share);
}

int connection_write_batch(connection_t *conn) {
  return handle_write(conn, write_allowance_t::batch);
}

int connection_flush(connection_t *conn) {
  return connection_handle_write(conn, 1);
}
