// Reading commands from controllers: framing, the checks made before
// authentication, and the end of a control connection.
#include "feature/control/control_connection.h"

#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/mainloop/connection.h"
#include "core/proto/proto_control0.h"
#include "core/proto/proto_http.h"
#include "feature/control/control.h"
#include "feature/control/control_auth.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t FIRST_COMMAND_BUFFER_LEN = 1024;

// The answer to a controller that speaks the obsolete version-0 protocol:
// body length, type 0 (error), code 1 (internal error), the text and two
// zero bytes.
constexpr char V0_ERROR_TEXT[] =
    "The v0 control protocol is not supported by Vek 0.1.2.17 and later; "
    "upgrade your controller.";
constexpr size_t V0_ERROR_TEXT_LEN = sizeof(V0_ERROR_TEXT) - 1;
constexpr size_t V0_ERROR_LEN = 6 + V0_ERROR_TEXT_LEN + 2;
static_assert(V0_ERROR_LEN == 100);

constexpr std::array<char, V0_ERROR_LEN> v0_error_message() {
  std::array<char, V0_ERROR_LEN> msg{};
  constexpr size_t body_len = V0_ERROR_TEXT_LEN + 4;
  msg[0] = char(body_len >> 8);
  msg[1] = char(body_len & 0xff);
  msg[5] = 1;
  for (size_t i = 0; i < V0_ERROR_TEXT_LEN; ++i)
    msg[6 + i] = V0_ERROR_TEXT[i];
  return msg;
}
constexpr std::array<char, V0_ERROR_LEN> v0_error = v0_error_message();

// The page a web browser gets when it mistakes the control port for an
// HTTP proxy. Browsers show their own page for short error bodies, so the
// comment at its end makes this one longer than 512 bytes.
constexpr char HTTP_REJECT_PAGE[] =
    "HTTP/1.0 501 Vek ControlPort is not an HTTP proxy\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<html>\n"
    "<head>\n"
    "<title>Vek's ControlPort is not an HTTP proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Vek's ControlPort is not an HTTP proxy</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use Vek's control "
    "port as an HTTP proxy.\n"
    "This is not correct: Vek's default SOCKS proxy port is 9050.\n"
    "Please configure your client accordingly.\n"
    "</p>\n"
    "<p>\n"
    "See <a href=\"man:vek(1)\">the operator manual</a> (the section on "
    "client ports) for more information.\n"
    "</p>\n"
    "<!-- Plus this comment, to make the body response more than 512 bytes, "
    "so that a common browser will display this page instead of its own "
    "friendly error page. Filler: the quick brown fox jumps over the lazy "
    "dog, and the lazy dog sleeps on. -->\n"
    "</body>\n"
    "</html>\n";

void close_after_flushing(control_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
  conn->base_.hold_open_until_flushed = 1;
}

// Before authentication: answers and closes a peer that is no controller
// of this protocol (a version-0 controller or a web browser), judged by
// the first bytes still buffered. True when it did.
bool refused_foreign_peer(control_connection_t *conn) {
  if (peek_buf_has_control0_command(conn->base_.inbuf)) {
    connection_write_to_buf(v0_error.data(), v0_error.size(), &conn->base_);
    close_after_flushing(conn);
    return true;
  }
  if (peek_buf_has_http_command(conn->base_.inbuf)) {
    connection_write_str_to_buf(HTTP_REJECT_PAGE, conn);
    log_notice(LD_CONTROL, "Received HTTP request on ControlPort");
    close_after_flushing(conn);
    return true;
  }
  return false;
}

void refuse_too_long(control_connection_t *conn) {
  control_write_endreply(conn, 500, "Line too long.");
  connection_stop_reading(&conn->base_);
  close_after_flushing(conn);
}

// Result of taking a command's next line.
enum class line_result { taken, wait, too_long };

// Appends the next buffered line to CONN's command, growing the command
// buffer as needed.
line_result take_line(control_connection_t *conn) {
  for (;;) {
    const size_t used = conn->incoming_cmd_cur_len;
    size_t room = conn->incoming_cmd_len - used;
    const int r =
        connection_buf_get_line(&conn->base_, conn->incoming_cmd + used, &room);
    if (r == 1) {
      conn->incoming_cmd_cur_len += room;
      return line_result::taken;
    }
    if (r == 0) {
      // No LF yet: bytes that could only complete a line over the limit
      // need not be waited for (nor buffered without bound).
      const size_t pending = connection_get_inbuf_len(&conn->base_);
      return used + pending + 2 > MAX_COMMAND_LINE_LENGTH ? line_result::too_long
                                                          : line_result::wait;
    }
    // ROOM is now what the line needs, its NUL included.
    if (used + room > MAX_COMMAND_LINE_LENGTH)
      return line_result::too_long;
    size_t len = conn->incoming_cmd_len;
    while (len < used + room)
      len *= 2;
    conn->incoming_cmd =
        static_cast<char *>(vek_realloc(conn->incoming_cmd, len));
    conn->incoming_cmd_len = len;
  }
}

bool is_body_end(std::string_view line) {
  return line == ".\r\n" || line == ".\n";
}

// Assembles one command in CONN's buffer, NUL-terminated.
line_result assemble_command(control_connection_t *conn) {
  for (;;) {
    const size_t line_start = conn->incoming_cmd_cur_len;
    const line_result r = take_line(conn);
    if (r != line_result::taken)
      return r;
    if (conn->incoming_cmd[0] != '+')
      return r;
    const std::string_view line(conn->incoming_cmd + line_start,
                                conn->incoming_cmd_cur_len - line_start);
    if (line_start > 0 && is_body_end(line)) {
      conn->incoming_cmd_cur_len = line_start;
      conn->incoming_cmd[line_start] = '\0';
      return r;
    }
  }
}

bool is_command_space(char c, bool body_command) {
  if (body_command)
    return c == ' ' || c == '\t';
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// What may be sent before authentication.
bool allowed_before_auth(const control_connection_t *conn) {
  const char *cmd = conn->current_cmd;
  const bool challenge_pending = conn->safecookie_client_hash != nullptr;
  if (!strcasecmp(cmd, "PROTOCOLINFO"))
    return !conn->have_sent_protocolinfo && !challenge_pending;
  if (!strcasecmp(cmd, "AUTHCHALLENGE"))
    return !challenge_pending;
  return !strcasecmp(cmd, "AUTHENTICATE");
}

// Splits the assembled command into its word and arguments and runs it.
void run_command(control_connection_t *conn) {
  char *const cmd = conn->incoming_cmd;
  const size_t cmd_len = conn->incoming_cmd_cur_len;
  size_t word_len = 0;
  while (word_len < cmd_len && !is_command_space(cmd[word_len], false))
    ++word_len;
  vek_free(conn->current_cmd);
  conn->current_cmd = static_cast<char *>(vek_memdup_nulterm(cmd, word_len));
  // A body command keeps its line ends: the body starts after the first.
  const bool body_command = cmd[0] == '+';
  size_t args_start = word_len;
  while (args_start < cmd_len && is_command_space(cmd[args_start], body_command))
    ++args_start;
  const size_t args_len = cmd_len - args_start;

  if (!strcasecmp(conn->current_cmd, "QUIT")) {
    control_write_endreply(conn, 250, "closing connection");
    close_after_flushing(conn);
    return;
  }
  if (conn->base_.state == CONTROL_CONN_STATE_NEEDAUTH &&
      !allowed_before_auth(conn)) {
    control_write_endreply(conn, 514, "Authentication required.");
    connection_mark_for_close(&conn->base_);
    return;
  }
  if (args_len >= UINT32_MAX) {
    control_write_endreply(conn, 500, "A 4GB command? Nice try.");
    connection_mark_for_close(&conn->base_);
    return;
  }
  handle_control_command(conn, args_len, cmd + args_start);
}

}  // namespace

int connection_control_process_inbuf(control_connection_t *conn) {
  vek_assert(conn->base_.state == CONTROL_CONN_STATE_OPEN ||
             conn->base_.state == CONTROL_CONN_STATE_NEEDAUTH);
  if (conn->base_.marked_for_close)
    return 0;
  if (!conn->incoming_cmd) {
    conn->incoming_cmd =
        static_cast<char *>(vek_malloc(FIRST_COMMAND_BUFFER_LEN));
    conn->incoming_cmd_len = FIRST_COMMAND_BUFFER_LEN;
    conn->incoming_cmd_cur_len = 0;
  }
  if (conn->base_.state == CONTROL_CONN_STATE_NEEDAUTH &&
      refused_foreign_peer(conn))
    return 0;
  while (!conn->base_.marked_for_close) {
    const line_result r = assemble_command(conn);
    if (r == line_result::wait)
      return 0;
    if (r == line_result::too_long) {
      // The command is dropped with the connection.
      refuse_too_long(conn);
      return 0;
    }
    run_command(conn);
    conn->incoming_cmd_cur_len = 0;
  }
  return 0;
}

int connection_control_finished_flushing(control_connection_t *) {
  return 0;
}

int connection_control_reached_eof(control_connection_t *conn) {
  log_info(LD_CONTROL, "Control connection reached EOF. Closing.");
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_control_closed(control_connection_t *conn) {
  conn->event_mask = 0;
  control_update_global_event_mask();
  control_delete_owned_onion_services(conn);
  if (conn->is_owning_control_connection)
    lost_owning_controller("connection", "closed");
  control_remove_authenticated_connection(conn);
}
