// VERSIONS: agreeing on the link protocol, and what each side sends next.
#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_handshake.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_netinfo.h"
#include "core/or/channel/link_handshake_internal.h"
#include "core/or/channel/link_handshake_parse.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// True when CELL may negotiate CONN's version now; otherwise it was
// dropped or CONN closed (logged).
bool versions_cell_acceptable(const var_cell_t *cell, or_connection_t *conn) {
  const int severity = get_protocol_warning_severity_level();
  // Versions are two bytes each, so an odd length cannot be a whole list: 5 bytes would be two
  // versions and half of a third.
  if (cell->payload_len % 2 == 1) {
    log_fn(severity, LD_OR,
           "Received a VERSION cell with odd payload length %d; "
           "closing connection.", int(cell->payload_len));
    connection_or_close_for_error(conn, 0);
    return false;
  }
  const or_handshake_state_t *hs = conn->handshake_state;
  // Either sign of an earlier VERSIONS is enough, so the version cannot be renegotiated. The
  // handshake state may still be null here, as the connection's state is checked only afterwards.
  if (conn->link_proto != 0 || (hs && hs->received_versions)) {
    log_fn(severity, LD_OR,
           "Received a VERSIONS cell on a connection with its version "
           "already set to %d; dropping", int(conn->link_proto));
    return false;
  }
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
    log_fn(severity, LD_OR, "VERSIONS cell while in unexpected state");
    return false;
  }
  // A handshaking connection should have its handshake state. If it does not, BUG reports it and
  // the cell is refused, because the caller dereferences that state at once.
  return !BUG(!hs);
}

// Sets the link's circuit-id width and padding by VERSION.
void apply_version(channel_tls_t *chan, int version) {
  // Version 3 gives narrow ids and no padding, 4 gives wide ids only, 5 gives both. The width is
  // stored twice and the copies must agree, since write_packed_cell_method sizes its cells by the
  // channel's one.
  chan->conn->wide_circ_ids = version >= 4;
  chan->base_.wide_circ_ids = version >= 4;
  chan->base_.padding_negotiated = version >= 5;
}

}  // namespace

void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan) {
  vek_assert(cell);
  vek_assert(chan);
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  if (!versions_cell_acceptable(cell, conn))
    return;
  or_handshake_state_t *hs = conn->handshake_state;
  const int version =
      link_versions_highest_common(cell->payload, cell->payload_len);
  // Zero stands for no common version. Closing here keeps link_proto at 0, which the rest of the
  // handshake reads as not yet negotiated.
  if (!version) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Couldn't find a version in common between my version list and "
           "the list in the VERSIONS cell; closing connection.");
    connection_or_close_for_error(conn, 0);
    return;
  }
  rep_hist_note_negotiated_link_proto(unsigned(version), hs->started_here);
  // Both are set before anything is sent. From now on a second VERSIONS is dropped, and a NETINFO
  // passes the version test if the version is at least 2.
  conn->link_proto = uint16_t(version);
  hs->received_versions = 1;

  const bool responder = !hs->started_here;
  // A responder always presents its certificates. When we dialled, only a public relay does;
  // otherwise we stay silent and wait for the responder's CERTS.
  const bool send_certs = responder || public_server_mode(get_options());
  log_info(LD_OR, "Negotiated version %d with on %s; %s%s%s%s%s", version,
           connection_describe_peer(OR_TO_CONN(conn)),
           send_certs ? "Sending cells:" : "Waiting for CERTS cell",
           responder ? " VERSIONS" : "", send_certs ? " CERTS" : "",
           responder ? " AUTH_CHALLENGE" : "", responder ? " NETINFO" : "");

  // Our VERSIONS still goes out with the narrow header, like theirs.
  if (responder && connection_or_send_versions(conn, 1) < 0) {
    link_handshake_send_failed(conn, "versions");
    return;
  }
  // Placed between the two sends on purpose: any earlier and our VERSIONS would go out with a wide
  // header on version 4, any later and CERTS would still go out with a narrow one.
  apply_version(chan, version);
  if (send_certs && connection_or_send_certs_cell(conn) < 0) {
    link_handshake_send_failed(conn, "certs");
    return;
  }
  if (!responder)
    return;  // the responder's CERTS comes next
  // Only a responder gets this far. Each failed send returns, so no later handshake cell goes out
  // after a missing one.
  if (connection_or_send_auth_challenge_cell(conn) < 0) {
    link_handshake_send_failed(conn, "auth_challenge");
    return;
  }
  if (connection_or_send_netinfo(conn) < 0)
    link_handshake_send_failed(conn, "netinfo");
}
