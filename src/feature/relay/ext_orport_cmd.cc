// The Extended ORPort's command phase: the proxy names the client's
// address and the transport, then DONE; the relay answers OKAY and, once
// that is flushed, hands the connection to the OR-connection code.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/ext_or_cmd.h"
#include "core/proto/proto_ext_or.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/ext_orport_internal.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

// The body of CMD as a string; false when it holds a NUL.
bool body_string(const ext_or_cmd_t *cmd, std::string *out) {
  // Callers pass the result on through c_str(), where a NUL would cut the text short unnoticed. An
  // empty body passes and gives an empty string.
  if (memchr(cmd->body, 0, cmd->length))
    return false;
  out->assign(reinterpret_cast<const char *>(cmd->body), cmd->length);
  return true;
}

// Parses the whole body before writing to the connection, so a refused USERADDR leaves the old
// address in place.
int handle_useraddr(or_connection_t *conn, const ext_or_cmd_t *cmd) {
  std::string body;
  if (!body_string(cmd, &body)) {
    log_fn(get_protocol_warning_severity_level(), LD_NET,
           "Unexpected NUL in ExtORPort UserAddr");
    return -1;
  }
  char *host = nullptr;
  uint16_t port = 0;
  if (vek_addr_port_split(LOG_INFO, body.c_str(), &host, &port) < 0)
    return -1;
  // A zero port is only warned about; the address is still taken over and the port stored as 0.
  if (!port)
    log_warn(LD_NET, "Server transport proxy gave us an empty port in "
             "ExtORPort UserAddr command.");
  vek_addr_t addr;
  const int family = vek_addr_parse(&addr, host);
  vek_free(host);
  if (family < 0)
    return -1;
  connection_t *base = &conn->base_;
  const std::string old = fmt_addrport(&base->addr, base->port);
  log_debug(LD_NET, "Received USERADDR.We rewrite our address from '%s' to "
            "'%s'.", safe_str_opts(nullptr, old.c_str()),
            safe_str_opts(nullptr, fmt_addrport(&addr, port)));
  vek_addr_copy(&base->addr, &addr);
  base->port = port;
  vek_free(base->address);
  base->address = vek_addr_to_str_dup(&addr);
  base->rate_limit_as_remote = 0;
  return 0;
}

int handle_transport(or_connection_t *conn, const ext_or_cmd_t *cmd) {
  std::string name;
  if (!body_string(cmd, &name)) {
    log_fn(get_protocol_warning_severity_level(), LD_NET,
           "Unexpected NUL in ExtORPort Transport");
    return -1;
  }
  // Checked before the old name is freed: a refused name leaves an earlier one untouched, an
  // accepted one replaces it.
  if (!string_is_C_identifier(name.c_str()))
    return -1;
  vek_free(conn->ext_or_transport_name);
  conn->ext_or_transport_name = vek_strdup(name.c_str());
  return 0;
}

void send_okay(or_connection_t *conn) {
  // Two bytes of command, high byte first, then a two-byte length of zero: a command of 0x1234
  // would go out as 12 34 00 00.
  const char frame[4] = {char(EXT_OR_CMD_BT_OKAY >> 8),
                         char(EXT_OR_CMD_BT_OKAY & 0xff), 0, 0};
  connection_write_to_buf(frame, sizeof(frame), &conn->base_);
}

// DONE: nothing may follow it; OKAY goes out and reading stops until the
// hand-over.
int handle_done(or_connection_t *conn) {
  // The DONE frame has already left inbuf, so whatever is still there was sent without waiting for
  // OKAY.
  if (buf_datalen(conn->base_.inbuf))
    return -1;
  log_debug(LD_NET, "Received DONE.");
  if (!conn->ext_or_transport_name)
    conn->ext_or_transport_name = vek_strdup("<?\?>");
  send_okay(conn);
  // Leaving the open state ends the loop in ext_or_process_commands;
  // connection_ext_or_finished_flushing acts only in this new state.
  conn->base_.state = EXT_OR_CONN_STATE_FLUSHING;
  connection_stop_reading(&conn->base_);
  return 0;
}

int handle_command(or_connection_t *conn, const ext_or_cmd_t *cmd) {
  switch (cmd->command) {
    case EXT_OR_CMD_TB_DONE:
      return handle_done(conn);
    case EXT_OR_CMD_TB_USERADDR:
      return handle_useraddr(conn, cmd);
    case EXT_OR_CMD_TB_TRANSPORT:
      return handle_transport(conn, cmd);
    default:
      // An unknown command is skipped, not refused: 0 lets the loop go on to the next frame.
      log_notice(LD_NET, "Got Extended ORPort command we don't recognize "
                 "(%u).", unsigned(cmd->command));
      return 0;
  }
}

}  // namespace

int ext_or_process_commands(or_connection_t *conn) {
  while (conn->base_.state == EXT_OR_CONN_STATE_OPEN) {
    ext_or_cmd_t *cmd = nullptr;
    if (!fetch_ext_or_command_from_buf(conn->base_.inbuf, &cmd))
      return 0;
    log_debug(LD_NET, "Got Extended ORPort data.");
    const int r = handle_command(conn, cmd);
    // Freed before the result is looked at, so both outcomes release the frame; the handlers copy
    // what they keep.
    ext_or_cmd_free(cmd);
    if (r < 0)
      return -1;
  }
  return 0;
}

int connection_ext_or_finished_flushing(or_connection_t *conn) {
  // Output flushed in another state, before DONE was answered, must not trigger the hand-over.
  if (conn->base_.state != EXT_OR_CONN_STATE_FLUSHING)
    return 0;
  connection_start_reading(&conn->base_);
  vek_assert(conn->base_.type == CONN_TYPE_EXT_OR);
  // The same object becomes an OR connection in place, so the type has to change before the event
  // and the TLS handshake below treat it as one.
  conn->base_.type = CONN_TYPE_OR;
  conn->base_.state = 0;
  connection_or_event_status(conn, OR_CONN_EVENT_NEW, 0);
  // A failed handshake is dealt with here by closing the connection; the caller still gets 0.
  if (connection_tls_start_handshake(conn, 1) < 0)
    connection_or_close_for_error(conn, 0);
  return 0;
}
