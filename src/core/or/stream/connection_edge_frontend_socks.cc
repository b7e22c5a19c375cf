// The SOCKS and NATD front ends: the request of a stream accepted on a
// SOCKS port (parsed by core/proto/proto_socks.h) or a NATD port (one
// "[DEST address port]" line), handed on to be attached.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

// Room for a NATD line: at most 28 characters, its newline and a NUL.
constexpr size_t NATD_LINE_ROOM = 30;

// Used where the client already has its answer: the flag keeps the closing code from sending
// another one.
constexpr int SOCKS_FAILED_AFTER_REPLY =
    END_STREAM_REASON_SOCKSPROTOCOL |
    END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;

// The port at TEXT: a decimal number 1..65535; anything may follow it.
bool parse_natd_port(const char *text, uint16_t *port) {
  // strtol alone would skip leading blanks and accept a sign, so " 80" and "+80" are turned away
  // here.
  if (!vek_isdigit(*text))
    return false;
  // strtol reports overflow through errno but does not clear it on success, so an older error
  // would otherwise make a good number fail.
  errno = 0;
  char *end = nullptr;
  const long value = strtol(text, &end, 10);
  // 0 and 65536 are refused. "80]" gives 80, since end is not examined and the closing bracket may
  // stay.
  if (errno || value < 1 || value > 65535)
    return false;
  *port = uint16_t(value);
  return true;
}

int natd_refuse(entry_connection_t *conn) {
  connection_mark_unattached_ap(conn, END_STREAM_REASON_INVALID_NATD_DEST);
  return -1;
}

}  // namespace

// The parser's result r steers the rest: -1 is a failed handshake, 0 asks for more data, and
// anything else is a complete request in req.
int connection_ap_handshake_process_socks(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  socks_request_t *req = conn->socks_request;
  vek_assert(base->type == CONN_TYPE_AP);
  vek_assert(base->state == AP_CONN_STATE_SOCKS_WAIT);
  vek_assert(req);
  log_debug(LD_APP, "entered.");
  const or_options_t *options = get_options();
  const int r = fetch_from_buf_socks(base->inbuf, req, options->TestSocks,
                                     options->SafeSocks);
  // The parser can leave a reply whatever r is, so it is sent before r is acted on. Clearing
  // replylen keeps the next call, for a handshake in several steps, from sending the same bytes
  // again.
  if (req->replylen) {
    connection_write_to_buf(reinterpret_cast<const char *>(req->reply_bytes),
                            req->replylen, base);
    req->replylen = 0;
    if (r == -1) {
      req->has_finished = 1;
      connection_mark_unattached_ap(conn, SOCKS_FAILED_AFTER_REPLY);
      return -1;
    }
  }
  // Reached only when the parser failed without a reply of its own; the shared function answers
  // first, and then the stream is closed.
  if (r == -1) {
    log_warn(LD_APP, "Fetching socks handshake failed. Closing.");
    connection_ap_handshake_socks_reply(conn, nullptr, 0,
                                        END_STREAM_REASON_SOCKSPROTOCOL);
    connection_mark_unattached_ap(conn, SOCKS_FAILED_AFTER_REPLY);
    return -1;
  }
  if (r == 0) {
    log_debug(LD_APP, "socks handshake not all here yet.");
    return 0;
  }
  // Any command other than CONNECT is announced as a resolve. The event goes out before the attach
  // call, which may already close the stream.
  control_event_stream_status(conn,
                              req->command == SOCKS_COMMAND_CONNECT
                                  ? STREAM_EVENT_NEW
                                  : STREAM_EVENT_NEW_RESOLVE,
                              0);
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}

int connection_ap_process_natd(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  socks_request_t *req = conn->socks_request;
  vek_assert(base->type == CONN_TYPE_AP);
  vek_assert(req);
  log_debug(LD_APP, "entered.");
  char line[NATD_LINE_ROOM];
  size_t len = sizeof(line);
  // 0 means that no full line has arrived. With room for 30 bytes, 29 buffered ones without a
  // newline are already too many.
  const int got = connection_buf_get_line(base, line, &len);
  // A line that cannot fit any more is refused at once rather than
  // buffered without end.
  if (got < 0 || (got == 0 && buf_datalen(base->inbuf) >= sizeof(line) - 1)) {
    log_warn(LD_APP, "NATD handshake failed (DEST too long). Closing");
    return natd_refuse(conn);
  }
  if (got == 0)
    return 0;
  // space stays null both for a wrong prefix and for a missing second blank, so one test below
  // catches the two. The offset 6 is the length of "[DEST ".
  char *space = nullptr;
  if (strcmpstart(line, "[DEST ") == 0)
    space = strchr(line + 6, ' ');
  if (!space) {
    log_warn(LD_APP, "NATD handshake was ill-formed; closing. The client "
                     "said: %s",
             escaped(line));
    return natd_refuse(conn);
  }
  *space = '\0';
  snprintf(req->address, sizeof(req->address), "%s", line + 6);
  if (!parse_natd_port(space + 1, &req->port)) {
    log_warn(LD_APP, "NATD handshake failed; port %s is ill-formed or out "
                     "of range.",
             escaped(space + 1));
    return natd_refuse(conn);
  }
  req->command = SOCKS_COMMAND_CONNECT;
  req->has_finished = 1;  // a NATD client never hears back
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  // The request is complete, so the state moves on before the hand-off; otherwise the stream would
  // still count as waiting for its NATD line.
  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}
