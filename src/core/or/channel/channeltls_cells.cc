// Routing of every cell a TLS channel's connection reads: which commands
// each connection state accepts, what the handshake records, and where
// each command goes.
#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_handshake.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/var_cell.h"
#include "feature/client/entrynodes.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "quenlet/channelpadding_negotiation.h"

namespace {

const char *or_state_name(const or_connection_t *conn) {
  return conn_state_to_string(CONN_TYPE_OR, conn->base_.state);
}

// The channel of CONN for a cell of KIND, or null when the cell is to be
// dropped: no channel (a fault, logged), or a connection already closing.
channel_tls_t *channel_for_cell(or_connection_t *conn, const char *kind) {
  vek_assert(conn);
  if (!conn->chan) {
    log_warn(LD_CHANNEL, "Got a %s on an OR connection with no channel",
             kind);
    return nullptr;
  }
  // Cells can still be read from a connection that is already marked for close; they are dropped
  // without a log line, as this is no fault.
  if (conn->base_.marked_for_close) return nullptr;
  return conn->chan;
}

// In the v3 handshake every received cell feeds the handshake digest; a
// missing handshake state is our fault and ends the connection.
bool have_handshake_state(or_connection_t *conn, const char *kind) {
  // BUG() yields the condition it tests, so the normal case returns true at once and the rest runs
  // only when the handshake state is missing.
  if (!BUG(!conn->handshake_state)) return true;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Received a %s but handshake state is missing on %s", kind,
         connection_describe(&conn->base_));
  connection_or_close_for_error(conn, 0);
  return false;
}

// Counts a fixed-length cell towards the totals. It runs once the connection's state has let the
// cell through but before the command is examined, so padding, stray VERSIONS and unknown commands
// are counted too, while a cell that ended the connection is not.
void note_cell_read(const channel_tls_t *chan) {
  entry_guards_note_internet_connectivity(get_guard_selection_info());
  rep_hist_padding_count_read(PADDING_TYPE_TOTAL);
  if (chan->base_.padding_negotiated)
    rep_hist_padding_count_read(PADDING_TYPE_ENABLED_TOTAL);
}

// Padding carries nothing to deliver, so it is only counted. These counters come on top of the
// totals already raised by note_cell_read().
void process_padding_cell(const channel_tls_t *chan) {
  rep_hist_padding_count_read(PADDING_TYPE_CELL);
  if (chan->base_.padding_negotiated)
    rep_hist_padding_count_read(PADDING_TYPE_ENABLED_CELL);
  ++stats_n_padding_cells_processed;
}

// A peer's request to start or stop link padding. Links below protocol 5
// never negotiate padding, so the cell is not even parsed there.
void channel_tls_process_padding_negotiate_cell(cell_t *cell,
                                                channel_tls_t *chan) {
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  // On a protocol 4 link, for example, the cell is logged and dropped while the connection stays
  // up. A malformed cell on protocol 5 or above is treated the same way.
  if (conn->link_proto < 5) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received a PADDING_NEGOTIATE cell on v%d connection; dropping.",
           int(conn->link_proto));
    return;
  }
  channelpadding_negotiate_t *negotiation = nullptr;
  if (channelpadding_negotiate_parse(&negotiation, cell->payload,
                                     CELL_PAYLOAD_SIZE) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received malformed PADDING_NEGOTIATE cell on v%d connection; "
           "dropping.",
           int(conn->link_proto));
    return;
  }
  // The parsed request belongs to this function and is freed once the channel's padding has been
  // updated from it.
  channelpadding_update_padding_for_channel(&chan->base_, negotiation);
  channelpadding_negotiate_free(negotiation);
}

// Before the link is open only VERSIONS and NETINFO may arrive as fixed
// cells; false when CELL ended the connection.
bool accept_handshaking_cell(cell_t *cell, channel_tls_t *chan,
                             or_connection_t *conn) {
  // Any other command, padding included, ends the connection here, whereas an open link tolerates
  // even unknown commands.
  if (cell->command != CELL_VERSIONS && cell->command != CELL_NETINFO) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Received unexpected cell command %d in chan state %s / conn "
           "state %s; closing the connection.",
           int(cell->command), channel_state_to_string(chan->base_.state),
           or_state_name(conn));
    connection_or_close_for_error(conn, 0);
    return false;
  }
  // The cell must enter the handshake record before it is processed. In earlier states nothing is
  // recorded, as the record begins with the first variable-length cell.
  if (conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3) {
    if (!have_handshake_state(conn, "cell")) return false;
    or_handshake_state_record_cell(conn, conn->handshake_state, cell, 1);
  }
  return true;
}

}  // namespace

void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn) {
  vek_assert(cell);
  channel_tls_t *chan = channel_for_cell(conn, "cell_t");
  if (!chan) return;
  // Once the link is open this check is skipped. When it returns false the connection is being
  // closed, so the cell must not be counted or routed.
  if (conn->base_.state != OR_CONN_STATE_OPEN &&
      !accept_handshaking_cell(cell, chan, conn))
    return;
  note_cell_read(chan);
  switch (cell->command) {
    case CELL_PADDING:
      process_padding_cell(chan);
      return;
    case CELL_VERSIONS:
      // Version negotiation uses variable-length cells, so a fixed-length VERSIONS is ignored
      // wherever it turns up, without closing the connection.
      log_fn(get_protocol_warning_severity_level(), LD_CHANNEL,
             "Received unexpected VERSIONS cell on a channel using link "
             "protocol %d; ignoring.",
             int(conn->link_proto));
      return;
    case CELL_NETINFO:
      channel_tls_process_netinfo_cell(cell, chan);
      return;
    case CELL_PADDING_NEGOTIATE:
      channel_tls_process_padding_negotiate_cell(cell, chan);
      return;
    default:
      break;
  }
  // Commands below CELL_PADDING_NEGOTIATE that were not handled in the switch go up to the generic
  // channel. Higher numbers are unknown and dropped, so a new command with a higher number needs a
  // case of its own above.
  if (cell->command < CELL_PADDING_NEGOTIATE) {
    channel_process_cell(&chan->base_, cell);
    return;
  }
  log_info(LD_PROTOCOL,
           "Cell of unknown type (%d) received in channeltls.  Dropping.",
           int(cell->command));
}

namespace {

// The first variable cell of a link: the v3 handshake starts with it.
void enter_v3_handshake_with_cell(var_cell_t *cell, or_connection_t *conn) {
  vek_assert(conn->base_.state == OR_CONN_STATE_TLS_HANDSHAKING ||
             conn->base_.state == OR_CONN_STATE_VERSIONS_WAIT);
  // Who started the link is asked before the state changes and is then stored in the new handshake
  // state, where the CERTS and AUTHENTICATE checks rely on it.
  const bool started_here = connection_or_nonopen_was_started_here(conn);
  if (started_here)
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Received a cell while TLS-handshaking, not in "
           "OR_HANDSHAKING_V3, on a connection we originated.");
  // The order matters: the handshake state must exist before this first cell can be recorded in
  // it. Recording happens here because accept_var_cell() returns right after this call and never
  // reaches its own recording step.
  connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
  connection_init_or_handshake_state(conn, started_here);
  or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 1);
}

// Whether the connection's state lets CELL through; false when the cell
// ended the connection.
bool accept_var_cell(var_cell_t *cell, channel_tls_t *chan,
                     or_connection_t *conn) {
  switch (conn->base_.state) {
    case OR_CONN_STATE_VERSIONS_WAIT:
      // Only these three commands may open the handshake. Anything else, such as CERTS before
      // VERSIONS, falls through to the close below.
      if (cell->command == CELL_VERSIONS || cell->command == CELL_VPADDING ||
          cell->command == CELL_AUTHORIZE) {
        enter_v3_handshake_with_cell(cell, conn);
        return true;
      }
      break;
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
      if (!have_handshake_state(conn, "var cell")) return false;
      // The initiator's proof is checked against the cells that came before it. Recording
      // AUTHENTICATE itself would change the digest before authenticator_refusal() computes the
      // body it expects.
      if (cell->command != CELL_AUTHENTICATE)
        or_handshake_state_record_var_cell(conn, conn->handshake_state, cell,
                                           1);
      return true;
    case OR_CONN_STATE_OPEN:
      // An open link lets every variable-length command through; it is left to each processor to
      // refuse one that comes too late, as the CERTS and AUTHENTICATE ones do by testing the
      // connection state.
      return true;
    default:
      break;
  }
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Received a cell with command %d in unexpected orconn state "
         "\"%s\" [%d], channel state \"%s\" [%d]; closing the connection.",
         int(cell->command), or_state_name(conn), int(conn->base_.state),
         channel_state_to_string(chan->base_.state), int(chan->base_.state));
  connection_or_close_for_error(conn, 0);
  return false;
}

}  // namespace

void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn) {
  vek_assert(var_cell);
  channel_tls_t *chan = channel_for_cell(conn, "var_cell_t");
  if (!chan) return;
  // The state check comes first because it may start the v3 handshake, and the processors below
  // need the handshake state it creates.
  if (!accept_var_cell(var_cell, chan, conn)) return;
  entry_guards_note_internet_connectivity(get_guard_selection_info());
  switch (var_cell->command) {
    case CELL_VERSIONS:
      channel_tls_process_versions_cell(var_cell, chan);
      return;
    case CELL_CERTS:
      channel_tls_process_certs_cell(var_cell, chan);
      return;
    case CELL_AUTH_CHALLENGE:
      channel_tls_process_auth_challenge_cell(var_cell, chan);
      return;
    case CELL_AUTHENTICATE:
      channel_tls_process_authenticate_cell(var_cell, chan);
      return;
    // These two are accepted and ignored. During the handshake they have still been recorded, so
    // they count in its digest.
    case CELL_VPADDING:
    case CELL_AUTHORIZE:
      return;
    default:
      // An unknown command is only logged and the connection stays up, so a peer may send newer
      // cell types.
      log_info(LD_PROTOCOL,
               "Variable-length cell of unknown type (%d) received.",
               int(var_cell->command));
  }
}
